#!/usr/bin/env bash
# Races pairs of `duelark config set` on different keys of one config.ini and counts the updates lost.
# Usage: tools/bench_config_set.sh path/to/duelark [pairs]
set -euo pipefail
exe=${1:?path to duelark}
pairs=${2:-200}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
lost=0
for ((i = 1; i <= pairs; i++)); do
    "$exe" --config-dir "$dir" config set Main PreDates "$i" &
    a=$!
    "$exe" --config-dir "$dir" config set Main SufDates "$i" &
    b=$!
    wait "$a" "$b"
    pre=$("$exe" --config-dir "$dir" config get Main PreDates 2>/dev/null || true)
    suf=$("$exe" --config-dir "$dir" config get Main SufDates 2>/dev/null || true)
    [[ $pre == "$i" && $suf == "$i" ]] || lost=$((lost + 1))
done
echo "lost updates in $pairs parallel config set pairs: $lost (target 0)"
