# SPDX-License-Identifier: MIT
# Sourced by the check scripts of tests/abi, tests/boundary and tests/man, after
# set -eu; CMake gives its path in EZX_CHECK_SH.
#
# start_check NAME TAG: $work, a folder of the check's own (/tmp/ezx-TAG.XXXXXX),
# removed however the script ends, an interrupt ending it too; NAME opens every line
# of complain and fail.
start_check() {
    check_name=$1
    work=$(mktemp -d "/tmp/ezx-$2.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    trap 'exit 1' INT TERM
    failed=0
}

# What is wrong, on standard error. complain goes on, so that one run names every
# fault, and leaves failed set for the script's end; fail ends the script.
complain() {
    echo "$check_name: $*" >&2
    failed=1
}
fail() {
    echo "$check_name: $*" >&2
    exit 1
}
