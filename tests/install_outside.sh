#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs this build into a temporary prefix and builds the application in
# tests/outside against it, once through find_package(Ezx) and once through
# pkg-config. Each build's program runs on a private session bus and queues a
# message for an absent application; its spool file is checked byte for byte,
# and read back with the installed qcop.
#
# install_outside.sh BUILD_DIR LIBDIR SYSTEM_LIBDIR CMAKE GENERATOR MAKE_PROGRAM CXX \
#     PKG_CONFIG [TOOLCHAIN_FILE]
# SYSTEM_LIBDIR is yes when the build is for a prefix whose libraries the loader finds anyway.
# TOOLCHAIN_FILE: the build is a cross build; the outside project is built with it too,
# and its programs run through binfmt_misc's emulator.
set -eu
build=$1 libdir=$2 system_libdir=$3 cmake=$4 generator=$5 make_program=$6 cxx=$7 pkg_config=$8
toolchain=${9:-}
project=$(cd "$(dirname "$0")/outside" && pwd)
. "$(dirname "$0")/support/privatebus.sh"

work=$(mktemp -d /tmp/ezx-outside.XXXXXX)
prefix=$work/prefix
name=outside-$$
cleanup() {
    [ -z "${bus_pid:-}" ] || kill "$bus_pid" 2>/dev/null || true
    rm -rf "$work"
    rm -f "/tmp/qcop-msg-$name-cmake" "/tmp/qcop-msg-$name-pkgconfig"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
    echo "install_outside: $*" >&2
    exit 1
}

# Runs a step with a deadline; its output is shown only when it fails.
step() {
    what=$1 limit=$2
    shift 2
    status=0
    timeout "$limit" "$@" > "$work/step.log" 2>&1 || status=$?
    [ "$status" -eq 0 ] && return 0
    cat "$work/step.log" >&2
    [ "$status" -eq 124 ] && fail "$what: no end within $limit s"
    fail "$what: exit status $status"
}

hex() { od -An -v -tx1 | tr -d ' \n'; }
# A spool record's NUL-terminated string: big-endian length with the NUL, bytes, NUL.
cstring() { printf '%08x' $((${#1} + 1)); printf '%s' "$1" | hex; printf 00; }

# Runs the program built by one route and checks what it spooled.
check_spool() {
    route=$1 program=$2
    channel=EZX/Application/$name-$route
    spool=/tmp/qcop-msg-$name-$route
    rm -f "$spool"
    step "$route: $program" 30 env QT_QPA_PLATFORM=offscreen "$program" "$name-$route"
    [ -f "$spool" ] || fail "$route: no spool file $spool"

    # Data: int 42, then QString "hi" as a byte length and UTF-16BE.
    data=0000002a0000000400680069
    expected=$(cstring "$channel")$(cstring 'outside(int,QString)')$(printf '%08x' $((${#data} / 2)))$data
    actual=$(hex < "$spool")
    [ "$actual" = "$expected" ] || fail "$route: spool file holds $actual, expected $expected"

    line=$(timeout 10 "$prefix/bin/qcop" spool "$spool") || fail "$route: installed qcop spool failed"
    [ "$line" = "$channel outside(int,QString) int:42 str:\"hi\"" ] || fail "$route: qcop spool printed: $line"
}

step "cmake --install" 60 "$cmake" --install "$build" --prefix "$prefix"

if [ "$system_libdir" = yes ]; then
    # Built for where the loader looks anyway: no RUNPATH, the libraries come from its path.
    ! readelf -d "$prefix/bin/qcop" | grep -q -e RUNPATH -e RPATH ||
        fail "installed qcop carries a RUNPATH in a build for a system prefix"
    export LD_LIBRARY_PATH="$prefix/$libdir"
fi
# The installed programs take our libraries from the prefix they were installed into.
# ldd runs the host's loader, which cannot load a cross-built program: that one
# is checked from what it asks the loader for (its RUNPATH, the libraries it needs).
takes_from_prefix() { # program library
    if [ -z "$toolchain" ]; then
        loaded=$(ldd "$1" | sed -n "s/^[[:space:]]*$2 => \(.*\) (0x.*/\1/p")
    else
        readelf -d "$1" | grep -qF "[$2]" || fail "installed ${1##*/} does not need $2"
        runpath=$(readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
        dir=$prefix/$libdir
        [ "$system_libdir" = yes ] || dir=$(printf '%s' "$runpath" | sed "s|\$ORIGIN|${1%/*}|")
        loaded=$dir/$2
        [ -e "$loaded" ] || loaded=
    fi
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$prefix/$libdir/$2")" ] ||
        fail "installed ${1##*/} does not take $2 from $prefix/$libdir: ${loaded:-not found}"
}
# The example application is a sample, out of PATH, and still finds its libraries.
example=$(find "$prefix" -name ezx-example -type f)
[ ! -e "$prefix/bin/ezx-example" ] && [ "${example#"$prefix"/*/ezx/}" = ezx-example ] ||
    fail "ezx-example installed as ${example:-nothing}, not under a libexec folder ezx/"
takes_from_prefix "$example" libezx-platform.so.1

export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
cflags=$("$pkg_config" --cflags ezx-toolkit) && flags=$("$pkg_config" --cflags --libs ezx-toolkit) ||
    fail "pkg-config does not know ezx-toolkit"
case $flags in
*DBus*) fail "pkg-config hands out the platform's private bus library: $flags" ;;
esac

# Each installed header compiles on its own, as an application's first include,
# also without Qt's bare keywords (signals, slots, emit), as KF6 builds.
mkdir "$work/headers"
for header in "$prefix/include/ezx/"*.h "$prefix/include/ezx/Toolkit"; do
    printf '#include <%s>\n' "${header##*/}" > "$work/headers/${header##*/}.cpp"
done
# The umbrella brings every installed header an application includes: all but the
# spool library's, which the toolkit writes through.
# shellcheck disable=SC2086 # the flags are words
brought=$("$cxx" -M $cflags "$work/headers/Toolkit.cpp") || fail "the umbrella header Toolkit does not compile"
for header in "$prefix/include/ezx/"*.h; do
    case ${header##*/} in
    qcopspool*.h | ezx_spool_export.h) continue ;;
    esac
    case $brought in
    *"$header"*) ;;
    *) fail "the umbrella header Toolkit does not bring ${header##*/}" ;;
    esac
done
# shellcheck disable=SC2086 # the flags are words
printf "%s\n" "$work/headers/"*.cpp | timeout 120 xargs -P "$(nproc)" -n 1 \
    "$cxx" -fsyntax-only -Wall -Wextra -Werror -DQT_NO_KEYWORDS $cflags ||
    fail "an installed header does not compile on its own (above)"

mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
start_private_bus "$work/bus.log" || fail "no private bus"

set --
[ -z "$toolchain" ] || set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain"
step "configure the outside project" 120 "$cmake" -S "$project" -B "$work/cmake" -G "$generator" \
    -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" "$@"
grep -qxF "Ezx_DIR:PATH=$prefix/$libdir/cmake/Ezx" "$work/cmake/CMakeCache.txt" ||
    fail "find_package(Ezx) did not take the installed package: $(grep '^Ezx_DIR' "$work/cmake/CMakeCache.txt")"
step "build the outside project" 120 "$cmake" --build "$work/cmake"
check_spool cmake "$work/cmake/ezx-outside"

mkdir "$work/pkgconfig"
# shellcheck disable=SC2086 # the flags are words
step "build with pkg-config" 120 "$cxx" -o "$work/pkgconfig/ezx-outside" -DQT_NO_KEYWORDS "$project/main.cpp" $flags \
    -Wl,-rpath,"$("$pkg_config" --variable=libdir ezx-toolkit)"
check_spool pkgconfig "$work/pkgconfig/ezx-outside"

echo "install_outside: both builds spooled their message"
