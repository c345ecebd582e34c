#!/bin/sh
# SPDX-License-Identifier: MIT
# check_exports.sh must fail on a library that leaks: builds the one in leaky/
# and expects both of its faults to be named.
#
# check_leaky.sh CMAKE GENERATOR MAKE_PROGRAM CXX NM [TOOLCHAIN_FILE]
set -eu
cmake=$1 generator=$2 make_program=$3 cxx=$4 nm=$5 toolchain=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/ezx-leaky.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM

set --
[ -z "$toolchain" ] || set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain"
timeout 120 "$cmake" -S "$here/leaky" -B "$work/build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_CXX_COMPILER="$cxx" "$@" > "$work/log" 2>&1 &&
    timeout 120 "$cmake" --build "$work/build" >> "$work/log" 2>&1 ||
    { cat "$work/log" >&2; echo "check_leaky: the leaky library does not build" >&2; exit 1; }

status=0
/bin/sh "$here/check_exports.sh" "$here/leaky" "$work/build" "$cmake" "$nm" > "$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -ne 0 ] || { echo "check_leaky: check_exports.sh passed a leaking library" >&2; exit 1; }
grep -q 'exports Internal::secret()' "$work/out" ||
    { echo "check_leaky: the exported internal class went unnoticed" >&2; exit 1; }
grep -q 'includes internal.h, which is not installed' "$work/out" ||
    { echo "check_leaky: the include of an uninstalled header went unnoticed" >&2; exit 1; }
echo "check_leaky: both leaks named"
