#!/bin/sh
# SPDX-License-Identifier: MIT
# The API reference as the test apidoc holds it. Made twice by Doxygen from the
# installed headers, staged under two different paths at two different moments:
# Doxygen warns of nothing (every public class and function is documented), the two
# trees are the same, and neither holds a path of the build or a time. And no
# installed header's comments point at a header that is not installed.
#
# check-apidoc.sh DOXYGEN DOXYFILE WORK SOURCE_DIR BUILD_DIR MAINPAGE HEADER... -- EXPORT_HEADER...
set -eu
doxygen=$1 doxyfile=$2 work=$3 source_dir=$4 build_dir=$5 mainpage=$6
shift 6
headers=
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    headers="$headers $1"
    shift
done
[ $# -gt 0 ] && shift
exports="$*"

rm -rf "$work"
mkdir -p "$work"
failed=0
complain() {
    echo "apidoc: $*" >&2
    failed=1
}

# The headers staged as installed, under $1/ezx, and the reference made from them
# into $2/html; Doxygen's warnings in $2.log.
make_reference() {
    stage=$1 out=$2
    mkdir -p "$stage/ezx" "$out"
    # shellcheck disable=SC2086 # one word a header
    cp -- $headers "$stage/ezx/"
    cp -- "$mainpage" "$stage/"
    status=0
    {
        cat "$doxyfile"
        echo "OUTPUT_DIRECTORY = $out"
        echo "WARN_AS_ERROR = FAIL_ON_WARNINGS"
        echo "WARN_LOGFILE = $out.log"
    } | (cd "$stage" && timeout 60 "$doxygen" -) > "$out.out" 2>&1 || status=$?
    if [ "$status" -ne 0 ] || [ -s "$out.log" ]; then
        cat "$out.log" "$out.out" >&2
        complain "Doxygen ended with status $status and the warnings above"
    fi
}

make_reference "$work/one" "$work/one/out"
# A second apart, so that a time written to the second would differ.
sleep 1
make_reference "$work/other/deeper" "$work/other/deeper/out"
one=$work/one/out/html
other=$work/other/deeper/out/html
[ -f "$one/index.html" ] || complain "no index.html was made"
diff -r "$one" "$other" > "$work/diff" 2>&1 || {
    head -n 40 "$work/diff" >&2
    complain "the reference depends on where or when it is made (above)"
}
for path in "$work" "$source_dir" "$build_dir"; do
    found=$(grep -rlF -- "$path" "$one" || true)
    [ -z "$found" ] || complain "these pages hold the path $path: $found"
done
found=$(grep -rlE 'Generated on|[0-9]{2}:[0-9]{2}:[0-9]{2}' "$one" || true)
[ -z "$found" ] || complain "these pages hold a time: $found"

# Header names in comments: each one a header that is installed too.
installed=$(for header in $headers $exports; do basename "$header"; done | sort -u)
pointers=$(for header in $headers; do
    sed -n 's|.*//||p' "$header" | grep -oE '[A-Za-z0-9_]+\.h' | sort -u | while read -r named; do
        printf '%s\n' "$installed" | grep -qxF -- "$named" || echo "$(basename "$header") -> $named"
    done
done)
[ -z "$pointers" ] || complain "installed headers point at headers that are not installed: $pointers"

[ "$failed" -eq 0 ] || exit 1
echo "apidoc: $(ls "$one" | grep -c '\.html$') pages, no warning, the same from two places, no path, no time"
