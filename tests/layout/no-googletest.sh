#!/bin/sh
# Fails when one of the given programs holds GoogleTest's code.
status=0
for program in "$@"; do
    if ! symbols=$(nm -C "$program"); then
        echo "cannot read the symbols of $program" >&2
        status=1
    elif printf '%s\n' "$symbols" | grep -q 'testing::'; then
        echo "$program holds GoogleTest" >&2
        status=1
    fi
done
exit $status
