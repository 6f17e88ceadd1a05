#!/usr/bin/env bash
# Builds the system and runs the main job: sorv_launcher on the sample
# pipeline (the generated clip decoded, scaled, run through the generated
# detection model and a Python-hooked generic stage), printing the
# statistics report. Extra arguments go to the launcher. It also builds
# config_check, which checks a configuration file without running it.
# Usage: tools/run-main.sh [launcher options...]   (-h: the usage)
# Environment: SORV_BUILD (a build folder that is there, default build-main),
#              SORV_CONFIG (pipeline file, default the sample pipeline).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${SORV_BUILD:-$root/build-main}

usage() {
  cat <<'TEXT'
Usage: tools/run-main.sh [launcher option...]
         installs the Debian packages the build needs (the first time), builds
         sorv_launcher, config_check and the test fixtures in build-main/
         (Release), then runs the sample pipeline (or the file SORV_CONFIG
         names) in build-main/main-run with the statistics report on standard
         error: sorv_launcher -f <file> [launcher option...]
         (build-main/bin/sorv_launcher -h lists the launcher's options)
       tools/run-main.sh -h | --help
         prints this text and runs nothing
Environment: SORV_BUILD (a build folder that is there, default build-main,
             which is made when missing),
             SORV_CONFIG (pipeline file, default the sample pipeline).
A word that is no launcher option, or an option without the words it takes,
is refused before anything is built, and so is a SORV_CONFIG that names no
readable file (the samples of <build>/samples/configs, which the build
makes, may be named before the first build) or a SORV_BUILD that names no
folder. Exit status: the launcher's (0 when
every pass ran).
TEXT
}

script=run-main
. "$root/tools/script-words.sh"
# The launcher answers a help or version word with its usage whatever else
# is given (include/CommandLineHelp.h); here such a word asks for this usage.
for word in "$@"; do
  case "$word" in
    -h | --h | -help | --help | -help[a-z]* | --help[a-z]* | -version | --version | -\? | --\?)
      usage
      exit 0
      ;;
  esac
done

# The launcher's options and the words each takes, from its option table:
# a misspelt option is refused here, before the build, as the launcher would
# refuse it after.
declare -A takes=([-f]=1) needs=([-f]=1)
while read -r name count need; do
  takes[$name]=$count
  needs[$name]=$need
done < <(sed -n 's/^ *{"\(-[A-Za-z_]*\)", \([0-9]\+\), \([0-9]\+\),.*/\1 \2 \3/p' "$root/pipeline/config/CmdOptions.cpp")
words=("$@")
i=0
while [ $i -lt ${#words[@]} ]; do
  word=${words[$i]}
  if [ -z "${takes[$word]+set}" ]; then
    refuse "the launcher has no option \"$word\" (its options: build-main/bin/sorv_launcher -h)"
  fi
  if [ $((i + ${needs[$word]})) -ge ${#words[@]} ]; then
    refuse "the launcher's option $word needs ${needs[$word]} word(s) after it"
  fi
  i=$((i + 1 + ${takes[$word]}))
done

# The settings name what the run needs: checked before anything is built.
if [ -n "${SORV_BUILD:-}" ] && [ ! -e "$build" ]; then
  refuse "SORV_BUILD names no folder: $build (make it first, or leave SORV_BUILD unset for build-main)"
fi
if [ -e "$build" ] && [ ! -d "$build" ]; then
  refuse "SORV_BUILD names $build, which is no folder (give a build folder, or leave SORV_BUILD unset)"
fi
if [ -n "${SORV_CONFIG:-}" ]; then
  # The sample configurations are made by the build's configure step
  # (samples/configs/CMakeLists.txt): one of them may be named before the
  # first build.
  sample=$(realpath -m -- "$build/samples/configs")/
  given=$(realpath -m -- "$SORV_CONFIG")
  case "${given#"$sample"}" in
    pipeline.cfg | encode.cfg | image.cfg | tune_pso.cfg | tune_ga.cfg | tune_de.cfg) made_by_build=1 ;;
    *) made_by_build=0 ;;
  esac
  if [ -d "$SORV_CONFIG" ]; then
    refuse "SORV_CONFIG names a folder, not a pipeline file: $SORV_CONFIG"
  elif [ -e "$SORV_CONFIG" ] && [ ! -r "$SORV_CONFIG" ]; then
    refuse "SORV_CONFIG names a file that cannot be read: $SORV_CONFIG"
  elif [ ! -e "$SORV_CONFIG" ] && [ "$made_by_build" = 0 ]; then
    refuse "SORV_CONFIG names no file: $SORV_CONFIG (the sample pipelines are in $build/samples/configs)"
  fi
fi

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
