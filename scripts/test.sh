#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds everything with the sanitizers and runs all
# tests (unit, component, headless UI and end-to-end).
#
# MRN_JOBS  how many compilers and tests run at once (default: the number of
#           cores, nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${MRN_JOBS:-$(nproc)}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "test.sh: MRN_JOBS must be a positive number, not '$jobs'" >&2; exit 2; }
scripts/bootstrap.sh
# The sources keep the house style (.clang-format).
scripts/format.sh --check
# The reference MCP server the endpoint probes are tested against, exactly
# as the lockfile pins it (again only when the lockfile changed).
lock=tests/mcp_everything/package-lock.json
stamp=tests/mcp_everything/node_modules/.installed-lock
if ! cmp -s "$lock" "$stamp" 2>/dev/null; then
    npm ci --prefix tests/mcp_everything --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null
    cp "$lock" "$stamp"
fi
# The audit records go to the system journal; where systemd-journald is
# installed but not running (a container without systemd, as in CI), it is
# started so that the test reads a record back from a real journal.
if [ "$(id -u)" -eq 0 ] && [ -x /lib/systemd/systemd-journald ] && ! pgrep -x systemd-journal >/dev/null; then
    setsid /lib/systemd/systemd-journald </dev/null >/dev/null 2>&1 &
fi
cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"
ctest --preset test -j "$jobs" "$@"
# In CI, the packages too (the RPM and the Debian package built from the
# committed tree, their contents checked and the packaged mrn run), and the
# fuzz targets.
if [ -n "${CI:-}" ] && [ $# -eq 0 ]; then
    MRN_JOBS=$jobs packaging/ci-check.sh
    # Every fuzz target for 30 seconds on its corpus (a smoke run; longer
    # runs by hand with scripts/fuzz.sh --seconds N).
    scripts/fuzz.sh
fi
# In CI, the end-to-end tests once more, twice each, with a busy loop on
# every core beside them: a test that races the program's timers fails here
# before it lands.
if [ -n "${CI:-}" ] && [ $# -eq 0 ]; then
    load=()
    for _ in $(seq "$(nproc)"); do
        (while :; do :; done) &
        load+=("$!")
    done
    trap 'kill "${load[@]}" 2>/dev/null || true' EXIT
    ctest --preset test -j "$jobs" -R 'E2E' --repeat until-fail:2
fi
