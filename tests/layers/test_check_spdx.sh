#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# scripts/check_spdx.sh finds a header without the licence in each kind of
# file, and passes files without a header and files with the line.
set -euo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/src" "$tree/scripts"
printf '// SPDX-License-Identifier: Apache-2.0\n// Good.\n' >"$tree/src/good.cpp"
printf '#include "x.h"\n' >"$tree/src/no_header.cpp"
printf '#!/bin/sh\necho no header\n' >"$tree/scripts/plain.sh"
printf '// A header.\n' >"$tree/src/bad.h"
printf '# A header.\nproject(x)\n' >"$tree/src/CMakeLists.txt"
printf '#!/usr/bin/env bash\n# A header.\n' >"$tree/scripts/bad.sh"
status=0
out=$(bash "$check" "$tree" 2>&1) || status=$?
[ $status -eq 1 ] || { echo "expected exit 1, got $status: $out"; exit 1; }
for f in src/bad.h src/CMakeLists.txt scripts/bad.sh; do
    grep -qx "  $f" <<<"$out" || { echo "$f not reported: $out"; exit 1; }
done
for f in src/good.cpp src/no_header.cpp scripts/plain.sh; do
    ! grep -q "$f" <<<"$out" || { echo "$f reported: $out"; exit 1; }
done
echo ok
