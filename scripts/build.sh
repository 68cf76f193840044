#!/bin/sh
# build.sh [normal|asan|tsan]: configures and builds one build tree,
# build/<kind>, with Ninja.
set -eu
kind=${1:-normal}
root=$(cd "$(dirname "$0")/.." && pwd)
case $kind in
  normal) sanitize="" ;;
  asan) sanitize=address ;;
  tsan) sanitize=thread ;;
  *) echo "build.sh: unknown build '$kind' (normal, asan or tsan)" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$root/build/$kind" -G Ninja -DZELK_SANITIZE="$sanitize" -DZELK_WERROR=ON >/dev/null
cmake --build "$root/build/$kind"
