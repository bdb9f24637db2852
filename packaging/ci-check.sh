#!/usr/bin/env bash
# Builds both packages of mrn from the committed tree and checks them: the
# RPM with Debian's rpm (the build dependencies are Debian packages here,
# hence `rpmbuild --nodeps`; %check builds and runs the tests) and the Debian
# package with CPack. Each package's file list must be exactly the binary,
# the stylesheet, the fleet callback plugin, the manual page and the bash
# completion (Ansible a weak dependency of each); each is unpacked
# into a temporary root, and the mrn in there must answer --help, --log-level
# and --logs with a temporary HOME.
#
# Installs what is missing (through sudo when not root). Exits non-zero on any
# failure. Both builds use one set of compiler flags and share the compiler
# cache, so sources compiled once are not compiled again.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

scripts/bootstrap.sh rpm dpkg-dev scdoc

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

echo "== Debian package"
MRN_DEB_WORKDIR=$work/deb packaging/build-deb.sh
echo "== RPM"
MRN_RPM_TOPDIR=$work/rpmbuild packaging/build-rpm.sh --nodeps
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

expected="/usr/bin/mrn
/usr/share/bash-completion/completions/mrn
/usr/share/man/man1/mrn.1.gz
/usr/share/mrn/ansible/callback_plugins/mrn_fleet.py
/usr/share/mrn/css/styles.tcss"

check_list() {  # label, listing ("MODE PATH" lines, directories included)
    local label=$1 listing=$2 files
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
    "$(dpkg-deb -c "$deb" | awk '{p=$6; sub(/^\./, "", p); sub(/\/$/, "", p); if (p != "") print $1, p}')"
check_list "RPM $(basename "$rpm")" \
    "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm")"

echo "-- DEB control"
dpkg-deb -f "$deb" Package Version Architecture Depends
[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "DEB version is not $version-1"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libcurl4 libsource-highlight libutf8proc libmd4c libfmt libspdlog libtree-sitter0 libre2 libsystemd0; do
    grep -q "$lib" <<<"$depends" || fail "DEB does not depend on $lib (dpkg-shlibdeps)"
done

# Ansible is a weak dependency of both packages.
grep -qx "ansible-core" <<<"$(dpkg-deb -f "$deb" Recommends)" || fail "DEB does not recommend ansible-core"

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
for lib in libcurl.so.4 libsource-highlight.so libutf8proc.so libmd4c.so libfmt.so libspdlog.so libtree-sitter.so libre2.so libsystemd.so; do
    grep -q "$lib" <<<"$requires" || fail "RPM does not require $lib (automatic ELF dependencies)"
done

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
    if ! gzip -dc "$dir/usr/share/man/man1/mrn.1.gz" | grep -qF ".TH \"mrn\" \"1\" " ||
       ! gzip -dc "$dir/usr/share/man/man1/mrn.1.gz" | grep -qF "\"mrn $version\""; then
        fail "$label: the manual page is not mrn(1) of version $version"
    fi
    out=$(bash -c 'source "$1"
        COMP_LINE="mrn --log-level "; COMP_POINT=${#COMP_LINE}
        COMP_WORDS=(mrn --log-level ""); COMP_CWORD=2
        _mrn; echo "${COMPREPLY[*]}"' bash "$dir/usr/share/bash-completion/completions/mrn") || true
    [ "$out" = "DEBUG INFO WARNING ERROR" ] || fail "$label: completion after --log-level gives '$out'"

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

    status=0
    out=$(cd / && HOME=$home "$exe" --log-level INFO 2>&1) || status=$?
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
}

mkdir "$work/root-deb" "$work/root-rpm"
dpkg-deb -x "$deb" "$work/root-deb"
rpm2archive - <"$rpm" | tar -xz -C "$work/root-rpm"
check_root DEB "$work/root-deb"
check_root RPM "$work/root-rpm"

elapsed=$((SECONDS - started))
echo "ci-check: packages built in ${built} s, checked in $((elapsed - built)) s"
if [ $failures -gt 0 ]; then
    echo "ci-check: $failures check(s) failed" >&2
    exit 1
fi
echo "ci-check: both packages are fine ($(basename "$deb"), $(basename "$rpm"))"
