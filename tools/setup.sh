#!/usr/bin/env bash
# Installs the Debian packages that the build and what it is for need, then builds.
# Safe to run again: apt-get skips what is installed, CMake rebuilds only what changed.
#   tools/setup.sh [BUILD_DIR] [BUILD_TYPE]     (defaults: build, Debug)
#   SETUP_FOR=tests|demo|all (default all: tests, demo, benchmarks and tools), SANITIZE=ON|OFF, WERROR=ON|OFF,
#   SETUP_BUILD=OFF installs only, BENCH=OFF builds no benchmarks
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
type=${2:-Debug}
sanitize=${SANITIZE:-OFF}
werror=${WERROR:-OFF}
for=${SETUP_FOR:-all}

# Compiling and linking.
build_packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools unixodbc-dev libcurl4-openssl-dev libgmime-3.0-dev libsqlite3-dev
)
# The suite (tools/test.sh): the database drivers, the SMTP and TDS test servers (Python), the relay tests
# (Postfix, with Dovecot for its logins), certificates for the TLS tests (faketime dates one back), what the
# windows draw with (SVG icons, a CJK font, Qt's Chinese texts), access control lists for `config set`, and the
# format check; a real X display with a window manager (keyboard and activation tests) and an emoji font for names.
test_packages=(
  libqt6sql6-sqlite libqt6sql6-odbc unixodbc tdsodbc odbcinst
  python3 python3-aiosmtpd python3-tds postfix dovecot-core openssl ca-certificates faketime
  libqt6svg6 fonts-noto-cjk qt6-translations-l10n
  acl clang-format
  xvfb openbox xdotool x11-utils fonts-noto-color-emoji
)
# tools/demo.sh: the SQLite driver and the Python mail sink.
demo_packages=(libqt6sql6-sqlite python3 python3-aiosmtpd)
# Benchmarks and tools: the sqlite3 shell and /usr/bin/time (bench_query), smtp-sink and smtp-source
# (bench_send), what tools/mail_score.sh reads mail with, an X server for a look at the windows.
tool_packages=(sqlite3 time postfix spamassassin w3m xvfb xauth)

case $for in
  tests) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  demo) packages=("${build_packages[@]}" "${demo_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}" "${demo_packages[@]}" "${tool_packages[@]}") ;;
  *) echo "setup.sh: SETUP_FOR is tests, demo or all, not \"$for\"" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  # postfix is only here for its own programs (relay tests, smtp-sink, smtp-source): no mail daemon gets configured
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

[ "${SETUP_BUILD:-ON}" = OFF ] && exit 0
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DDUELARK_SANITIZE="$sanitize" \
  -DDUELARK_WERROR="$werror" -DDUELARK_BENCH="${BENCH:-ON}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build "$build"
