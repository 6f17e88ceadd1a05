#!/usr/bin/env bash
# Builds the benchmarks in a Release tree without sanitizers and runs them.
# What each program measures and what its figures mean: the README's
# Benchmarks section.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
repeat=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true)

usage() {
  cat <<'TEXT'
Usage: tools/run-bench.sh [benchmark-name-regex]
         builds build-bench/ (Release, no sanitizers) and runs every
         benchmark program; the regex (one word: several names are joined
         with |, as 'BM_Routine|BM_Update') selects the benchmarks of the
         Google-benchmark programs (--benchmark_filter), default all
       tools/run-bench.sh --program <name> [argument...]
         one program of build-bench/bin (bench_pipeline, or pipeline for
         short) with the arguments given; without any, with the flags the
         whole run gives every program (the Google-benchmark repetitions,
         which the other programs ignore):
         tools/run-bench.sh --program bench_pipeline --rounds 5
       tools/run-bench.sh -h | --help
         prints this text and runs nothing (a help word anywhere, also
         among a program's arguments: build-bench/bin/<program> --help
         gives a built program's own)
The tuning benchmark has a script of its own: bench/tuning/tuning_bench.sh.
What each program measures and what its figures mean: README.md, Benchmarks.
TEXT
}

script=run-bench
. "$root/tools/script-words.sh"
answer_help "$@"
case "${1:-}" in
  --program) ;;
  -*) refuse "unknown option $1 (a benchmark name regex may not begin with -)" ;;
esac

program=""
if [ "${1:-}" = "--program" ]; then
  if [ $# -lt 2 ] || [ -z "$2" ]; then
    refuse "--program needs the name of a benchmark program (e.g. bench_pipeline)"
  fi
  program=$2
  shift 2
elif [ $# -gt 1 ]; then
  refuse "one benchmark name regex at most, not: $* (join names with |, as 'BM_Routine|BM_Update')"
fi

if ! bash "$root/tools/build-bench.sh"; then
  echo "run-bench: the benchmark build failed (its errors are above)" >&2
  exit 1
fi

if [ -n "$program" ]; then
  # Only the benchmark programs (bench_*), named with or without "bench_".
  path=$build/bin/bench_${program#bench_}
  if [[ "$program" == */* ]] || [ ! -x "$path" ]; then
    echo "run-bench: there is no benchmark program \"$program\"; the programs are:" \
      $(cd "$build/bin" && ls -1 bench_* 2>/dev/null | tr '\n' ' ') >&2
    exit 2
  fi
  args=("$@")
  [ ${#args[@]} -ne 0 ] || args=("${repeat[@]}")
  echo "== $(basename "$path")"
  status=0
  "$path" "${args[@]}" || status=$?
  if [ $status -ne 0 ]; then
    echo "run-bench: $(basename "$path") failed (status $status; its output is above)" >&2
    exit 1
  fi
  exit 0
fi

filter=${1:-.}
failed=()
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  name=$(basename "$b")
  echo "== $name"
  status=0
  "$b" --benchmark_filter="$filter" "${repeat[@]}" || status=$?
  if [ $status -ne 0 ]; then
    echo "run-bench: $name failed (status $status; its output is above)" >&2
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "run-bench: failed: ${failed[*]}" >&2
  exit 1
fi
