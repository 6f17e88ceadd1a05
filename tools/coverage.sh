#!/usr/bin/env bash
# Line, function and region coverage of the whole CTest suite with clang's source-based
# coverage, in a build tree of its own (not part of CI; no sanitizers apart
# from the fuzz targets' own).
# Usage: tools/coverage.sh [build-dir] [jobs]   (default: build-coverage, nproc)
# Writes into <build-dir>/coverage/: report.txt (per file), summary.txt (per
# source folder) and suite.profdata, which `llvm-cov-14 show` reads for any file:
#   llvm-cov-14 show -instr-profile=<build-dir>/coverage/suite.profdata \
#     $(cat <build-dir>/coverage/objects.txt) <source file>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
Usage: tools/coverage.sh [build-dir] [jobs]
         builds the whole tree with clang's source-based coverage in build-dir
         (default build-coverage), runs the CTest suite with jobs tests at once
         (default: the number of CPUs) and writes the line, function and region
         coverage into <build-dir>/coverage/ (report.txt, summary.txt)
       tools/coverage.sh -h | --help
         prints this text and runs nothing
Exit status: that of the CTest run (0 when every test passed).
TEXT
}

script=coverage
. "$root/tools/script-words.sh"
answer_help "$@"
case "${1:-}" in
  -*) refuse "unknown option $1 (a build folder may not begin with -)" ;;
esac
if [ $# -gt 2 ] || { [ $# -eq 2 ] && ! [[ "$2" =~ ^[1-9][0-9]*$ ]]; }; then
  refuse "a build folder and a number of jobs (1 or more) at most, not: $*"
fi
build=${1:-$root/build-coverage}
# Absolute: every test program writes its profile there from its own folder.
mkdir -p "$build" && build=$(cd "$build" && pwd)
jobs=${2:-$(nproc)}
flags="-fprofile-instr-generate -fcoverage-mapping"

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSORV_BUILD_TESTS=ON -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate
cmake --build "$build" -j "$jobs"

out=$build/coverage
rm -rf "$out"
mkdir -p "$out/raw"
# A test runs the launcher as the user nobody: its profile goes here too.
chmod 1777 "$out/raw"
# One profile per process and program; every program the tests start (the
# agent, the launcher, the plug-ins they load) writes its own, at its normal
# exit: the agent's tests stop it with SIGINT, as users do.
export LLVM_PROFILE_FILE=$out/raw/%p-%m.profraw
export ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/tools/lsan.supp
status=0
(cd "$build" && ctest -j "$jobs" --timeout 900 --output-on-failure) > "$out/ctest.log" 2>&1 || status=$?
tail -n 5 "$out/ctest.log"

llvm-profdata-14 merge -sparse "$out"/raw/*.profraw -o "$out/suite.profdata"
rm -rf "$out/raw"
# Every instrumented program and library of the build; the first is the main object.
: > "$out/objects.txt"
first=1
while IFS= read -r f; do
  llvm-objdump-14 -h "$f" 2>/dev/null | grep -q __llvm_covmap || continue
  if [ $first = 1 ]; then echo "$f"; first=0; else echo "-object=$f"; fi >> "$out/objects.txt"
done < <(find "$build/bin" -maxdepth 1 -type f \( -perm -u+x -o -name '*.so' \) | sort)
ignore='(^/usr/|/build-[^/]*/|/tests/|/tests$|/fuzz/|/bench/)'
# shellcheck disable=SC2046
llvm-cov-14 report -instr-profile="$out/suite.profdata" $(cat "$out/objects.txt") \
  -ignore-filename-regex="$ignore" > "$out/report.txt"
# shellcheck disable=SC2046
llvm-cov-14 export -summary-only -instr-profile="$out/suite.profdata" $(cat "$out/objects.txt") \
  -ignore-filename-regex="$ignore" > "$out/summary.json"
/usr/bin/python3 - "$root" "$out/summary.json" > "$out/summary.txt" <<'EOF'
import collections, json, os, sys
root, path = sys.argv[1], sys.argv[2]
kinds = ("lines", "functions", "regions")
# Per folder of the sources (agent/service/front, pipeline/config, ...).
folders = collections.defaultdict(lambda: [0] * 2 * len(kinds))
for f in json.load(open(path))["data"][0]["files"]:
    key = os.path.dirname(os.path.relpath(f["filename"], root)) or "."
    t = folders[key]
    for i, kind in enumerate(kinds):
        t[2 * i] += f["summary"][kind]["covered"]
        t[2 * i + 1] += f["summary"][kind]["count"]

def row(name, t):
    cells = ["%7d/%-6d %3.0f%%" % (t[2 * i], t[2 * i + 1], 100.0 * t[2 * i] / max(t[2 * i + 1], 1))
             for i in range(len(kinds))]
    return "%-28s %s" % (name, " ".join(cells))

print("%-28s %s" % ("folder", " ".join("%18s" % k for k in kinds)))
total = [0] * 2 * len(kinds)
for key in sorted(folders):
    total = [a + b for a, b in zip(total, folders[key])]
    print(row(key, folders[key]))
print(row("total", total))
EOF
cat "$out/summary.txt"
exit $status
