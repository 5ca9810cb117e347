#!/bin/sh
# Usage: no-googletest.sh NM PROGRAM...
# Fails when one of the programs holds GoogleTest's code. NM reads the target's binaries.
nm=$1
shift
status=0
for program in "$@"; do
    if ! symbols=$("$nm" -C "$program"); then
        echo "cannot read the symbols of $program" >&2
        status=1
    elif printf '%s\n' "$symbols" | grep -q 'testing::'; then
        echo "$program holds GoogleTest" >&2
        status=1
    fi
done
exit $status
