#!/usr/bin/env bash
# Sets up the machine for the tests, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings are
# errors), runs the whole suite, and last checks the sources' format.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-asan}

# Each stage's wall time and the CPU time of all it ran (user + system), as it ends and together at the end.
summary=()
# (A stage runs in an || list, where set -e does not hold: a stage of several commands chains them with &&.)
stage() {
  local name=$1 TIMEFORMAT status=0
  shift
  TIMEFORMAT="$name: %0R s wall, %0U s user + %0S s system"
  { time "$@" 2>&3 || status=$?; } 3>&2 2>"$timing"
  summary+=("$(cat "$timing")$([ $status -eq 0 ] || echo ", failed ($status)")")
  echo "[test.sh] ${summary[-1]}" >&2
  return $status
}
timing=$(mktemp)
trap 'rm -f "$timing"; [ ${#summary[@]} -eq 0 ] || printf "[test.sh] %s\n" "${summary[@]}" >&2' EXIT

stage "packages" env SETUP_FOR=tests SETUP_BUILD=OFF "$root/tools/setup.sh" "$build" Debug
# The benchmarks are never run here: not built either.
stage "sanitizer build" env SETUP_FOR=tests SANITIZE=ON WERROR=ON BENCH=OFF "$root/tools/setup.sh" "$build" Debug

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tests mostly wait (for servers, replies, time limits) rather than compute: three at a time per core keeps the
# cores busy, each test as quick as alone (TEST_JOBS sets another number).
stage "sanitizer tests" ctest --test-dir "$build" --output-on-failure -j "${TEST_JOBS:-$(($(nproc) * 3))}" "$@"

# The program's sources as the Debian package compiles them (dpkg-buildflags, warnings as errors): warnings that
# only those flags bring out fail here, not first in tools/package.sh. Through ccache: seconds when unchanged.
stage "Debian build flags" "$root/tools/buildflags_check.sh" "$build"

# ThreadSanitizer: a third tree that builds and runs only the tests labelled "threaded" (the window's workers and
# the job's thread). Qt and the database drivers are not built with it: tests/tsan.supp names what is theirs.
if [ "${TSAN:-ON}" != OFF ]; then
  tsan=${TSAN_BUILD_DIR:-$root/build-tsan}
  tsan_build() {
    cmake -S "$root" -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDUELARK_TSAN=ON -DDUELARK_WERROR=ON \
      -DDUELARK_BENCH=OFF &&
      cmake --build "$tsan" --target duelark_threaded_tests
  }
  stage "ThreadSanitizer build" tsan_build
  # Its shadow memory wants the fixed address layout on kernels with wide mmap randomisation.
  export TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$root/tests/tsan.supp:die_after_fork=0:second_deadlock_stack=1:halt_on_error=0}
  stage "ThreadSanitizer tests" setarch "$(uname -m)" -R ctest --test-dir "$tsan" -L threaded --output-on-failure -j "$(nproc)"
fi

# Last, so that a format slip never hides a failing test.
stage "format check" "$root/tools/format.sh" --check
