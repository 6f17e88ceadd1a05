#!/usr/bin/env bash
# Runs one fuzz target for a bounded time.
# Usage: run_fuzz.sh TARGET CORPUS_DIR SECONDS
# New inputs go to a temporary folder, removed afterwards; on a finding the
# folder (with the crashing input) is kept and named.
set -u
target=$1 corpus=$2 seconds=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/sorv-fuzz.XXXXXX")
mkdir -p "$work/new"
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -print_final_stats=1 -artifact_prefix="$work/" "$work/new" "$corpus"
rc=$?
if [ $rc -eq 0 ]; then
  rm -rf "$work"
else
  echo "fuzzing failed (status $rc); inputs kept in $work" >&2
fi
exit $rc
