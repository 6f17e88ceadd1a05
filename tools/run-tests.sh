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

bash "$root/tools/install-deps.sh"

jobs=$(nproc)
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORV_SANITIZE=ON -DSORV_BUILD_TESTS=ON
cmake --build "$build" -j "$jobs"

# Every sanitizer report fails the test (-fno-sanitize-recover=all). The
# device-metrics framework is compiled into libsorv_rm and into each plug-in
# under the same names by design, so only ASan's ODR check is disabled.
export ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900)

# The thread-heavy suites (connector, task manager, generic stage) run once
# more under ThreadSanitizer; only they are built in that tree.
tsan=${build}-tsan
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$tsan" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORV_TSAN=ON -DSORV_BUILD_TESTS=ON
cmake --build "$tsan" -j "$jobs" --target tsan_tests
unset ASAN_OPTIONS LSAN_OPTIONS
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
(cd "$tsan" && ctest --output-on-failure -j "$jobs" --timeout 900)
