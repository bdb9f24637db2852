#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package of mrn from the committed tree: HEAD is exported
# with `git archive`, the bash grammar installed into the export from its
# committed npm lock (npm ci, served from npm's cache when it is there), built
# once (RelWithDebInfo, Debian's hardening flags unless CXXFLAGS/CFLAGS/LDFLAGS
# are given) and packed by CPack, whose dpkg-shlibdeps fills in the runtime
# dependencies. The package carries the copyright file packaging/debian/
# copyright and the changelog made from CHANGELOG.md, whose newest entry
# gives the package release.
#
# MRN_DEB_WORKDIR  where the tree is exported and built (default: build/deb);
#                  the package is copied there as mrn_<version>-1_<arch>.deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

version=$(sed -n 's/^project(mrn VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
    echo "build-deb: no project version in CMakeLists.txt" >&2
    exit 1
fi

work=${MRN_DEB_WORKDIR:-$root/build/deb}
src=$work/mrn-$version
rm -rf "$src"
mkdir -p "$work"
git -C "$root" archive --format=tar --prefix="mrn-$version/" HEAD | tar -x -C "$work"
npm ci --prefix "$src/third_party/tree-sitter-bash" --ignore-scripts --no-audit --no-fund --no-update-notifier --loglevel=error >/dev/null

# The tree's own path stays out of the flags (no -ffile-prefix-map), so that
# the compiler cache serves builds of the same sources in other directories.
if [ -z "${CXXFLAGS+set}" ]; then
    export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
    CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
    LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
    export CXXFLAGS CFLAGS LDFLAGS
fi

build=$src/build/package
cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DMRN_BUILD_TESTS=OFF \
    -DMRN_BUILD_BENCH=OFF \
    -DMRN_MAN_PAGE=ON \
    -DMRN_DEBIAN_DOCS=ON
cmake --build "$build"
(cd "$build" && cpack -G DEB)

rm -f "$work"/mrn_*.deb
cp "$build"/mrn_"$version"-*.deb "$work"/
ls "$work"/mrn_*.deb
