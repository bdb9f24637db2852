#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need,
# and the packages named as arguments (what only one script needs, such as
# clang for the fuzz targets). Idempotent: only missing packages are
# installed, and nothing is printed when everything is already there.
set -euo pipefail

PACKAGES=(
    build-essential g++ cmake ninja-build ccache pkg-config git
    libasio-dev
    libcurl4-openssl-dev
    nlohmann-json3-dev
    libtoml11-dev libtsl-ordered-map-dev
    libmd4c-dev
    libsource-highlight-dev
    libutf8proc-dev
    libicu-dev
    libspdlog-dev libfmt-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libcpp-httplib-dev
    libvterm-dev
    tmux
    clang-format
    python3
    "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

# Node.js runs the reference MCP server of the tests; a Node.js installed
# from elsewhere (with its own npm) serves as well.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
    SUDO=(sudo)
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq >/dev/null
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
