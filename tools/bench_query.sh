#!/usr/bin/env bash
# Generates a library file of 100,000 due loans of 20,000 readers, then
#  1. times the whole `duelark query` process against the sqlite3 shell running the same SELECT into /dev/null,
#     alternating, with the peak RSS of both (/usr/bin/time), medians of the runs;
#  2. runs bench_query, the in-process figures (the window's search, the headless query, query then merge).
# Usage: tools/bench_query.sh [build-dir] [runs]      (the build dir is configured as a Release tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
runs=${2:-9}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDUELARK_TESTS=OFF >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/library.db
/usr/bin/python3 "$root/tools/make_library_db.py" "$db" --loans 100000 --readers 20000 --mix due --seed 7
cmake --build "$build" --target bench_query duelark >/dev/null
duelark=$build/duelark

# A configuration directory whose library is the file (keys scrambled as the program stores them).
cfg=$work/config
mkdir -p "$cfg"
set_key() { "$duelark" --config-dir "$cfg" config set "$@"; }
set_key sybase Driver sqlite
set_key sybase DataSource "$db"
for key in Database UserID Password; do set_key sybase "$key" ""; done
set_key Main QueryType 1
set_key Main PreDates 3
set_key Main SufDates 3
sql=$("$build/bench/bench_query" --sql)

# Wall time in ms, peak RSS in KB and CPU time (user + system) in ms of one command, its output discarded (the query's counts go to stderr).
measure() {
    local start end
    start=$EPOCHREALTIME
    /usr/bin/time -f "%M %U %S" -o "$work/rss" "$@" >/dev/null 2>"$work/stderr"
    end=$EPOCHREALTIME
    echo "$(((${end/./} - ${start/./}) / 1000)) $(awk '{printf "%d %d", $1, ($2 + $3) * 1000}' "$work/rss")"
}
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

"$duelark" --config-dir "$cfg" query 2>&1 >/dev/null | tail -1
: >"$work/shell"
: >"$work/ours"
for ((i = 0; i < runs; i++)); do
    measure sqlite3 "$db" "$sql" >>"$work/shell"
    measure "$duelark" --config-dir "$cfg" query >>"$work/ours"
done
shell_ms=$(cut -d' ' -f1 "$work/shell" | median)
shell_kb=$(cut -d' ' -f2 "$work/shell" | median)
ours_ms=$(cut -d' ' -f1 "$work/ours" | median)
ours_kb=$(cut -d' ' -f2 "$work/ours" | sort -n | tail -1)
shell_cpu=$(cut -d' ' -f3 "$work/shell" | median)
ours_cpu=$(cut -d' ' -f3 "$work/ours" | median)
awk -v runs="$runs" -v sm="$shell_ms" -v sk="$shell_kb" -v om="$ours_ms" -v ok="$ours_kb" -v sc="$shell_cpu" \
    -v oc="$ours_cpu" 'BEGIN {
    printf "whole process, median of %d runs, alternating:\n", runs
    printf "  sqlite3 library.db \"<SELECT>\" > /dev/null : %6d ms  peak RSS %5.1f MB\n", sm, sk / 1024
    printf "  duelark query > /dev/null                  : %6d ms  peak RSS %5.1f MB (largest run; target <= 25 MB)\n", om, ok / 1024
    printf "  ratio                                      : %6.2f     (target <= 1.0)\n", om / sm
    printf "  CPU time (user + system), medians          : %6d ms sqlite3, %d ms duelark, ratio %.2f\n", sc, oc, oc / sc
}'
echo
"$build/bench/bench_query" "$db" "$runs"
