#!/usr/bin/env bash
# Generates a library file of 100,000 due loans of 20,000 readers and runs the query benchmark on it.
# Usage: tools/bench_query.sh [build-dir] [runs]      (the build dir is configured as a Release tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-5}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUELARK_TESTS=OFF >/dev/null
db=$(mktemp --suffix=.db)
trap 'rm -f "$db"' EXIT
/usr/bin/python3 "$root/tools/make_library_db.py" "$db" --loans 100000 --readers 20000 --mix due --seed 7
cmake --build "$build" --target bench_query >/dev/null
"$build/bench/bench_query" "$db" "$runs"
