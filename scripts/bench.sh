#!/usr/bin/env bash
# Builds a release tree and runs every benchmark, then prints one table: each figure beside
# the baseline measured in the same run (the counters of each row). Raw results stay in
# build/bench/results/. A benchmark name filter may be given: bench.sh [REGEX]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

filter=${1:-.}
build=build/bench
# Some benchmarks drive the worker against the test doubles, so the tests are built too.
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)" >/dev/null

results="$build/results"
rm -rf "$results" && mkdir -p "$results"
for part in loop exchange background segmentation effects tone gst camera; do
  binary=$(find "$build" -type f -name "${part}_bench" -perm -u+x | head -n 1)
  [ -n "$binary" ] || continue
  echo "bench: $part" >&2
  "$binary" --benchmark_filter="$filter" --benchmark_out="$results/$part.json" \
    --benchmark_out_format=json >"$results/$part.txt" 2>&1
  # The same on Debian 12's XNNPACK right after, for the table to put beside it.
  other=$(find "$build" -type f -name "${part}_xnnpack2022_bench" -perm -u+x | head -n 1)
  if [ -n "$other" ]; then
    echo "bench: $part on Debian 12's XNNPACK" >&2
    "$other" --benchmark_filter="$filter" --benchmark_out="$results/${part}_xnnpack2022.json" \
      --benchmark_out_format=json >"$results/${part}_xnnpack2022.txt" 2>&1
  fi
done

python3 scripts/bench_table.py "$results"/*.json
