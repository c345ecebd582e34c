#!/bin/sh
# SPDX-License-Identifier: MIT
# Holds a program's manual page to its --help: every option (-x, --word),
# command (the word after the program's name in a usage line) and argument
# type (word:) in one appears in the other, and man --warnings has nothing to
# say about the page.
#
# check_manpage.sh PROGRAM PAGE [--no-help]
# --no-help: the program has no --help yet; only the page itself is checked.
set -eu
program=$1 page=$2 mode=${3:-}
name=$(basename "$program")
. "${EZX_CHECK_SH:?the path of tests/support/check.sh}"
start_check "man $name" man

[ -f "$page" ] || fail "no manual page $page beside the program's main()"

# Rendered as plain ASCII on lines long enough that nothing is hyphenated.
LC_ALL=C MANWIDTH=1000 timeout 30 man --warnings -l "$page" > "$work/page.raw" 2> "$work/warnings" ||
    complain "man -l $page failed"
[ ! -s "$work/warnings" ] || complain "man --warnings: $(cat "$work/warnings")"
col -b < "$work/page.raw" > "$work/page"

# The words to compare, each on a line: "option -x", "command send", "type int:".
words() {
    text=$1 synopsis=$2
    grep -oE '(^|[^A-Za-z0-9-])--?[A-Za-z][A-Za-z-]*' "$text" | sed 's/^[^-]*/option /'
    sed -n "s/^[[:space:]]*\(usage:[[:space:]]*\)\{0,1\}$name[[:space:]]\{1,\}\([a-z][a-z-]*\).*/command \2/p" "$synopsis"
    grep -oE '(^|[^A-Za-z])[a-z]+:[A-Z]' "$text" | sed 's/^[^a-z]*/type /; s/[A-Z]$//'
}

if [ "$mode" = --no-help ]; then
    echo "man $name: $name has no --help yet: only man --warnings checked the page"
else
    status=0
    timeout 30 env QT_QPA_PLATFORM=offscreen "$program" --help > "$work/help" 2> "$work/help.err" || status=$?
    [ "$status" -eq 0 ] && [ -s "$work/help" ] ||
        fail "$name --help printed nothing, status $status: $(cat "$work/help.err")"
    # Commands come from the page's synopsis alone; the examples name them too.
    awk '/^SYNOPSIS/ { on = 1; next } /^[A-Z]/ { on = 0 } on' "$work/page" > "$work/synopsis"
    words "$work/help" "$work/help" | sort -u > "$work/from-help"
    words "$work/page" "$work/synopsis" | sort -u > "$work/from-page"
    comm -23 "$work/from-help" "$work/from-page" | while read -r kind word; do
        echo "man $name: $kind $word is in $name --help but not in ${page##*/}" >&2
    done
    comm -13 "$work/from-help" "$work/from-page" | while read -r kind word; do
        echo "man $name: $kind $word is in ${page##*/} but not in $name --help" >&2
    done
    cmp -s "$work/from-help" "$work/from-page" || failed=1
    [ "$failed" -ne 0 ] || echo "man $name: the page names what --help names: $(tr '\n' ' ' < "$work/from-help")"
fi
exit "$failed"
