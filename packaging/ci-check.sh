#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds both packages of mrn from the committed tree and checks them: the
# RPM with Debian's rpm (the build dependencies are Debian packages here,
# hence `rpmbuild --nodeps`; %check runs the tests in the build tree) and the
# Debian package with CPack. Each package's file list must be exactly the
# binary, the stylesheet, the fleet callback plugin, both manual pages, the bash completion and the
# licence, copyright and changelog files of its kind (Ansible a weak
# dependency of each); lintian and rpmlint
# must report no error (rpmlint where this system has it); both manual pages
# must read at 80 columns without a warning of groff; each package is
# unpacked into a temporary root, and the mrn in there must answer --help,
# --version, --log-level and --logs with a temporary HOME, write nothing for
# --logs and ignore the tests' system root; each is installed into an empty
# root and removed again without a trace.
#
# Installs what is missing (through sudo when not root). Exits non-zero on any
# failure. Both builds use one set of compiler flags and share the compiler
# cache, so sources compiled once are not compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/bootstrap.sh rpm dpkg-dev scdoc lintian man-db groff-base file '?rpmlint'

version=$(sed -n 's/^project(mrn VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "ci-check: no project version in CMakeLists.txt" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mrn-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The compiler cache keys on paths relative to the work directory, not on the
# build directory, and not on the locale (rpmbuild runs its scripts with
# LANG=C): the RPM's build then reuses the Debian package's objects.
export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=locale
export DEB_BUILD_MAINT_OPTIONS="hardening=+all reproducible=-fixfilepath,-fixdebugpath"
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS CFLAGS LDFLAGS
# MRN_JOBS (default: the cores) compilers and tests at once, in both builds.
export CMAKE_BUILD_PARALLEL_LEVEL=${MRN_JOBS:-$(nproc)}

echo "== Debian package"
MRN_DEB_WORKDIR=$work/deb packaging/build-deb.sh
echo "== RPM"
MRN_RPM_TOPDIR=$work/rpmbuild packaging/build-rpm.sh --nodeps --define "_smp_mflags -j$CMAKE_BUILD_PARALLEL_LEVEL"
built=$((SECONDS - started))

failures=0
fail() {
    echo "ci-check: FAIL: $*" >&2
    failures=$((failures + 1))
}

# Exactly one package of each kind.
shopt -s nullglob
debs=("$work"/deb/mrn_"$version"-*.deb)
rpms=("$work"/rpmbuild/RPMS/*/mrn-"$version"-*.rpm)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || { echo "ci-check: expected one .deb, found ${#debs[@]}" >&2; exit 1; }
[ ${#rpms[@]} -eq 1 ] || { echo "ci-check: expected one .rpm, found ${#rpms[@]}" >&2; exit 1; }
deb=${debs[0]}
rpm=${rpms[0]}

# What both install, and what each adds (sorted as `sort` sorts).
common="/usr/bin/mrn
/usr/share/bash-completion/completions/mrn
/usr/share/man/man1/mrn.1.gz
/usr/share/man/zh_CN/man1/mrn.1.gz
/usr/share/mrn/ansible/callback_plugins/mrn_fleet.py
/usr/share/mrn/css/styles.tcss"
deb_files="/usr/share/doc/mrn/changelog.Debian.gz
/usr/share/doc/mrn/copyright"
rpm_files="/usr/share/licenses/mrn/LICENSE
/usr/share/licenses/mrn/LICENSE.tree-sitter-bash"

check_list() {  # label, listing ("MODE PATH" lines, directories included), own files
    local label=$1 listing=$2 expected files
    expected=$(printf '%s\n%s\n' "$common" "$3" | sort)
    echo "-- $label file list"
    echo "$listing"
    # Directories aside, and the links from build ids to the binary that
    # rpmbuild adds.
    files=$(awk '$1 !~ /^d/ && !($1 ~ /^l/ && $2 ~ /^\/usr\/lib\/\.build-id\//) {print $2}' <<<"$listing" | sort)
    if [ "$files" != "$expected" ]; then
        fail "$label installs other files than expected:
$(diff <(echo "$expected") <(echo "$files") || true)"
    fi
    if ! grep -qE '^-rwxr-xr-x /usr/bin/mrn$' <<<"$listing"; then
        fail "$label: /usr/bin/mrn is not an executable file of mode 0755"
    fi
}

check_list "DEB $(basename "$deb")" \
    "$(dpkg-deb -c "$deb" | awk '{p=$6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print $1, p}')" \
    "$deb_files"
check_list "RPM $(basename "$rpm")" \
    "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm")" \
    "$rpm_files"

# The linters: no error. Their whole output is shown.
echo "-- lintian $(basename "$deb")"
status=0
lintian --allow-root --display-info --fail-on error "$deb" || status=$?
[ $status -eq 0 ] || fail "lintian reports errors in $(basename "$deb") (exit $status)"
srpms=("$work"/rpmbuild/SRPMS/mrn-"$version"-*.src.rpm)
if command -v rpmlint >/dev/null; then
    echo "-- rpmlint $(basename "$rpm") $(basename "${srpms[0]}")"
    status=0
    rpmlint -c packaging/rpm/rpmlint.toml "$rpm" "${srpms[@]}" || status=$?
    # 64: errors; 66: badness over the threshold.
    [ $status -eq 0 ] || fail "rpmlint reports errors (exit $status)"
else
    echo "-- rpmlint: not available on this system (not in its package lists): the RPM is not linted"
fi

echo "-- DEB control"
dpkg-deb -f "$deb" Package Version Architecture Depends
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "DEB version is not $version-1"
depends=$(dpkg-deb -f "$deb" Depends)
# One weak dependency a line.
recommends=$(dpkg-deb -f "$deb" Recommends | sed 's/, */\n/g')
grep -qx "bash-completion" <<<"$recommends" || fail "DEB does not recommend bash-completion"
# Ansible too (fleet lines), in both packages.
grep -qx "ansible-core" <<<"$recommends" || fail "DEB does not recommend ansible-core"
grep -qx "openssh-client" <<<"$(dpkg-deb -f "$deb" Suggests | sed 's/, */\n/g')" || fail "DEB does not suggest openssh-client"
for field in Homepage; do
    [ -n "$(dpkg-deb -f "$deb" "$field")" ] || fail "DEB has no $field field"
done
for lib in libc6 libcurl4 libsource-highlight libutf8proc libmd4c libfmt libspdlog libtree-sitter0 libre2 libsystemd0; do
    grep -q "$lib" <<<"$depends" || fail "DEB does not depend on $lib (dpkg-shlibdeps)"
done

# Every dependency can be had on this Debian (apt resolves them without
# installing anything).
if ! apt-get install -s -qq "$deb" >/dev/null; then
    fail "apt cannot resolve the dependencies of $(basename "$deb")"
fi

echo "-- RPM header"
rpm -qp --qf '%{NAME} %{VERSION}-%{RELEASE} %{ARCH}\n' "$rpm"
[ "$(rpm -qp --qf '%{VERSION}' "$rpm")" = "$version" ] || fail "RPM version is not $version"
rpm -qp --recommends "$rpm" | grep -qx "ansible-core" || fail "RPM does not recommend ansible-core"
requires=$(rpm -qpR "$rpm")
rpm -qp --recommends "$rpm" | grep -qx "bash-completion" || fail "RPM does not recommend bash-completion"
[ "$(rpm -qp --qf '%{LICENSE}' "$rpm")" = "Apache-2.0 AND MIT" ] || fail "RPM licence is not Apache-2.0 AND MIT"
[ "$(rpm -qp --qf '%{URL}' "$rpm")" != "(none)" ] || fail "RPM has no URL"
rpm -qp --changelog "$rpm" | grep -q -- "- $(packaging/changelog.sh version)\$" ||
    fail "RPM changelog does not start with the entry of CHANGELOG.md"
for lib in libcurl.so.4 libsource-highlight.so libutf8proc.so libmd4c.so libfmt.so libspdlog.so libtree-sitter.so libre2.so libsystemd.so; do
    grep -q "$lib" <<<"$requires" || fail "RPM does not require $lib (automatic ELF dependencies)"
done

# A binary that links ICU needs the package to say so (dpkg-shlibdeps and
# rpm's ELF dependencies should; a packaging change could lose it).
check_icu() {  # label, unpacked root, declared dependencies, what names ICU there
    local needed
    needed=$(readelf -d "$2/usr/bin/mrn" | sed -n 's/.*(NEEDED).*\[\(libicu[^]]*\)\]/\1/p')
    if [ -n "$needed" ]; then
        echo "-- $1 links $(tr '\n' ' ' <<<"$needed")"
        grep -q "$4" <<<"$3" || fail "$1: the binary links ICU ($needed), the package does not depend on it"
    fi
}

# The distribution's hardening reached the binary: BIND_NOW (with RELRO) and
# fortified calls (both builds, also the RPM built by build-rpm.sh alone).
check_hardening() {  # label, unpacked root
    # (Read whole first: grep -q would end the pipe early under pipefail.)
    local dynamic segments symbols
    dynamic=$(readelf -d "$2/usr/bin/mrn")
    segments=$(readelf -lW "$2/usr/bin/mrn")
    symbols=$(readelf --dyn-syms -W "$2/usr/bin/mrn")
    grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || fail "$1: the binary is not linked with BIND_NOW"
    grep -q GNU_RELRO <<<"$segments" || fail "$1: the binary has no RELRO segment"
    grep -qE ' __[a-z_]+_chk@' <<<"$symbols" || fail "$1: the binary has no fortified calls"
}

# Both pages at 80 columns: no line wider (in terminal columns), no warning.
check_man() {  # label, unpacked root
    local label=$1 page width warnings
    for page in "$2/usr/share/man/man1/mrn.1.gz" "$2/usr/share/man/zh_CN/man1/mrn.1.gz"; do
        width=$(MANWIDTH=80 LC_ALL=C.UTF-8 man -l "$page" 2>/dev/null | python3 -c '
import sys, unicodedata
print(max(sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line.rstrip("\n"))
          for line in sys.stdin))')
        [ "$width" -le 80 ] || fail "$label: ${page#"$2"} has lines of $width columns at MANWIDTH=80"
        warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$label: groff warns about ${page#"$2"}:
$warnings"
        if ! grep -qF ".TH \"mrn\" \"1\" \"$(packaging/changelog.sh date)\" \"mrn $version\"" <<<"$(gzip -dc "$page")"; then
            fail "$label: ${page#"$2"} is not mrn(1) of version $version dated by CHANGELOG.md"
        fi
    done
    # Under a locale that is not UTF-8, man shows the English page, which
    # has nothing that locale cannot show.
    local shown
    shown=$(LC_ALL=C MANPATH="$2/usr/share/man" man mrn 2>&1)
    grep -q "full-screen terminal assistant" <<<"$shown" ||
        fail "$label: man mrn under LC_ALL=C does not show the English page"
    ! grep -qE '^(troff|grotty|preconv|man):' <<<"$shown" ||
        fail "$label: man mrn under LC_ALL=C: $(grep -E '^(troff|grotty|preconv|man):' <<<"$shown" | head -3)"
    grep -q "全屏终端助手" <<<"$(LC_ALL=C.UTF-8 MANPATH="$2/usr/share/man" man -L zh_CN.UTF-8 mrn 2>/dev/null)" ||
        fail "$label: man mrn under zh_CN does not show the Chinese page"
}

# Installed into an empty root and removed again: nothing may be left.
check_install() {  # label, package
    local label=$1 root=$work/install-$1 left
    mkdir -p "$root"
    echo "-- $label installed into and removed from $root"
    if [ "$label" = DEB ]; then
        mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
        touch "$root/var/lib/dpkg/status"
        # (The libraries are not in the empty root: only mrn's own files count.)
        dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -i "$2" >/dev/null 2>&1 ||
            { fail "DEB does not install"; return; }
        [ -x "$root/usr/bin/mrn" ] || fail "DEB: no /usr/bin/mrn after the installation"
        dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless -P mrn >/dev/null ||
            { fail "DEB does not remove"; return; }
        left=$(cd "$root" && find . -path ./var/lib/dpkg -prune -o ! -type d -print)
    else
        # (Debian's rpm keeps its database in ~/.rpmdb unless told.)
        local rpm_in=(rpm --root="$root" --dbpath=/var/lib/rpm)
        "${rpm_in[@]}" --initdb
        "${rpm_in[@]}" --nodeps --noscripts -i "$2" 2>/dev/null || { fail "RPM does not install"; return; }
        [ -x "$root/usr/bin/mrn" ] || fail "RPM: no /usr/bin/mrn after the installation"
        "${rpm_in[@]}" --nodeps --noscripts -e mrn 2>/dev/null || { fail "RPM does not remove"; return; }
        left=$(cd "$root" && find . -path ./var/lib/rpm -prune -o -path ./usr/lib/sysimage -prune -o ! -type d -print)
    fi
    [ -z "$left" ] || fail "$label leaves files behind after its removal: $left"
}

check_root() {  # label, unpacked root
    local label=$1 dir=$2 exe=$2/usr/bin/mrn home out status
    echo "-- $label unpacked in $dir"
    # The program looks for its data in ../share/mrn next to its directory.
    if ! cmp -s "$(dirname "$exe")/../share/mrn/css/styles.tcss" src/app/css/styles.tcss; then
        fail "$label: the stylesheet next to the binary differs from src/app/css/styles.tcss"
    fi
    if ! cmp -s "$(dirname "$exe")/../share/mrn/ansible/callback_plugins/mrn_fleet.py" \
        share/ansible/callback_plugins/mrn_fleet.py; then
        fail "$label: the fleet callback plugin next to the binary differs from share/ansible/callback_plugins"
    fi
    check_man "$label" "$dir"
    out=$(bash -c 'source "$1"
        COMP_LINE="mrn --log-level "; COMP_POINT=${#COMP_LINE}
        COMP_WORDS=(mrn --log-level ""); COMP_CWORD=2
        _mrn; echo "${COMPREPLY[*]}"' bash "$dir/usr/share/bash-completion/completions/mrn") || true
    [ "$out" = "DEBUG INFO WARNING ERROR" ] || fail "$label: completion after --log-level gives '$out'"

    status=0
    out=$(cd / && HOME=/nonexistent "$exe" --version 2>&1) || status=$?
    echo "\$ mrn --version  (exit $status)"
    echo "$out"
    [ $status -eq 0 ] && [ "$out" = "mrn $version" ] || fail "$label: mrn --version says '$out' (exit $status)"

    home=$(mktemp -d "$work/home.XXXXXX")
    status=0
    out=$(cd / && HOME=$home "$exe" --help 2>&1) || status=$?
    echo "\$ mrn --help  (exit $status)"
    echo "$out"
    [ $status -eq 0 ] || fail "$label: mrn --help exited with $status"
    grep -qF "用法: mrn" <<<"$out" && grep -qF -- "--log-level" <<<"$out" ||
        fail "$label: mrn --help does not print the usage"

    status=0
    out=$(cd / && HOME=$home "$exe" --logs 2>&1) || status=$?
    echo "\$ mrn --logs  (fresh HOME, exit $status)"
    echo "$out"
    [ $status -eq 0 ] || fail "$label: mrn --logs exited with $status"
    [ -z "$(ls -A "$home")" ] || fail "$label: mrn --logs wrote into a fresh HOME: $(cd "$home" && find .)"

    # The tests' system root is no business of the packaged binary: the
    # template there is not copied into the new configuration.
    mkdir -p "$work/sysroot-$label/etc/Mirrane"
    echo '{"backend": "openai", "log_level": "ERROR"}' >"$work/sysroot-$label/etc/Mirrane/tolvane-template.json"

    status=0
    out=$(cd / && HOME=$home MRN_TEST_SYSTEM_ROOT=$work/sysroot-$label "$exe" --log-level INFO 2>&1) || status=$?
    echo "\$ mrn --log-level INFO  (exit $status)"
    echo "$out"
    [ $status -eq 0 ] || fail "$label: mrn --log-level INFO exited with $status"

    status=0
    out=$(cd / && HOME=$home "$exe" --logs 2>&1) || status=$?
    echo "\$ mrn --logs  (exit $status)"
    echo "$out"
    [ $status -eq 0 ] || fail "$label: mrn --logs exited with $status"
    grep -qF "日志级别已设置为: INFO" <<<"$out" ||
        fail "$label: mrn --logs does not show what mrn --log-level logged"
    [ -f "$home/.config/mirrane/tolvane.json" ] ||
        fail "$label: no configuration in the temporary HOME"
    if grep -q '"backend": "openai"' "$home/.config/mirrane/tolvane.json" 2>/dev/null; then
        fail "$label: the packaged mrn honours MRN_TEST_SYSTEM_ROOT"
    fi
}

mkdir "$work/root-deb" "$work/root-rpm"
dpkg-deb -x "$deb" "$work/root-deb"
rpm2archive - <"$rpm" | tar -xz -C "$work/root-rpm"
check_root DEB "$work/root-deb"
check_root RPM "$work/root-rpm"
check_hardening DEB "$work/root-deb"
check_hardening RPM "$work/root-rpm"
check_icu DEB "$work/root-deb" "$depends" "libicu"
check_icu RPM "$work/root-rpm" "$requires" "libicuuc.so"
check_install DEB "$deb"
check_install RPM "$rpm"

elapsed=$((SECONDS - started))
echo "ci-check: packages built in ${built} s, checked in $((elapsed - built)) s"
if [ $failures -gt 0 ]; then
    echo "ci-check: $failures check(s) failed" >&2
    exit 1
fi
echo "ci-check: both packages are fine ($(basename "$deb"), $(basename "$rpm"))"
