#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the RPM of mrn from the committed tree: the source tarball is
# `git archive` of HEAD, the second source the npm package of the bash grammar
# at the version third_party/tree-sitter-bash/package-lock.json pins
# (`npm pack`, from npm's cache when it is there, checked against the lock's
# integrity hash), and rpmbuild builds them by the recipe
# packaging/rpm/mrn.spec, to which the %changelog made from CHANGELOG.md is
# added (the source RPM carries that recipe).
#
# On a system whose rpm has no RHEL macros (Debian), packaging/rpm/
# fallback.macros supplies %cmake and the others, and the compiler flags are
# the system's hardening flags (dpkg-buildflags) unless CXXFLAGS, CFLAGS or
# LDFLAGS are given; on RHEL the distribution's own flags apply.
# Arguments go to rpmbuild, e.g. `--nodeps` where the build dependencies are
# not installed as RPMs, or `--without check`.
#
# MRN_RPM_TOPDIR  rpmbuild's top directory (default: build/rpmbuild); the
#                 packages end up in its RPMS/ and SRPMS/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
recipe=$root/packaging/rpm/mrn.spec

version=$(sed -n 's/^project(mrn VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
recipe_version=$(sed -n 's/^Version:[[:space:]]*//p' "$recipe")
recipe_release=$(sed -n 's/^Release:[[:space:]]*\([0-9]*\).*/\1/p' "$recipe")
release=$("$root/packaging/changelog.sh" version)
if [ -z "$version" ]; then
    echo "build-rpm: no project version in CMakeLists.txt" >&2
    exit 1
fi
if [ "$version" != "$recipe_version" ]; then
    echo "build-rpm: $recipe says Version $recipe_version, CMakeLists.txt says $version" >&2
    exit 1
fi
if [ "$release" != "$version-$recipe_release" ]; then
    echo "build-rpm: CHANGELOG.md's newest entry is $release, $recipe builds $version-$recipe_release" >&2
    exit 1
fi

# The grammar: the recipe names the version the lock pins.
lock=$root/third_party/tree-sitter-bash/package-lock.json
grammar_version=$(node -p 'require(process.argv[1]).packages["node_modules/tree-sitter-bash"].version' "$lock")
grammar_integrity=$(node -p 'require(process.argv[1]).packages["node_modules/tree-sitter-bash"].integrity' "$lock")
recipe_grammar=$(sed -n 's/^%global[[:space:]]*tree_sitter_bash_version[[:space:]]*//p' "$recipe")
if [ "$grammar_version" != "$recipe_grammar" ]; then
    echo "build-rpm: $recipe says tree-sitter-bash $recipe_grammar, $lock pins $grammar_version" >&2
    exit 1
fi

topdir=${MRN_RPM_TOPDIR:-$root/build/rpmbuild}
mkdir -p "$topdir"/{SOURCES,SPECS,BUILD,RPMS,SRPMS}
git -C "$root" archive --format=tar.gz --prefix="mrn-$version/" \
    -o "$topdir/SOURCES/mrn-$version.tar.gz" HEAD
grammar_tarball=$topdir/SOURCES/tree-sitter-bash-$grammar_version.tgz
rm -f "$grammar_tarball"
(cd "$topdir/SOURCES" && npm pack "tree-sitter-bash@$grammar_version" --silent --no-update-notifier --loglevel=error >/dev/null)
got=$(node -e 'const c = require("crypto"), fs = require("fs");
    console.log("sha512-" + c.createHash("sha512").update(fs.readFileSync(process.argv[1])).digest("base64"))' \
    "$grammar_tarball")
if [ "$got" != "$grammar_integrity" ]; then
    echo "build-rpm: $grammar_tarball is not the package $lock pins ($got)" >&2
    exit 1
fi

# The recipe with its changelog.
spec=$topdir/SPECS/mrn.spec
{
    cat "$recipe"
    "$root/packaging/changelog.sh" rpm
} >"$spec"

options=()
if [ "$(rpm --eval '%cmake')" = "%cmake" ]; then
    options+=(--load "$root/packaging/rpm/fallback.macros")
    if [ -z "${CXXFLAGS+set}${CFLAGS+set}${LDFLAGS+set}" ] && command -v dpkg-buildflags >/dev/null; then
        # The tree's own path stays out of the flags (no -ffile-prefix-map),
        # so that the compiler cache serves builds in other directories.
        export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
        CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
        CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
        LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
        export CXXFLAGS CFLAGS LDFLAGS
    fi
fi
rpmbuild -ba --define "_topdir $topdir" "${options[@]}" "$@" "$spec"
