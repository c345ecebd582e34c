#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the tree on the platform implementation in EMPTY (a folder that builds an
# ezx_platform from no code) and checks that every object of the toolkit and the
# launcher compiles, and that their links fail on the contract's symbols alone:
# what a handset implementation has to provide, and nothing else.
#
# check_boundary.sh SOURCE_DIR EMPTY CMAKE GENERATOR MAKE_PROGRAM CXX [TOOLCHAIN_FILE]
set -eu
source_dir=$1 empty=$2 cmake=$3 generator=$4 make_program=$5 cxx=$6 toolchain=${7:-}
. "${EZX_CHECK_SH:?the path of tests/support/check.sh}"
start_check check_boundary boundary

# The contract: what the platform's headers declare (classes, structs, namespaces).
sed -n 's/^[[:space:]]*\(class\|struct\|namespace\)[[:space:]]\{1,\}\([A-Z_]*_EXPORT[[:space:]]\{1,\}\)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\)[^;]*$/\3/p' \
    "$source_dir"/platform/*.h | sort -u > "$work/contract"
[ -s "$work/contract" ] || fail "no contract declared in $source_dir/platform"

configure() {
    timeout 120 "$cmake" -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
        -DCMAKE_CXX_COMPILER="$cxx" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
        -DEZX_PLATFORM_IMPLEMENTATION="$empty" "$@" > "$work/configure.log" 2>&1 ||
        { cat "$work/configure.log" >&2; fail "configuring on $empty failed"; }
}
build() {
    timeout 200 "$cmake" --build "$work/build" -j 8 --target "$@" > "$work/build.log" 2>&1
}
set --
[ -z "$toolchain" ] || set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain"
configure "$@"

# Every object of the toolkit and the launcher compiles. Each command is run on its
# own: the build's order would have the libraries they link made first.
targets='ezx_toolkit_objects velmaron_core_objects velmaron'
objects=$(timeout 60 "$make_program" -C "$work/build" -t targets all | sed -n 's/^\([^:]*\.dir\/[^:]*\.o\): .*/\1/p')
step() {
    command=$(timeout 60 "$make_program" -C "$work/build" -t commands "$1" | tail -n 1)
    [ -n "$command" ] || fail "no command makes $1"
    (cd "$work/build" && timeout 120 sh -c "$command") >> "$work/compile.log" 2>&1 ||
        { cat "$work/compile.log" >&2; fail "$1 does not compile on the contract alone"; }
}
compiled=0
for target in $targets; do
    dir=$(printf '%s\n' "$objects" | sed -n "s|^\(.*\)/CMakeFiles/$target\.dir/.*|\1|p" | head -n 1)
    [ -n "$dir" ] || fail "no objects of $target in the build"
    step "$dir/${target}_autogen/timestamp"
    for object in $(printf '%s\n' "$objects" | grep "/CMakeFiles/$target\.dir/"); do
        step "$object"
        compiled=$((compiled + 1))
    done
done

# Each undefined reference an output names is to a symbol of the contract.
only_contract() {
    sed -n "s/.*undefined reference to \`\\(.*\\)'.*/\\1/p" "$work/build.log" | sort -u > "$work/undefined"
    [ -s "$work/undefined" ] || { cat "$work/build.log" >&2; fail "$1: no undefined reference reported"; }
    sed 's/^\(vtable\|typeinfo\|typeinfo name\) for //; s/::.*//; s/(.*//' "$work/undefined" | sort -u > "$work/owners"
    outside=$(comm -23 "$work/owners" "$work/contract")
    [ -z "$outside" ] || { cat "$work/undefined" >&2; fail "$1 needs more than the contract: $outside"; }
}

# The toolkit's library does not link: it needs the contract, and nothing else.
! build ezx_toolkit || fail "the toolkit links without a platform"
grep -q '^FAILED: .*libezx-toolkit\.so' "$work/build.log" || { cat "$work/build.log" >&2; fail "the toolkit's link did not fail"; }
! grep '^FAILED: ' "$work/build.log" | grep -v 'libezx-toolkit\.so' ||
    { cat "$work/build.log" >&2; fail "a step other than the toolkit's link failed"; }
only_contract "the toolkit"
grep -q '^QCopChannel::' "$work/undefined" || fail "the toolkit's sends went unnoticed"

# The launcher, linked with what is missing told and not fatal: it too needs the
# contract alone, the registry's questions among it.
configure "$@" -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--warn-unresolved-symbols -DCMAKE_EXE_LINKER_FLAGS=-Wl,--warn-unresolved-symbols
build velmaron || { cat "$work/build.log" >&2; fail "the launcher does not link even with what is missing told"; }
only_contract "the launcher"
grep -q '^QCopRegistry::snapshot()' "$work/undefined" || fail "the launcher's scan went unnoticed"
echo "check_boundary: $compiled objects compiled; $(wc -l < "$work/undefined") undefined references, all to the contract ($(tr '\n' ' ' < "$work/contract"))"
