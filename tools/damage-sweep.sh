#!/usr/bin/env bash
# Builds the damage sweep in a Release tree (build-rel/ unless given) and
# runs it: damaged intra-refresh, open-GOP and IDR streams of H.264, HEVC
# and MPEG-2 in Matroska, transport and elementary streams (also with wrong
# time stamps, and with packets lost while the decoder recovers), on 1, 2, 4, 8
# and 16 decoder threads, over one pass and two, every picture handed on
# compared by MD5 with ffmpeg's decode of the intact file. Minutes.
# Usage: tools/damage-sweep.sh [build-dir [tries [name]]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
Usage: tools/damage-sweep.sh [build-dir [tries [name]]]
         configures build-dir (default build-rel: Release, with tests) when
         it has no build yet, builds the sweep program there and runs it:
         `tries` decodes on each thread count from 2 (default 3), only the
         streams whose file name holds `name` (default all); prints one line
         a case, and the pictures of every run that hands on a wrong picture,
         one twice or out of order, or other pictures than one thread
       tools/damage-sweep.sh -h | --help
         prints this text and runs nothing
Exit status 0 when every case passed.
TEXT
}

script=damage-sweep
. "$root/tools/script-words.sh"
answer_help "$@"
case "${1:-}" in
  -*) refuse "unknown option $1 (a build folder may not begin with -)" ;;
esac
[ $# -le 3 ] || refuse "three words at most, not: $*"
build=${1:-$root/build-rel}
tries=${2:-3}
case "$tries" in
  ''|*[!0-9]*|0) refuse "tries must be a whole number from 1, not: $tries" ;;
esac
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORV_BUILD_TESTS=ON
cmake --build "$build" -j "$(nproc)" --target damage_sweep
exec "$build/bin/damage_sweep" "$tries" "${3:-}"
