#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the build, the tests and the benchmarks need,
# and the packages named as arguments (what only one script needs, such as
# clang for the fuzz targets; an argument "?NAME" is installed where this
# system's package lists have it, and said to be missing otherwise); then the bash grammar of tree-sitter, whose C
# sources the build compiles, from the npm registry exactly as
# third_party/tree-sitter-bash/package-lock.json pins it. Idempotent: only
# missing packages are installed, the grammar again only when the lock file
# changed, and nothing is printed when everything is already there.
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
    libtree-sitter-dev
    libre2-dev
    libsystemd-dev
    tmux
    clang-format
    python3
    # Fleet lines (@PATTERN LINE) run through Ansible; its tests start sshd
    # hosts on loopback addresses.
    ansible-core openssh-server openssh-client sudo
    "$@"
)

missing=()
wanted=()
for p in "${PACKAGES[@]}"; do
    if [[ $p == "?"* ]]; then
        p=${p#?}
        if ! apt-cache show "$p" >/dev/null 2>&1; then
            echo "bootstrap: $p is not available on this system" >&2
            continue
        fi
    fi
    wanted+=("$p")
done
for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

# Node.js runs the reference MCP server of the tests; a Node.js installed
# from elsewhere (with its own npm) serves as well.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
    SUDO=()
    if [ "$(id -u)" -ne 0 ]; then
        SUDO=(sudo)
    fi
    echo "bootstrap: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    "${SUDO[@]}" apt-get update -qq >/dev/null
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The grammar (its node binding is not built: --ignore-scripts).
grammar=$(cd "$(dirname "$0")/.." && pwd)/third_party/tree-sitter-bash
stamp=$grammar/node_modules/.installed-lock
if ! cmp -s "$grammar/package-lock.json" "$stamp" 2>/dev/null; then
    echo "bootstrap: installing the bash grammar (npm ci in third_party/tree-sitter-bash)" >&2
    npm ci --prefix "$grammar" --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null
    cp "$grammar/package-lock.json" "$stamp"
fi
