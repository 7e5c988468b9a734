#!/usr/bin/env bash
# Builds the Debian package from a Release tree with Debian's hardening flags, checks what it installs, and runs
# lintian on it: fails on any lintian error or warning, a unit that systemd-analyze does not accept, or a service
# whose exposure score is above 3.0.
#   tools/package.sh [BUILD_DIR]        (default: build-release; the .deb is left there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}

SETUP_BUILD=OFF "$root/tools/setup.sh"
# dpkg-shlibdeps (dpkg-dev) computes the dependencies; lintian and systemd-analyze check the result.
extra=(dpkg-dev lintian systemd)
missing=()
for p in "${extra[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUELARK_TESTS=OFF -DDUELARK_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" "${launcher[@]}"
cmake --build "$build"
rm -f "$build"/duelark_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/duelark_*.deb)

# What the package installs, from the package itself.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
unitdir=$(dpkg-deb -c "$deb" | sed -n 's|.* \./\(.*systemd/system\)/duelark\.service$|\1|p')
for f in usr/bin/duelark usr/share/man/man1/duelark.1.gz usr/share/bash-completion/completions/duelark \
  usr/lib/sysusers.d/duelark.conf usr/lib/tmpfiles.d/duelark.conf usr/share/doc/duelark/copyright \
  usr/share/doc/duelark/changelog.Debian.gz usr/share/duelark/MailContent.xml \
  "$unitdir/duelark.service" "$unitdir/duelark.timer"; do
  [ -f "$tree/$f" ] || { echo "package.sh: the package lacks /$f" >&2; exit 1; }
done
man --warnings -E UTF-8 -l "$tree/usr/share/man/man1/duelark.1.gz" 2>&1 >/dev/null | (! grep .) ||
  { echo "package.sh: the manual page has formatting warnings" >&2; exit 1; }
systemd-analyze security --offline=yes --threshold=30 "$tree/$unitdir/duelark.service" | tail -n 1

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

lintian --fail-on error,warning --info "$deb"
echo "package.sh: $deb"
