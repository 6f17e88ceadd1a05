#!/usr/bin/env bash
# Builds the benchmarks in a Release tree without sanitizers and runs them.
# Usage: tools/run-bench.sh [benchmark-name-regex]
# The tuning benchmark has a script of its own: bench/tuning/tuning_bench.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
if ! bash "$root/tools/build-bench.sh"; then
  echo "run-bench: the benchmark build failed (its errors are above)" >&2
  exit 1
fi
filter=${1:-.}
failed=()
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  if ! "$b" --benchmark_filter="$filter" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true; then
    echo "run-bench: $name failed (status $?; its output is above)" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "run-bench: failed: ${failed[*]}" >&2
  exit 1
fi
