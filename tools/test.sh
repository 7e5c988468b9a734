#!/usr/bin/env bash
# Sets up the machine for the tests, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are
# errors), runs the whole suite, and last checks the sources' format.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-asan}
SETUP_FOR=tests SANITIZE=ON WERROR=ON "$root/tools/setup.sh" "$build" Debug

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" "$@"
"$root/tools/format.sh" --check
