#!/usr/bin/env bash
# Tuning benchmark: what each optimizer finds on the tuning samples, measured.
# For each of the PSO, GA and DE samples (build-bench/samples/configs/
# tune_<opt>.cfg: the 1080p clip decoded, scaled and inferred) it runs the
# tuning, writes the best parameters it reports into the configuration (the
# tuned keys set, the train_ lines and optimizer_cfg dropped) and runs that
# fixed pipeline three times against the sample's starting values (the same
# configuration without the train_ lines), alternating, on two cores. A run
# is five passes of the clip; its figure is the median pass, because on two
# cores a pass's frame rate depends on where the scheduler puts the stages'
# threads (the same pipeline gives two clusters of pass rates some 25 %
# apart).
# Target: every tuned run at least 10 % faster than the starting run beside it.
#
# Other programs disturb a measurement, also from other cores (they share
# the caches and the memory): a run during which the two cores spent more
# than 5 % of their time on other work (or were taken by the hypervisor), or
# the other cores were busy with more than half a core's work, is repeated,
# up to five times, after a pause; a run still disturbed is marked "*".
#
# Usage: bench/tuning/tuning_bench.sh [optimizer...]   (default: pso ga de)
# Environment: SORV_BENCH_CORES (default 0,1), SORV_BENCH_NO_BUILD=1 to use
# build-bench/ as it is. Writes its files to build-bench/tuning-bench/.
set -euo pipefail
# Whatever step fails, the benchmark says which before it exits.
trap 'echo "tuning_bench: failed (status $?) at line $LINENO: $BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-bench

usage() {
  cat <<'TEXT'
Usage: bench/tuning/tuning_bench.sh [optimizer...]
         builds the benchmark tree build-bench/ (Release; tools/build-bench.sh),
         then runs each tuning sample named (pso, ga, de; default all three) and
         measures the parameters it finds against the sample's starting values,
         three runs each on two cores; the figures go to
         build-bench/tuning-bench/results.txt
       bench/tuning/tuning_bench.sh -h | --help
         prints this text and runs nothing
Environment: SORV_BENCH_CORES (the two cores, default 0,1),
             SORV_BENCH_NO_BUILD=1 (use build-bench/ as it is).
A word that names no optimizer is refused before anything is built.
TEXT
}

script=tuning_bench
. "$root/tools/script-words.sh"
answer_help "$@"
for word in "$@"; do
  case "$word" in
    pso | ga | de) ;;
    *) refuse "\"$word\" names no optimizer (pso, ga or de)" ;;
  esac
done
if [ "${SORV_BENCH_NO_BUILD:-0}" != 1 ]; then
  mkdir -p "$build"
  # The build's output is kept in a file; on failure its end is shown.
  if ! bash "$root/tools/build-bench.sh" >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log" >&2
    echo "tuning_bench: the benchmark build failed; its whole output is in $build/build.log" >&2
    exit 1
  fi
fi
# Each run is measured by GNU time (Debian package "time", which
# tools/install-deps.sh installs; the build above runs it).
if [ ! -x /usr/bin/time ]; then
  echo "tuning_bench: /usr/bin/time is missing: install the Debian package \"time\" (tools/install-deps.sh does)" >&2
  exit 1
fi
if [ ! -x "$build/bin/sorv_launcher" ]; then
  echo "tuning_bench: $build/bin/sorv_launcher is missing; build the benchmarks (tools/build-bench.sh)" >&2
  exit 1
fi
SORV_FIXTURES_1080P=1 bash "$root/tools/fixtures/gen_clip_1080p.sh" "$build/fixtures"
launcher=$build/bin/sorv_launcher
cores=${SORV_BENCH_CORES:-0,1}
optimizers=${*:-pso ga de}
work=$build/tuning-bench
mkdir -p "$work"
cd "$work"

# The CPU time (clock ticks) spent busy, steal included: "<bench cores> <all>".
busyTicks() {
  awk -v list=",$cores," '
    /^cpu[0-9]+ / {
      busy = $2 + $3 + $4 + $7 + $8 + $9; all += busy
      if (index(list, "," substr($1, 4) ",")) b += busy
    }
    END { print b + 0, all + 0 }' /proc/stat
}

ncores=$(echo "$cores" | tr ',' '\n' | wc -l)
hz=$(getconf CLK_TCK)

# One run of `config` on the bench cores; sets fps, others (the share of
# the bench cores' time that went to other work, in percent) and elsewhere
# (the other work on the whole machine, in cores).
runOnce() {
  local config=$1 log=$2 before beforeAll after afterAll
  read -r before beforeAll < <(busyTicks)
  /usr/bin/time -f "%e %U %S" -o time.txt env GLOG_v=16 GLOG_logtostderr=1 \
    taskset -c "$cores" "$launcher" -f "$config" >"$log" 2>&1
  read -r after afterAll < <(busyTicks)
  read -r wall user sys <time.txt
  # The median of the passes' frame rates (a tuning run has no median: its
  # lines are those of the candidates).
  fps=$(sed -n 's/.*Iter\[[0-9]*\] fps=\([0-9.]*\).*/\1/p' "$log" | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  others=$(awk -v b="$before" -v a="$after" -v u="$user" -v s="$sys" -v w="$wall" -v hz="$hz" -v n="$ncores" \
    'BEGIN { o = (a - b) - (u + s) * hz; if (o < 0) o = 0; printf "%.1f", 100 * o / (w * hz * n) }')
  elsewhere=$(awk -v b="$beforeAll" -v a="$afterAll" -v u="$user" -v s="$sys" -v w="$wall" -v hz="$hz" \
    'BEGIN { o = (a - b) - (u + s) * hz; if (o < 0) o = 0; printf "%.2f", o / (w * hz) }')
}

# A run that other work did not disturb; its fps.
measure() {
  local config=$1 log=$2 try
  for try in 1 2 3 4 5; do
    runOnce "$config" "$log"
    if [ -z "$fps" ]; then
      echo "tuning_bench: $config failed, see $work/$log" >&2
      exit 1
    fi
    if awk -v o="$others" -v e="$elsewhere" 'BEGIN { exit !(o <= 5.0 && e <= 0.5) }'; then
      echo "$fps"
      return
    fi
    echo "tuning_bench: $config: other work took ${others}% of the bench cores and $elsewhere cores" \
      "elsewhere, measured again" >&2
    sleep 30
  done
  echo "tuning_bench: the machine stayed busy with other work; the last run is kept, marked *" >&2
  echo "$fps*"
}

# Writes `config` with the parameters of `best` (lines NAME=VALUE, NAME as
# Section-key-line[-count]) set on the lines they tune, without the train_
# lines and optimizer_cfg, and with five passes ([System] iter_num=5).
fixed() {
  awk -v best="$3" '
    BEGIN {
      while (best != "" && (getline l < best) > 0) {
        eq = index(l, "="); split(substr(l, 1, eq - 1), f, "-")
        key[f[3]] = f[2]; value[f[3]] = substr(l, eq + 1)
      }
    }
    { lines[NR] = $0 }
    END {
      for (at in key) {
        for (i = at - 1; i >= 1; --i) {
          if (index(lines[i], key[at] "=") == 1) { lines[i] = key[at] "=" value[at]; break }
        }
      }
      for (i = 1; i <= NR; ++i) {
        if (lines[i] ~ /^train_/ || lines[i] ~ /^optimizer_cfg=/ || lines[i] ~ /^iter_num=/) continue
        print lines[i]
        if (lines[i] ~ /^\[System\]/) print "iter_num=5"
      }
    }' "$1" >"$2"
}

results=$work/results.txt
{
  echo "Tuning benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), cores $cores, $(nproc) CPUs"
  echo "a pass: the first 60 frames of the 1080p clip; a run: the median of 5 passes"
} >"$results"
for opt in $optimizers; do
  sample=$build/samples/configs/tune_$opt.cfg
  echo "tuning_bench: tuning with $sample" >&2
  runOnce "$sample" "tune_$opt.log"
  sed -n 's/.*Best Param\[\(.*\)\] = \(.*\)$/\1=\2/p' "tune_$opt.log" >"best_$opt.txt"
  target=$(sed -n 's/.*Best Target: \([0-9.]*\).*/\1/p' "tune_$opt.log")
  passes=$(grep -c "Iter\[[0-9]*\] fps=" "tune_$opt.log" || true)
  if [ ! -s "best_$opt.txt" ]; then
    echo "tuning_bench: the $opt tuning reported no best parameters, see $work/tune_$opt.log" >&2
    exit 1
  fi
  fixed "$sample" "start_$opt.cfg" ""
  fixed "$sample" "tuned_$opt.cfg" "best_$opt.txt"
  starts="" tuned="" gains="" met=yes
  for k in 1 2 3; do
    s=$(measure "start_$opt.cfg" "start_${opt}_$k.log")
    t=$(measure "tuned_$opt.cfg" "tuned_${opt}_$k.log")
    [ -n "$s" ] && [ -n "$t" ] || exit 1
    starts="$starts $s" tuned="$tuned $t"
    gain=$(awk -v s="${s%\*}" -v t="${t%\*}" 'BEGIN { printf "%+.1f%%", 100 * (t / s - 1) }')
    gains="$gains $gain"
    awk -v s="${s%\*}" -v t="${t%\*}" 'BEGIN { exit !(t >= 1.10 * s) }' || met=no
  done
  {
    echo
    echo "$opt: $passes passes, best pass $target fps; best parameters: $(tr '\n' ' ' <"best_$opt.txt")"
    echo "  starting values fps:$starts"
    echo "  tuned values fps:   $tuned"
    echo "  tuned vs starting: $gains  (target +10% in every run: $met)"
  } >>"$results"
done
cat "$results"
