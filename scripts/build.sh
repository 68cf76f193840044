#!/bin/sh
# build.sh [normal|asan|tsan|fuzz|arm64]: configures and builds one build
# tree, build/<kind>, with Ninja. "fuzz" is the clang build of the libFuzzer
# targets (tests/fuzz); "arm64" the cross build of the VM's tests for arm64
# hosts, which run under qemu-aarch64.
set -eu
kind=${1:-normal}
root=$(cd "$(dirname "$0")/.." && pwd)
extra=""
targets=""
case $kind in
  normal) sanitize="" ;;
  fuzz) sanitize=address extra="-DZELK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++" ;;
  asan) sanitize=address ;;
  tsan) sanitize=thread ;;
  arm64) sanitize="" extra="-DCMAKE_TOOLCHAIN_FILE=$root/cmake/aarch64-linux-gnu.cmake -DZELK_BENCH=OFF"
         targets="--target test_vm" ;;
  *) echo "build.sh: unknown build '$kind' (normal, asan, tsan, fuzz or arm64)" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DZELK_SANITIZE="$sanitize" -DZELK_WERROR=ON $extra >/dev/null
# shellcheck disable=SC2086
cmake --build "$root/build/$kind" $targets
