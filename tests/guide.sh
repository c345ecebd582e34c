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
#   needs=WHAT       on a run block: run only where WHAT is there (root, private-tmp,
#                    or a qcop command such as monitor), else reported as skipped
# A block without one of these fails the test, as does a row of the guide's table
# of headers whose header does not declare the names it lists. Skipped blocks make
# the whole test a skip, after everything else has run and passed.
#
# guide.sh BUILD_DIR WORK_PARENT CMAKE GENERATOR CXX SKIP_STATUS
# WORK_PARENT must lie outside /tmp, which one block replaces with an empty one.
set -eu
# The whole run on a session bus of its own, as the guide advises its readers.
if [ "${EZX_GUIDE_ON_BUS:-}" != yes ]; then
    EZX_GUIDE_ON_BUS=yes exec timeout 290 dbus-run-session -- /bin/sh "$0" "$@"
fi
build=$1 work_parent=$2 cmake=$3 generator=$4 cxx=$5 skip_status=$6

mkdir -p "$work_parent"
work=$(mktemp -d "$work_parent/guide.XXXXXX")
home=$work/home
project=$work/project
blocks=$work/blocks
mkdir "$home" "$project" "$blocks"
: > "$work/env.sh"
cleanup() {
    [ -z "${group:-}" ] || kill -KILL -- "-$group" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
skips=0
fail() {
    echo "guide: $*" >&2
    exit 1
}
failed() {
    echo "guide: FAILED: $*" >&2
    failures=$((failures + 1))
}
skipped() {
    echo "guide: SKIPPED: $*" >&2
    skips=$((skips + 1))
}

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

# Whether what a block needs is there; the reason on standard output when not.
lacks() {
    case $1 in
    root)
        [ "$(id -u)" -eq 0 ] || echo "not root"
        ;;
    private-tmp)
        case $project/ in
        /tmp/*) echo "the project folder lies under /tmp" ;;
        *) unshare --mount --map-root-user sh -c 'mount -t tmpfs tmpfs /tmp' 2> /dev/null ||
            echo "unshare cannot give a /tmp of its own here" ;;
        esac
        ;;
    *)
        (. "$work/env.sh" && qcop --help 2>&1) | grep -qw -- "$1" ||
            echo "the installed qcop has no '$1'"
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
        [ -z "$needs" ] || reason=$(lacks "$needs" < /dev/null)
        if [ -n "$reason" ]; then
            skipped "line $line: $reason"
            last_run=skipped
        elif run_block "$body"; then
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
declares() { # HEADER NAME: as a class, else as a namespace
    for use in "using probe = $2;" "namespace probe = $2;"; do
        # shellcheck disable=SC2086 # the flags are words
        printf '#include %s\n%s\n' "$1" "$use" |
            timeout 60 "$cxx" -fsyntax-only -x c++ $cflags - 2> /dev/null && return 0
    done
    return 1
}
rows=$(sed -n 's/^| \([^|]*\) | `\(<[^>]*>\)`[^|]* |.*/\2 \1/p' "$guide" | sed 's/([^)]*)//g; s/[`,]//g')
[ -n "$rows" ] || failed "the guide has no table of headers"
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
        declares "$header" "$name" || failed "table of headers: $header does not declare $name"
    done
done <<EOF
$rows
EOF
if [ -z "$umbrella" ]; then
    failed "the table of headers names no umbrella header"
else
    for name in $all; do
        declares "$umbrella" "$name" || failed "table of headers: $umbrella does not declare $name"
    done
fi

if [ "$failures" -gt 0 ]; then
    fail "$failures of the guide's blocks or table rows failed (above)"
fi
count=$(wc -l < "$blocks/list")
if [ "$skips" -gt 0 ]; then
    echo "guide: $count blocks, all that ran passed; $skips run blocks skipped (above)"
    exit "$skip_status"
fi
echo "guide: $count blocks, all passed"
