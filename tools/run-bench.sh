#!/usr/bin/env bash
# Builds the benchmarks in a Release tree without sanitizers and runs them.
# Usage: tools/run-bench.sh [benchmark-name-regex]
# The tuning benchmark has a script of its own: bench/tuning/tuning_bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
bash "$root/tools/build-bench.sh"
filter=${1:-.}
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  "$b" --benchmark_filter="$filter" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
