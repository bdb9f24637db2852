#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Makes a manual page from its scdoc source: build-page.sh SCDOC SOURCE PAGE
# EPOCH LINES. The date is EPOCH's (the release's, SOURCE_DATE_EPOCH); LINES
# ("|" between them) go right after .TH, which resets what scdoc set before
# it; the table cells of one line lose tbl's text blocks, whose width tbl
# guesses too small for a path ("can't break line"). PAGE.gz is written too,
# without a name or time stamp, so that the same source gives the same file.
set -eu
scdoc=$1 source=$2 page=$3 epoch=$4 lines=$5
SOURCE_DATE_EPOCH=$epoch "$scdoc" <"$source" >"$page.roff"
awk -v lines="$lines" '
    { print }
    /^[.]TH / { n = split(lines, l, "|"); for (i = 1; i <= n; i++) print l[i] }
' "$page.roff" | sed -z 's/T{\n\([^\n]*\)\nT}/\1/g' >"$page"
rm -f "$page.roff"
gzip -9 -n -c "$page" >"$page.gz"
