#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# libc6-dbg gives ThreadSanitizer and the other sanitizers glibc's function
# names, so that their reports name the glibc frames they pass through; time
# gives /usr/bin/time, with which the tuning benchmark measures its runs;
# iproute2, util-linux and mount give ip, unshare and mount, with which the
# test of the agent's walk-through runs it in namespaces of its own.
# Idempotent: packages already present are left alone; apt-get update runs only
# when something is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
Usage: tools/install-deps.sh
         installs, with apt-get (as root, or through sudo), the Debian packages
         the build, the tests and the benchmarks need that are not installed
         yet; does nothing when all are there
       tools/install-deps.sh -h | --help
         prints this text and installs nothing
TEXT
}

script=install-deps
. "$root/tools/script-words.sh"
answer_help "$@"
[ $# -eq 0 ] || refuse "it takes no argument, not: $*"

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev llvm-14
  libgoogle-glog-dev libgflags-dev libgtest-dev libgmock-dev libbenchmark-dev
  libgrpc++-dev libgrpc-dev protobuf-compiler protobuf-compiler-grpc libprotobuf-dev
  libboost-system-dev libboost-thread-dev
  libopencv-core-dev libopencv-imgcodecs-dev libopencv-imgproc-dev libopencv-dnn-dev libtbb-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  python3 python3-dev python3-numpy python3-onnx python3-grpcio python3-protobuf python3-h2
  libsafec-dev libcurl4-openssl-dev libssl-dev libnghttp2-dev zlib1g-dev
  libc6-dbg time iproute2 util-linux mount
)

# One query for all of them (a query each took most of a minute on a busy
# machine); a package dpkg does not know is missing.
installed=$'\n'$(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)$'\n'
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ "$installed" != *$'\n'"$p install ok installed"$'\n'* ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
