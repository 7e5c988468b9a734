#!/usr/bin/env bash
# Builds the Debian package from a Release tree with Debian's own build flags (dpkg-buildflags, hardening on), a
# -dbgsym package with the debug symbols beside it, checks what the package installs, and runs lintian on both:
# fails on any lintian error or warning, a unit that systemd-analyze does not accept, or a service whose exposure
# score is above 3.0.
#   tools/package.sh [-j N] [BUILD_DIR]   (default: build-release; the .deb files are left there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=(-j "$2"); shift 2 ;;
    -j*) jobs=(-j "${1#-j}"); shift ;;
    --) shift; break ;;
    -*) echo "package.sh: unknown option $1 (usage: tools/package.sh [-j N] [BUILD_DIR])" >&2; exit 2 ;;
    *) break ;;
  esac
done
build=$(realpath -m "${1:-$root/build-release}")

SETUP_BUILD=OFF "$root/tools/setup.sh"
# dpkg-shlibdeps (dpkg-dev) computes the dependencies; lintian and systemd-analyze check the result. Only what is
# missing is installed, and nothing already installed is upgraded.
extra=(dpkg-dev lintian systemd binutils)
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends --no-upgrade "${missing[@]}"
fi

# Debian's flags as they are: CMake's Release flags would put -O3 after dpkg-buildflags' -O2, so only -DNDEBUG is
# kept of them. The compiler's -g goes into the -dbgsym package. The strip that cpack runs also removes the
# .comment and .note sections, as dh_strip does.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Warnings are errors here too (DUELARK_WERROR): a warning that only Debian's flags bring out fails the package.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUELARK_TESTS=OFF -DDUELARK_BENCH=OFF \
  -DDUELARK_WERROR=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_STRIP="$root/tools/deb_strip.sh" "${launcher[@]}"
cmake --build "$build" "${jobs[@]}"
rm -f "$build"/duelark_*.deb "$build"/duelark-dbgsym_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/duelark_*.deb)

# What the package installs, from the package itself.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree/pkg"
unitdir=$(dpkg-deb -c "$deb" | sed -n 's|.* \./\(.*systemd/system\)/duelark\.service$|\1|p')
for f in usr/bin/duelark usr/libexec/duelark/duelark-window usr/share/man/man1/duelark.1.gz usr/share/bash-completion/completions/duelark \
  usr/lib/sysusers.d/duelark.conf usr/lib/tmpfiles.d/duelark.conf usr/share/doc/duelark/copyright \
  usr/share/doc/duelark/changelog.Debian.gz usr/share/duelark/MailContent.xml \
  usr/share/applications/duelark.desktop usr/share/icons/hicolor/scalable/apps/duelark.svg \
  "$unitdir/duelark.service" "$unitdir/duelark.timer"; do
  [ -f "$tree/pkg/$f" ] || { echo "package.sh: the package lacks /$f" >&2; exit 1; }
done
for exe in usr/bin/duelark usr/libexec/duelark/duelark-window; do
  if objdump -h "$tree/pkg/$exe" | grep -qE ' \.comment | \.debug_'; then
    echo "package.sh: /$exe keeps a .comment or debug section" >&2
    exit 1
  fi
done
# The command line maps no Qt Gui or Widgets; the window is its own program.
if readelf -d "$tree/pkg/usr/bin/duelark" | grep -qE 'NEEDED.*libQt6(Gui|Widgets)'; then
  echo "package.sh: /usr/bin/duelark links Qt Gui or Widgets" >&2
  exit 1
fi
# What the window loads at run time, which dpkg-shlibdeps cannot see: the SVG icon plugin, a CJK font, Qt's
# Chinese translations, the database drivers.
depends=$(dpkg-deb -f "$deb" Depends)
for d in libqt6svg6 "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei" qt6-translations-l10n \
  libqt6sql6-sqlite libqt6sql6-odbc tdsodbc ca-certificates "debconf (>= 0.5) | debconf-2.0"; do
  case ", $depends," in
    *", $d,"*) ;;
    *) echo "package.sh: Depends lacks \"$d\": $depends" >&2; exit 1 ;;
  esac
done
man --warnings -E UTF-8 -l "$tree/pkg/usr/share/man/man1/duelark.1.gz" 2>&1 >/dev/null | (! grep .) ||
  { echo "package.sh: the manual page has formatting warnings" >&2; exit 1; }
systemd-analyze security --offline=yes --threshold=30 "$tree/pkg/$unitdir/duelark.service" | tail -n 1

# The database driver: the package pulls in FreeTDS's ODBC driver and unixODBC, and the driver name the connection
# strings use is registered the way installing tdsodbc registers it (its postinst runs odbcinst, as on a fresh
# install; tools/setup.sh installed it the same way) and points at a library that exists.
depends=$(dpkg-deb -f "$deb" Depends)
for p in tdsodbc unixodbc; do
  grep -Eq "(^|[ ,])$p([ ,(]|$)" <<<"$depends" || { echo "package.sh: the package does not depend on $p" >&2; exit 1; }
done
driver=$(sed -n 's/.*DRIVER={\([^}]*\)}.*/\1/p' "$root/support/ADOHelper.cpp" | head -n 1)
[ -n "$driver" ] || { echo "package.sh: no ODBC driver name found in support/ADOHelper.cpp" >&2; exit 1; }
odbcinst -q -d | grep -qxF "[$driver]" ||
  { echo "package.sh: odbcinst -q -d does not list the ODBC driver \"$driver\"" >&2; exit 1; }
lib=$(odbcinst -q -d -n "$driver" | sed -n 's/^Driver[[:space:]]*=[[:space:]]*//p' | head -n 1)
case "$lib" in
/*) [ -f "$lib" ] ;;
*) [ -n "$lib" ] && { [ -f "/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/odbc/$lib" ] || ldconfig -p | grep -qF "$lib"; } ;;
esac || { echo "package.sh: the ODBC driver \"$driver\" names a library that is not installed: $lib" >&2; exit 1; }
echo "package.sh: ODBC driver \"$driver\" -> $lib"

# The maintainer scripts. Purge keeps readers' history unless the debconf question (default: keep) says
# otherwise, and removes the settings either way: postrm is run on a scratch root (DPKG_ROOT) whose debconf answers
# as the administrator would (a stand-in confmodule: the default, or "delete"), and without debconf at all.
control=$tree/control
dpkg-deb -e "$deb" "$control"
for f in postinst prerm postrm config templates; do
  [ -f "$control/$f" ] || { echo "package.sh: the package lacks the control file $f" >&2; exit 1; }
done
grep -q '^Default: false$' "$control/templates" ||
  { echo "package.sh: the purge question does not default to keeping the history" >&2; exit 1; }
grep -q 'deb-systemd-invoke "\$action" duelark.timer' "$control/postinst" ||
  { echo "package.sh: postinst does not start an enabled timer" >&2; exit 1; }
purge_check() { # ANSWER: true, false (the default) or none (no debconf); prints the files left
  local scratch=$tree/purge-$1
  mkdir -p "$scratch/etc/duelark" "$scratch/var/lib/duelark" "$scratch/var/lib/duelark-history"
  touch "$scratch/etc/duelark/config.ini" "$scratch/var/lib/duelark/day-ledger-x.tsv" \
    "$scratch/var/lib/duelark/unsaved-history.tsv" "$scratch/var/lib/duelark-history/history.db"
  if [ "$1" != none ]; then
    mkdir -p "$scratch/usr/share/debconf"
    cat >"$scratch/usr/share/debconf/confmodule" <<CONFMODULE
db_input() { [ "\$2" = duelark/purge-history ] || exit 3; }
db_go() { :; }
db_get() { [ "\$1" = duelark/purge-history ] || exit 3; RET=$1; }
db_purge() { :; }
CONFMODULE
  fi
  DPKG_ROOT=$scratch sh "$control/postrm" purge </dev/null >/dev/null
  (cd "$scratch" && find . -type f ! -path './usr/*' | sort | tr '\n' ' ')
}
for answer in false none; do
  kept=$(purge_check $answer)
  [ "$kept" = "./var/lib/duelark-history/history.db ./var/lib/duelark/unsaved-history.tsv " ] ||
    { echo "package.sh: purge ($answer) left: $kept" >&2; exit 1; }
done
gone=$(purge_check true)
[ -z "$gone" ] || { echo "package.sh: purge agreed to delete the history, but left: $gone" >&2; exit 1; }
echo "package.sh: purge keeps the history by default and deletes it when asked to"

# The -dbgsym package: the debug symbols of the unstripped builds, found by the stripped binaries' build-ids.
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
dbg=$tree/dbgsym
mkdir -p "$dbg/DEBIAN" "$dbg/usr/share/doc"
buildids=()
for exe in duelark duelark-window; do
  buildid=$(readelf -n "$build/$exe" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  [ -n "$buildid" ] || { echo "package.sh: $build/$exe has no build-id" >&2; exit 1; }
  debugdir=$dbg/usr/lib/debug/.build-id/${buildid:0:2}
  mkdir -p "$debugdir"
  objcopy --only-keep-debug --compress-debug-sections "$build/$exe" "$debugdir/${buildid:2}.debug"
  chmod 0644 "$debugdir/${buildid:2}.debug"
  buildids+=("$buildid")
done
ln -s duelark "$dbg/usr/share/doc/duelark-dbgsym"
cat >"$dbg/DEBIAN/control" <<CONTROL
Package: duelark-dbgsym
Source: duelark
Version: $version
Architecture: $arch
Maintainer: $(dpkg-deb -f "$deb" Maintainer)
Installed-Size: $(du -sk "$dbg/usr" | cut -f1)
Depends: duelark (= $version)
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: ${buildids[*]}
Description: debug symbols for duelark
CONTROL
find "$dbg" -type d -exec chmod 0755 {} +
dbgdeb=$build/duelark-dbgsym_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$dbg" "$dbgdeb" >/dev/null

# lintian as an unprivileged user (it unpacks what it checks): from a copy it may read.
check=$tree/lintian
mkdir -m 0755 "$check"
cp "$deb" "$dbgdeb" "$check/"
chmod 0755 "$tree"
chmod 0644 "$check"/*.deb
if [ "$(id -u)" -eq 0 ]; then
  runuser -u nobody -- env HOME="$check" lintian --fail-on error,warning --info "$check"/*.deb
else
  lintian --fail-on error,warning --info "$check"/*.deb
fi
echo "package.sh: $deb"
echo "package.sh: $dbgdeb"
