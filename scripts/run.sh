#!/usr/bin/env bash
# Installs what is missing, builds mrn (optimised) and starts it with the
# given switches.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/bin/mrn "$@"
