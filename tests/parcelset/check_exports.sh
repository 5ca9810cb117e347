#!/bin/sh
# Usage: check_exports.sh LIBRARY SYMBOL...
# Fails unless the defined dynamic symbols of LIBRARY, demangled, are exactly
# the SYMBOLs given, apart from the markers that the linker itself adds.
set -eu

library=$1
shift

exported=$(nm -D -C --defined-only "$library" | cut -d' ' -f3- |
    grep -v -x -e _init -e _fini -e __bss_start -e _edata -e _end | sort) || true
expected=$(printf '%s\n' "$@" | sort)

if [ "$exported" != "$expected" ]; then
    echo "exports of $library differ from the expected ones:"
    echo "--- expected"
    echo "$expected"
    echo "--- exported"
    echo "$exported"
    exit 1
fi
