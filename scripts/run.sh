#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds mrn (optimised) and starts it with the
# given switches.
#
# MRN_JOBS  how many compilers run at once (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MRN_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: MRN_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
scripts/bootstrap.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"
exec build/release/bin/mrn "$@"
