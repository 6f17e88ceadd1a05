#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, so the fuzz targets build too) and runs every test through CTest.
# Usage: tools/run-tests.sh [build-dir]   (default: build-asan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
Usage: tools/run-tests.sh [build-dir]
         installs the Debian packages the build needs (the first time), builds
         every program, library and test with AddressSanitizer and
         UndefinedBehaviorSanitizer in build-dir (default build-asan) and runs
         every test through CTest; then builds the thread-heavy suites in
         <build-dir>-tsan with ThreadSanitizer and runs them again
       tools/run-tests.sh -h | --help
         prints this text and runs nothing
Exit status 0 when every test passed.
TEXT
}

script=run-tests
. "$root/tools/script-words.sh"
answer_help "$@"
case "${1:-}" in
  -*) refuse "unknown option $1 (a build folder may not begin with -)" ;;
esac
[ $# -le 1 ] || refuse "one build folder at most, not: $*"
build=${1:-$root/build-asan}

# Each stage says how long it took, so that a run's log shows where its time
# went.
began=$SECONDS
stage_done() {
  echo "run-tests: $1 took $((SECONDS - began)) s"
  began=$SECONDS
}

bash "$root/tools/install-deps.sh"
stage_done "the package check"

jobs=$(nproc)
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORV_SANITIZE=ON -DSORV_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"
stage_done "the sanitizer build"

# The thread-heavy suites (connector, task manager, generic stage) run once
# more under ThreadSanitizer; only they are built in that tree. That tree is
# built while the suites of the first run: at the lowest priority, so that
# it takes only the CPU time the suites leave idle (all it needs where there
# are more CPUs than they keep busy) and slows none of them.
tsan=${build}-tsan
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$tsan" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORV_TSAN=ON -DSORV_BUILD_TESTS=ON
tsan_log=$tsan/tsan-build.log
# In a process group of its own, so that a failed run of the first suites,
# which ends the script, ends the whole build under way with it.
setsid nice -n 19 cmake --build "$tsan" -j "$jobs" --target tsan_tests >"$tsan_log" 2>&1 &
tsan_build=$!
trap 'kill -- -"$tsan_build" 2>/dev/null || true' EXIT

# Every sanitizer report fails the test (-fno-sanitize-recover=all). The
# device-metrics framework is compiled into libsorv_rm and into each plug-in
# under the same names by design, so only ASan's ODR check is disabled.
export ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)
stage_done "the sanitizer suites"

tsan_status=0
wait "$tsan_build" || tsan_status=$?
trap - EXIT
cat "$tsan_log"
[ "$tsan_status" -eq 0 ] || exit "$tsan_status"
stage_done "the rest of the ThreadSanitizer build"
unset ASAN_OPTIONS LSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 900)
stage_done "the ThreadSanitizer suites"
