#!/bin/sh
# SPDX-License-Identifier: MIT
# check-private-tmp.sh WRAPPER KEPT_DIR SKIP_STATUS: what a program makes in its /tmp stays there,
# it sees nothing of the machine's, and it runs as the caller, in the caller's working
# directory, with KEPT_DIR in sight and its own exit status passed on. Where the wrapper
# can have no namespace, this ends with SKIP_STATUS as it does.
set -u
wrapper=$1
kept=$2
skip=$3
marker=/tmp/private-tmp-check.$$
fail() {
    echo "check-private-tmp: $*" >&2
    rm -f "$marker"
    exit 1
}

if [ -e "$marker" ]; then
    echo "check-private-tmp: $marker is there already" >&2
    exit 1
fi
outside_dev=$(stat -c %d /tmp)
cwd=$(pwd -P)
uid=$(id -u)
gid=$(id -g)

"$wrapper" --keep "$kept" /bin/sh -c '
    no() { echo "inside: $*" >&2; exit 1; }
    touch "$1" || no "cannot make $1"
    [ "$(stat -c %d /tmp)" != "$2" ] || no "/tmp is the machine'"'"'s"
    [ "$(pwd -P)" = "$3" ] || no "working directory $(pwd -P), not $3"
    [ -d "$4" ] || no "$4 is out of sight"
    [ "$(id -u) $(id -g)" = "$5 $6" ] || no "runs as $(id -u) $(id -g), not $5 $6"
' check "$marker" "$outside_dev" "$cwd" "$kept" "$uid" "$gid"
status=$?
[ "$status" -ne "$skip" ] || exit "$skip"
[ "$status" -eq 0 ] || fail "inside: status $status"
[ ! -e "$marker" ] || fail "$marker, made inside, reached the machine's /tmp"

"$wrapper" /bin/sh -c 'exit 3'
status=$?
[ "$status" -eq 3 ] || fail "the program's status 3 came back as $status"
echo "check-private-tmp: ok"
