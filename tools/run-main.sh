#!/usr/bin/env bash
# Builds the system and runs the main job: sorv_launcher on the sample
# pipeline (the generated clip decoded, scaled, run through the generated
# detection model and a Python-hooked generic stage), printing the
# statistics report. Extra arguments go to the launcher. It also builds
# config_check, which checks a configuration file without running it.
# Usage: tools/run-main.sh [launcher options...]
# Environment: SORV_BUILD (build folder, default build-main),
#              SORV_CONFIG (pipeline file, default the sample pipeline).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORV_BUILD:-$root/build-main}

bash "$root/tools/install-deps.sh"

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORV_BUILD_TESTS=OFF
cmake --build "$build" --target sorv_launcher config_check fixtures

config=${SORV_CONFIG:-$build/samples/configs/pipeline.cfg}
# The launcher runs in the work folder: a relative path is taken from here.
config=$(realpath -m -- "$config")
# The tuning samples run on the 1080p clip, which is made on demand.
if grep -qs "clip_1080p" "$config"; then
  SORV_FIXTURES_1080P=1 bash "$root/tools/fixtures/gen_clip_1080p.sh" "$build/fixtures"
fi
work=$build/main-run
mkdir -p "$work"
cd "$work"
rm -f sample_detections_*.txt
echo "run-main: sorv_launcher -f $config $*"
# The statistics report is written at glog verbosity 16 to standard error.
GLOG_v=16 GLOG_logtostderr=1 "$build/bin/sorv_launcher" -f "$config" "$@"
# The sample hook writes one file per stream.
for f in sample_detections_*.txt; do
  [ -e "$f" ] || continue
  echo "run-main: the generic stage's hook wrote $(wc -l < "$f") lines to $work/$f"
done
