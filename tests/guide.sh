#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the developers' guide as a reader would: installs this build into
# $HOME/ezx of a temporary home, takes the guide from there, and goes through its
# fenced blocks in order, in an empty project folder, on a private session bus.
# The fence's info string says what each block is:
#   LANG file=PATH   written to PATH in the project folder
#   sh env           sourced before every later run block
#   sh run           run with sh -e in the project folder; must end with 0
#   text output      what the run block before it prints: line by line, each line
#                    a shell pattern (* for any text)
#   needs=WHAT       on a run block: run only where this machine gives WHAT (root,
#                    or private-tmp: a /tmp of one's own through unshare)
# A block without one of these fails the test, as does a row of the guide's table
# of headers whose header does not declare the names it lists. A run block that
# cannot run here is reported as a skipped row ("SKIP   : guide(line N) why"),
# with the output block after it; every other run block must have run.
#
# guide.sh BUILD_DIR WORK_PARENT CMAKE GENERATOR CXX
# The project folder lies in WORK_PARENT, or in /var/tmp when that is under /tmp,
# which one block replaces with an empty one.
set -eu
# The whole run on a session bus of its own, as the guide advises its readers, and
# tied to the process that started it: killed, it takes this shell, and so the bus,
# along.
if [ -z "${EZX_GUIDE_STARTER:-}" ]; then
    EZX_GUIDE_STARTER=$$ exec timeout 290 setpriv --pdeathsig KILL -- /bin/sh "$0" "$@"
fi
[ "$PPID" = "$EZX_GUIDE_STARTER" ] || { echo "guide: its starter had gone before the tie was made" >&2; exit 1; }
build=$1 work_parent=$2 cmake=$3 generator=$4 cxx=$5
. "$(dirname "$0")/support/privatebus.sh"

under_tmp() {
    case $(realpath -m "$1")/ in
    "$(realpath /tmp)"/*) return 0 ;;
    esac
    return 1
}
! under_tmp "$work_parent" || work_parent=/var/tmp
mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/ezx-guide.XXXXXX")
home=$work/home
project=$work/project
blocks=$work/blocks
mkdir "$home" "$project" "$blocks"
: > "$work/env.sh"
cleanup() {
    [ -z "${group:-}" ] || kill -KILL -- "-$group" 2>/dev/null || true
    [ -z "${bus_pid:-}" ] || kill "$bus_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
ran=0
skips=0
fail() {
    echo "guide: $*" >&2
    exit 1
}
failed() {
    echo "guide: FAILED: $*" >&2
    failures=$((failures + 1))
}
under_tmp "$project" && fail "the project folder $project lies under /tmp, which a block hides"
start_private_bus "$work/bus.log" || fail "no private bus"

# The same install a reader makes, into the home the blocks see.
timeout 120 "$cmake" --install "$build" --prefix "$home/ezx" > "$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install failed"; }
guide=$home/ezx/share/doc/libezx-dev/guide.md
[ -f "$guide" ] || fail "the guide is not installed as $guide"
# The blocks name lib/ for the libraries, as an install into a folder of one's own has them.
[ -d "$home/ezx/lib/pkgconfig" ] || fail "this build installs its libraries elsewhere than lib/"

# Splits the guide into blocks/N (the text) and blocks/list ("N LINE INFO" a line).
awk -v dir="$blocks" '
    !open && /^```/ { open = 1; n++; info = substr($0, 4); line = NR; file = dir "/" n; printf "" > file; next }
    open && /^```[[:space:]]*$/ { open = 0; close(file); print n, line, info > (dir "/list"); next }
    open { print >> file }
    END { if (open) { print "unterminated block at line " line > "/dev/stderr"; exit 1 } }
' "$guide" || fail "the guide's blocks cannot be read"
[ -s "$blocks/list" ] || fail "the guide has no blocks"
# An indented code block could be run by nobody.
indented=$(awk '/^```/ { fenced = !fenced } !fenced && blank && /^(    |\t)/ { print NR } { blank = /^[[:space:]]*$/ }' "$guide")
[ -z "$indented" ] || failed "indented code block at line(s) $indented: fence it, with what to do with it"

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$home"
# What a reader's shell would not have: the build's own tools, a display.
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
export CMAKE_GENERATOR="$generator" CXX="$cxx"
# The guide's code is held to the project's warnings (CMake takes CXXFLAGS in).
export CXXFLAGS="-Wall -Wextra -Werror"

# Whether this machine gives what a block needs; the reason on standard output when
# not. Only what a machine may lack may be needed: anything else fails the block.
lacks() {
    case $1 in
    root)
        [ "$(id -u)" -eq 0 ] || echo "not root"
        ;;
    private-tmp)
        why=$(unshare --mount --map-root-user sh -c 'mount -t tmpfs tmpfs /tmp' 2>&1) ||
            echo "unshare cannot give a /tmp of its own here: $why"
        ;;
    *)
        return 1
        ;;
    esac
}

# Runs one block as a session of its own, so that whatever it left running goes with it.
run_block() {
    { echo '. "$EZX_GUIDE_ENV"'; cat "$1"; } > "$work/run.sh"
    status=0
    (cd "$project" && EZX_GUIDE_ENV="$work/env.sh" setsid --wait sh -c 'echo $$ > "$1"; exec timeout 120 sh -e "$2"' \
        sh "$work/group" "$work/run.sh") < /dev/null > "$work/out" 2> "$work/err" || status=$?
    group=$(cat "$work/group")
    kill -KILL -- "-$group" 2>/dev/null || true
    group=
    return "$status"
}

# Compares the output of the last run with a block of line patterns.
matches() {
    [ "$(wc -l < "$1")" -eq "$(wc -l < "$work/out")" ] || return 1
    exec 3< "$work/out"
    while IFS= read -r pattern; do
        IFS= read -r actual <&3
        # shellcheck disable=SC2254 # the pattern is meant as one
        case $actual in
        $pattern) ;;
        *) exec 3<&-; return 1 ;;
        esac
    done < "$1"
    exec 3<&-
}

show() {
    echo "--- $1:" >&2
    cat "$2" >&2
}

last_run=none # none, ran, skipped or failed
while read -r n line info; do
    body=$blocks/$n
    # shellcheck disable=SC2086 # the info string is words
    set -- $info
    lang=${1:-}
    [ $# -gt 0 ] && shift
    file='' role='' needs=
    for word; do
        case $word in
        file=*) file=${word#file=} ;;
        needs=*) needs=${word#needs=} ;;
        run | env | output) role=$word ;;
        *) failed "line $line: unknown word '$word' in the fence"; continue 2 ;;
        esac
    done
    if [ -n "$file" ]; then
        mkdir -p "$project/$(dirname "$file")"
        cp "$body" "$project/$file"
        last_run=none
        continue
    fi
    case $role in
    env)
        cat "$body" >> "$work/env.sh"
        run_block "$body" || failed "line $line: the env block fails (status $status)"
        last_run=none
        ;;
    run)
        reason=
        if [ -n "$needs" ] && ! reason=$(lacks "$needs" < /dev/null); then
            failed "line $line: needs=$needs is nothing a machine may lack (root, private-tmp)"
            last_run=failed
        elif [ -n "$reason" ]; then
            echo "SKIP   : guide(line $line) needs $needs: $reason"
            skips=$((skips + 1))
            last_run=skipped
        elif run_block "$body"; then
            ran=$((ran + 1))
            last_run=ran
        else
            failed "line $line: the run block ends with status $status"
            show "its commands" "$body"
            show "standard output" "$work/out"
            show "standard error" "$work/err"
            last_run=failed
        fi
        ;;
    output)
        case $last_run in
        ran)
            matches "$body" || {
                failed "line $line: the run block before prints other than this"
                show "expected" "$body"
                show "printed" "$work/out"
                show "standard error" "$work/err"
            }
            ;;
        skipped) ;;
        failed) ;;
        none) failed "line $line: an output block without a run block before it" ;;
        esac
        last_run=none
        ;;
    *)
        failed "line $line: a '$lang' block that says neither file=, run, env nor output"
        ;;
    esac
done < "$blocks/list"

# The table of headers: each row's header declares the names the row lists (a class or
# a namespace), and the umbrella, listed without names, declares them all.
. "$work/env.sh"
cflags=$(pkg-config --cflags ezx-toolkit) || fail "pkg-config does not know ezx-toolkit"
rows=$(sed -n 's/^| \([^|]*\) | `\(<[^>]*>\)`[^|]* |.*/\2 \1/p' "$guide" | sed 's/([^)]*)//g; s/[`,]//g')
[ -n "$rows" ] || failed "the guide has no table of headers"
# One check a line, "HEADER NAME".
: > "$work/checks"
all=
umbrella=
while read -r header names; do
    set -- $names
    if [ "$*" = "all of them" ]; then
        umbrella=$header
        continue
    fi
    for name; do
        all="$all $name"
        echo "$header $name" >> "$work/checks"
    done
done <<EOF
$rows
EOF
if [ -z "$umbrella" ]; then
    failed "the table of headers names no umbrella header"
else
    for name in $all; do
        echo "$umbrella $name" >> "$work/checks"
    done
fi
# Each a compile of its own (a class, else a namespace), a few at a time: the
# headers bring Qt's along.
EZX_GUIDE_CXX=$cxx EZX_GUIDE_CFLAGS=$cflags timeout 200 xargs -P 8 -L 1 sh -c '
    for use in "using probe = $2;" "namespace probe = $2;"; do
        # shellcheck disable=SC2086 # the flags are words
        printf "#include %s\n%s\n" "$1" "$use" |
            timeout 60 "$EZX_GUIDE_CXX" -fsyntax-only -x c++ $EZX_GUIDE_CFLAGS - 2> /dev/null && exit 0
    done
    echo "table of headers: $1 does not declare $2"' sh < "$work/checks" > "$work/checks.failed" ||
    failed "the table of headers could not be checked"
while IFS= read -r line; do
    failed "$line"
done < "$work/checks.failed"

if [ "$failures" -gt 0 ]; then
    fail "$failures of the guide's blocks or table rows failed (above)"
fi
count=$(wc -l < "$blocks/list")
runs=$(awk '{ for (i = 4; i <= NF; i++) if ($i == "run") { n++; break } } END { print n + 0 }' "$blocks/list")
[ $((ran + skips)) -eq "$runs" ] ||
    fail "of $runs run blocks $ran ran and $skips were skipped: $((runs - ran - skips)) neither"
echo "guide: $count blocks; $ran run blocks ran and passed, $skips skipped (SKIP above)"
