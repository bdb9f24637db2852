#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The layer check finds an include of a higher layer, an include the toolkit
# must not make, and two folders that include each other; a clean tree passes.
set -euo pipefail
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

tree() {  # tree NAME FILE=INCLUDE ...
    local root="$tmp/$1"; shift
    mkdir -p "$root"
    for pair in "$@"; do
        local file="${pair%%=*}" include="${pair#*=}"
        mkdir -p "$root/$(dirname "$file")"
        touch "$root/$include" 2>/dev/null || { mkdir -p "$root/$(dirname "$include")"; touch "$root/$include"; }
        echo "#include \"$include\"" >> "$root/$file"
    done
    echo "$root"
}

expect() {  # expect STATUS WORDS ROOT
    local status=0 out
    out=$(python3 "$check" "$3" 2>&1) || status=$?
    if [ "$status" -ne "$1" ] || ! grep -q -- "$2" <<<"$out"; then
        echo "expected status $1 and '$2' for $3, got $status:" >&2
        echo "$out" >&2
        exit 1
    fi
}

expect 0 "layers hold" "$(tree clean app/a.cpp=tui/b.h tui/b.cpp=core/c.h backend/d.cpp=config/e.h)"
expect 1 "which 'core' must not use" "$(tree upward core/a.cpp=log/b.h)"
expect 1 "which 'tui' must not use" "$(tree toolkit tui/a.cpp=log/b.h)"
expect 1 "include each other" "$(tree cycle backend/x/a.cpp=backend/y/b.h backend/y/c.cpp=backend/x/d.h)"
expect 1 "may use only" "$(tree narrow tool/shell/a.cpp=backend/b.h)"
expect 0 "layers hold" "$(tree narrow_ok tool/shell/a.cpp=core/b.h tool/c.cpp=tool/shell/a.h)"
echo "layer check: all cases behave"
