#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every file of the tree that carries a header comment names its licence
# first: "SPDX-License-Identifier: Apache-2.0" as the first line of a C++
# file or CMake file that starts with a comment, and as the line after the
# "#!" of a script whose next line is a comment. Lists the files that do
# not and exits 1; run by the tests. Argument: the tree (default: this one).
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
spdx="SPDX-License-Identifier: Apache-2.0"
missing=()
while IFS= read -r -d '' f; do
    first=$(head -n 1 "$f")
    second=$(sed -n 2p "$f")
    case $f in
        *.cpp | *.h)
            [[ $first != //* || $first == "// $spdx" ]] || missing+=("$f") ;;
        *CMakeLists.txt | *.cmake)
            [[ $first != \#* || $first == "# $spdx" ]] || missing+=("$f") ;;
        *)
            [[ $first != '#!'* || $second != \#* || $second == "# $spdx" ]] || missing+=("$f") ;;
    esac
done < <(find src tests bench fuzz scripts packaging cmake examples \
              \( -name node_modules -o -name corpus \) -prune -o \
              -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.sh' -o -name '*.py' \
                         -o -name CMakeLists.txt -o -name '*.cmake' \) -print0 2>/dev/null)
if [ ${#missing[@]} -gt 0 ]; then
    echo "check_spdx: these files have a header without '$spdx':" >&2
    printf '  %s\n' "${missing[@]}" >&2
    exit 1
fi
echo "check_spdx: every header names the licence"
