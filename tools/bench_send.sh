#!/usr/bin/env bash
# Builds a release tree and runs the reminder-run throughput benchmark against smtp-sink (postfix package), then
# connection reuse against the tests' SMTP server with late replies (python3-aiosmtpd).
# Usage: tools/bench_send.sh [--rounds N] [--count N] [--part all|sink|delayed|ledger] [--delayed-count N] [--delay-ms N]
#                            [--run-reuse true|false]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUELARK_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_send >/dev/null
exec taskset -c 0 "$build/bench/bench_send" "$@"
