#!/bin/sh
# build.sh [normal|asan|tsan|fuzz]: configures and builds one build tree,
# build/<kind>, with Ninja. "fuzz" is the clang build of the libFuzzer
# targets (tests/fuzz).
set -eu
kind=${1:-normal}
root=$(cd "$(dirname "$0")/.." && pwd)
extra=""
case $kind in
  normal) sanitize="" ;;
  fuzz) sanitize=address extra="-DZELK_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++" ;;
  asan) sanitize=address ;;
  tsan) sanitize=thread ;;
  *) echo "build.sh: unknown build '$kind' (normal, asan, tsan or fuzz)" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DZELK_SANITIZE="$sanitize" -DZELK_WERROR=ON $extra >/dev/null
cmake --build "$root/build/$kind"
