#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need, then builds.
# Safe to run again: apt-get skips what is installed, CMake rebuilds only what changed.
#   tools/setup.sh [BUILD_DIR] [BUILD_TYPE]     (defaults: build, Debug; SANITIZE=ON|OFF; SETUP_BUILD=OFF installs only)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
type=${2:-Debug}
sanitize=${SANITIZE:-OFF}

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6sql6-odbc
  unixodbc unixodbc-dev tdsodbc odbcinst
  libcurl4-openssl-dev libgmime-3.0-dev
  sqlite3 libsqlite3-dev python3 python3-aiosmtpd postfix time openssl ca-certificates
  libqt6svg6 fonts-noto-cjk xvfb xauth
  spamassassin w3m
  acl
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  # postfix is only here for its smtp-sink/smtp-source tools: no mail daemon gets configured
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "${SETUP_BUILD:-ON}" = OFF ] && exit 0
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DDUELARK_SANITIZE="$sanitize"
cmake --build "$build"
