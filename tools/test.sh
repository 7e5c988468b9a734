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

# The program's sources as the Debian package compiles them (dpkg-buildflags, warnings as errors): warnings that
# only those flags bring out fail here, not first in tools/package.sh. Through ccache: seconds when unchanged.
"$root/tools/buildflags_check.sh" "$build"

# ThreadSanitizer: a third tree that builds and runs only the tests labelled "threaded" (the window's workers and
# the job's thread). Qt and the database drivers are not built with it: tests/tsan.supp names what is theirs.
if [ "${TSAN:-ON}" != OFF ]; then
  tsan=${TSAN_BUILD_DIR:-$root/build-tsan}
  cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUELARK_TSAN=ON -DDUELARK_WERROR=ON -DDUELARK_BENCH=OFF
  cmake --build "$tsan" --target duelark_threaded_tests
  # Its shadow memory wants the fixed address layout on kernels with wide mmap randomisation.
  TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:die_after_fork=0:second_deadlock_stack=1:halt_on_error=0} \
    setarch "$(uname -m)" -R ctest --test-dir "$tsan" -L threaded --output-on-failure -j "$(nproc)"
fi

# Last, so that a format slip never hides a failing test.
"$root/tools/format.sh" --check
