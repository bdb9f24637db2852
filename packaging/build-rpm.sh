#!/usr/bin/env bash
# Builds the RPM of mrn from the committed tree: the source tarball is
# `git archive` of HEAD, and rpmbuild builds it by the recipe
# packaging/rpm/mrn.rpmbuild.
# Arguments go to rpmbuild, e.g. `--nodeps` where the build dependencies are
# not installed as RPMs, or `--without check`.
#
# MRN_RPM_TOPDIR  rpmbuild's top directory (default: build/rpmbuild); the
#                 packages end up in its RPMS/ and SRPMS/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
recipe=$root/packaging/rpm/mrn.rpmbuild

version=$(sed -n 's/^project(mrn VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
recipe_version=$(sed -n 's/^Version:[[:space:]]*//p' "$recipe")
if [ -z "$version" ]; then
    echo "build-rpm: no project version in CMakeLists.txt" >&2
    exit 1
fi
if [ "$version" != "$recipe_version" ]; then
    echo "build-rpm: $recipe says Version $recipe_version, CMakeLists.txt says $version" >&2
    exit 1
fi

topdir=${MRN_RPM_TOPDIR:-$root/build/rpmbuild}
mkdir -p "$topdir"/{SOURCES,BUILD,RPMS,SRPMS}
git -C "$root" archive --format=tar.gz --prefix="mrn-$version/" \
    -o "$topdir/SOURCES/mrn-$version.tar.gz" HEAD
rpmbuild -ba --define "_topdir $topdir" "$@" "$recipe"
