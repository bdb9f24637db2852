#!/usr/bin/env bash
# Installs what is missing, builds everything with the sanitizers and runs all
# tests (unit, component, headless UI and end-to-end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
cmake --preset test >/dev/null
cmake --build --preset test
ctest --preset test -j "$(nproc)" "$@"
