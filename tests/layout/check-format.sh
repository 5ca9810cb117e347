#!/bin/sh
# Usage: check-format.sh SOURCE-DIR CLANG-FORMAT
# Fails, listing the files, when a C or C++ file of the project is not formatted as its
# .clang-format says.
cd "$1" || exit 1
clang_format=$2
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
else
    files=$(find . -path './build*' -prune -o -type f \( -name '*.c' -o -name '*.cc' \
            -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print)
fi
# One run over every file: clang-format names each file and line that differs.
# shellcheck disable=SC2086
"$clang_format" --dry-run -Werror $files
