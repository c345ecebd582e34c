#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs this build into a temporary prefix and checks that its libraries
# export only what the installed headers promise, and that those headers include
# only each other.
#
# check_exports.sh SOURCE_DIR BUILD_DIR CMAKE NM
# A library libezx-NAME.so.N may export: what its installed headers mark with
# EZX_NAME_EXPORT (classes, with their vtables and type information, and
# functions, within their namespaces), and weak instantiations of templates from
# elsewhere (Qt, the C++ library) that name nothing of ours left uninstalled.
set -eu
source_dir=$1 build=$2 cmake=$3 nm=$4
. "${EZX_CHECK_SH:?the path of tests/support/check.sh}"
start_check check_exports abi

for component in libs dev; do
    timeout 60 "$cmake" --install "$build" --prefix "$work/prefix" --component "$component" \
        > "$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; fail "cmake --install failed"; }
done
headers=$work/prefix/include/ezx
[ -d "$headers" ] || fail "nothing installed in include/ezx"

# Installed headers include only installed headers (or system and Qt ones, <...>).
for header in "$headers"/*.h; do
    for included in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$header"); do
        [ -e "$headers/$included" ] ||
            complain "installed ${header##*/} includes $included, which is not installed"
    done
done

# Names of ours that no installed header declares: a weak symbol naming one of
# them is an internal type leaking out.
(cd "$source_dir" && find . -name '*.h' -not -path './tests/*' -not -path './bench/*' -not -path './fuzz/*' \
    -not -path './build*' -not -path './debian/*' -not -path './obj-*') |
    (cd "$source_dir" && xargs -r sed -n 's/^[[:space:]]*\(class\|struct\|namespace\)[[:space:]]\{1,\}\([A-Z_]*_EXPORT[[:space:]]\{1,\}\)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\)[[:space:]]*[:{]\{0,1\}[^;]*$/\3/p') |
    sort -u > "$work/all-names"
cat "$headers"/*.h |
    sed -n 's/^[[:space:]]*\(class\|struct\|namespace\)[[:space:]]\{1,\}\([A-Z_]*_EXPORT[[:space:]]\{1,\}\)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\).*/\3/p' |
    sort -u > "$work/installed-names"
comm -23 "$work/all-names" "$work/installed-names" > "$work/internal-names"

# What one library's headers export: "N::Class" and "N::function(" prefixes.
exported_by() {
    macro=$1
    for header in "$headers"/*.h; do
        awk -v macro="$macro" '
            /^[[:space:]]*namespace[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*\{?[[:space:]]*$/ {
                name = $2; sub(/\{.*/, "", name); ns[++depth] = name
            }
            /^}[[:space:]]*\/\/[[:space:]]*namespace/ || /^}[[:space:]]*$/ { if (depth > 0) depth-- }
            index($0, macro) {
                prefix = ""
                for (i = 1; i <= depth; i++) prefix = prefix ns[i] "::"
                line = $0
                if (match(line, /(class|struct)[[:space:]]+[A-Z_]+_EXPORT[[:space:]]+[A-Za-z_][A-Za-z0-9_]*/)) {
                    n = split(substr(line, RSTART, RLENGTH), w, /[[:space:]]+/)
                    print prefix w[n]
                } else if (match(line, /[A-Za-z_][A-Za-z0-9_]*\(/)) {
                    print prefix substr(line, RSTART, RLENGTH)
                }
            }' "$header"
    done | sort -u
}

allowed() {
    symbol=$1 kind=$2
    case $symbol in
    # The linker's own markers; ARM's linker adds a few more.
    _edata | _end | __bss_start | _init | _fini | __bss_start__ | __bss_end__ | _bss_end__ | __end__) return 0 ;;
    # AddressSanitizer's mark beside each exported global, which is checked itself.
    __odr_asan.*) return 0 ;;
    esac
    bare=${symbol#vtable for }
    bare=${bare#typeinfo for }
    bare=${bare#typeinfo name for }
    bare=${bare#non-virtual thunk to }
    bare=${bare#virtual thunk to }
    while read -r name; do
        case $name in
        *"(") case $bare in "$name"*) return 0 ;; esac ;;
        *) case $bare in "$name" | "$name::"*) return 0 ;; esac ;;
        esac
    done < "$work/allowed"
    case $kind in
    W | V | u)
        # A template instance or inline type information from elsewhere.
        if printf '%s\n' "$symbol" | grep -qwFf "$work/internal-names"; then return 1; fi
        return 0 ;;
    esac
    return 1
}

libraries=$(find "$work/prefix" -name 'libezx-*.so.*' ! -name '*.so.*.*' | sort)
[ -n "$libraries" ] || fail "no library installed"
for library in $libraries; do
    name=${library##*/libezx-}
    name=${name%.so.*}
    macro=EZX_$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')_EXPORT
    exported_by "$macro" > "$work/allowed"
    [ -s "$work/allowed" ] || complain "no installed header marks anything $macro"
    "$nm" -DC --defined-only "$library" > "$work/symbols" ||
        { complain "$nm cannot read $library"; continue; }
    count=0
    while read -r _address kind symbol; do
        count=$((count + 1))
        allowed "$symbol" "$kind" ||
            complain "${library##*/} exports $symbol ($kind), which no installed header declares with $macro"
    done < "$work/symbols"
    echo "check_exports: ${library##*/}: $count symbols"
done
[ "$failed" -eq 0 ] || exit 1
echo "check_exports: only the installed headers' declarations are exported"
