#!/usr/bin/env bash
# Runs one fuzz target for a bounded time.
# Usage: run_fuzz.sh TARGET CORPUS_DIR SECONDS
# New inputs go to a temporary folder, removed however the run ends; on a
# finding the crashing inputs are first kept in fuzz-findings/<target>/ under
# the current folder (CTest runs the test in the build tree).
set -u
target=$1 corpus=$2 seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/sorv-fuzz.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$work/new"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/new" "$corpus"
rc=$?
if [ $rc -ne 0 ]; then
  kept="$PWD/fuzz-findings/$(basename "$target")"
  mkdir -p "$kept"
  find "$work" -maxdepth 1 -type f -exec cp {} "$kept/" \;
  echo "fuzzing failed (status $rc); crashing inputs kept in $kept" >&2
fi
exit $rc
