#!/usr/bin/env bash
# Builds the Release tree of the benchmarks, build-bench/, without
# sanitizers (the benchmark programs, the launcher and the fixtures).
# Usage: tools/build-bench.sh   (prints nothing but the build's output)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
Usage: tools/build-bench.sh
         installs the Debian packages the build needs (the first time) and
         builds build-bench/ (Release, no sanitizers): the benchmark programs,
         the launcher and the fixtures; tools/run-bench.sh runs them
       tools/build-bench.sh -h | --help
         prints this text and runs nothing
TEXT
}

script=build-bench
. "$root/tools/script-words.sh"
answer_help "$@"
[ $# -eq 0 ] || refuse "it takes no argument, not: $*"
build=$root/build-bench
bash "$root/tools/install-deps.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSORV_BUILD_TESTS=OFF -DSORV_BUILD_BENCHMARKS=ON
cmake --build "$build" -j "$(nproc)"
