#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Formats the C++ sources with clang-format and the house style in
# .clang-format. With --check nothing is changed: the files that differ are
# listed and the exit status is 1 when there is one.
# Usage: scripts/format.sh [--check] [FILE...]   (default: every tracked
# .cpp and .h below src, tests, bench, fuzz and examples)
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
    check=1
    shift
fi
command -v clang-format >/dev/null 2>&1 || { echo "format.sh: clang-format is missing (scripts/bootstrap.sh installs it)" >&2; exit 2; }

if [ $# -gt 0 ]; then
    files=("$@")
else
    mapfile -t files < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
                                         'fuzz/*.cpp' 'fuzz/*.h' 'examples/*.cpp' 'examples/*.h' | grep -v '/node_modules/')
fi

if [ $check -eq 0 ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 20 clang-format -i --style=file
    exit 0
fi

differ=$(printf '%s\0' "${files[@]}" | xargs -0 -r -P "$(nproc)" -n 1 sh -c \
    'clang-format --style=file "$1" | cmp -s "$1" - || echo "$1"' sh | sort)
if [ -n "$differ" ]; then
    echo "These files are not formatted (scripts/format.sh formats them):" >&2
    echo "$differ" >&2
    exit 1
fi
