#!/bin/sh
# SPDX-License-Identifier: MIT
# check_exports.sh must fail on a library that leaks: builds the one in leaky/
# and expects both of its faults to be named.
#
# check_leaky.sh CMAKE GENERATOR MAKE_PROGRAM CXX NM [TOOLCHAIN_FILE]
set -eu
cmake=$1 generator=$2 make_program=$3 cxx=$4 nm=$5 toolchain=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
. "${EZX_CHECK_SH:?the path of tests/support/check.sh}"
start_check check_leaky leaky

set --
[ -z "$toolchain" ] || set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain"
timeout 120 "$cmake" -S "$here/leaky" -B "$work/build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
    -DCMAKE_CXX_COMPILER="$cxx" "$@" > "$work/log" 2>&1 &&
    timeout 120 "$cmake" --build "$work/build" >> "$work/log" 2>&1 ||
    { cat "$work/log" >&2; fail "the leaky library does not build"; }

status=0
/bin/sh "$here/check_exports.sh" "$here/leaky" "$work/build" "$cmake" "$nm" > "$work/out" 2>&1 || status=$?
cat "$work/out"
[ "$status" -ne 0 ] || fail "check_exports.sh passed a leaking library"
grep -q 'exports Internal::secret()' "$work/out" ||
    fail "the exported internal class went unnoticed"
grep -q 'includes internal.h, which is not installed' "$work/out" ||
    fail "the include of an uninstalled header went unnoticed"
echo "check_leaky: both leaks named"
