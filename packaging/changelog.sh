#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Writes the changelog of CHANGELOG.md in the form a package wants, on
# standard output:
#
#   changelog.sh rpm      %changelog entries (without the %changelog line)
#   changelog.sh debian   the Debian changelog (changelog.Debian)
#   changelog.sh version  the newest entry's VERSION-RELEASE
#   changelog.sh date     the newest entry's date, YYYY-MM-DD
#   changelog.sh epoch    the newest entry's date as seconds since 1970 (UTC),
#                         for SOURCE_DATE_EPOCH
#
# MRN_CHANGELOG names another file than the CHANGELOG.md of the tree;
# MRN_MAINTAINER the name and address the entries are signed with.
set -euo pipefail
file=${MRN_CHANGELOG:-$(cd "$(dirname "$0")/.." && pwd)/CHANGELOG.md}
maintainer=${MRN_MAINTAINER:-mrn developer <dev@mirrane.invalid>}
form=${1:-}

heading='^## ([0-9][0-9.]*-[0-9]+) \(([0-9]{4}-[0-9]{2}-[0-9]{2})\)$'
entries=0
version=""
day=""
items=()

fail() {
    echo "changelog: $file: $*" >&2
    exit 1
}

# Writes the entry gathered so far.
flush() {
    [ -n "$version" ] || return 0
    [ ${#items[@]} -gt 0 ] || fail "the entry $version has no items"
    case $form in
        rpm)
            [ $entries -eq 0 ] || echo
            echo "* $(LC_ALL=C date -u -d "$day" '+%a %b %d %Y') $maintainer - $version"
            for item in "${items[@]}"; do
                sed '1s/^/- /; 2,$s/^/  /' <<<"$item"
            done
            ;;
        debian)
            [ $entries -eq 0 ] || echo
            echo "mrn ($version) unstable; urgency=medium"
            echo
            for item in "${items[@]}"; do
                sed '1s/^/  * /; 2,$s/^/    /' <<<"$item"
            done
            echo
            echo " -- $maintainer  $(LC_ALL=C date -u -d "$day" '+%a, %d %b %Y %H:%M:%S +0000')"
            ;;
        version) [ $entries -gt 0 ] || echo "$version" ;;
        date) [ $entries -gt 0 ] || echo "$day" ;;
        epoch) [ $entries -gt 0 ] || date -u -d "$day" +%s ;;
        *) echo "usage: changelog.sh rpm|debian|version|date|epoch" >&2; exit 2 ;;
    esac
    entries=$((entries + 1))
    items=()
}

[ -r "$file" ] || fail "cannot be read"
while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ $heading ]]; then
        flush
        version=${BASH_REMATCH[1]}
        day=${BASH_REMATCH[2]}
        date -u -d "$day" +%s >/dev/null 2>&1 || fail "$day is no date"
    elif [[ $line == "## "* ]]; then
        fail "a heading that is not '## VERSION-RELEASE (YYYY-MM-DD)': $line"
    elif [ -n "$version" ] && [[ $line == "- "* ]]; then
        items+=("${line#- }")
    elif [ -n "$version" ] && [[ $line == "  "* ]] && [ ${#items[@]} -gt 0 ]; then
        items[-1]+=$'\n'"${line#  }"
    elif [ -n "$version" ] && [ -n "$line" ]; then
        fail "a line that is neither an item nor its continuation: $line"
    fi
done <"$file"
flush
[ $entries -gt 0 ] || fail "no entry"
