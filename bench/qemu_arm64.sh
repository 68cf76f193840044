#!/bin/sh
# qemu_arm64.sh: the compiled programs of bench_zelkc built for arm64 and
# run under qemu-aarch64 beside Debian's arm64 Lua 5.4 under the same
# emulator (its packages unpacked into build/arm64-lua, not installed).
# Emulated times are no board's; the ratios are an indication only.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
lua=$root/build/arm64-lua
if [ ! -x "$lua/usr/bin/lua5.4" ]; then
  mkdir -p "$lua/debs"
  (cd "$lua/debs" && apt-get download lua5.4:arm64 liblua5.4-0:arm64 libreadline8:arm64 libtinfo6:arm64)
  for d in "$lua"/debs/*.deb; do dpkg -x "$d" "$lua"; done
fi
cmake -S "$root" -B "$root/build/arm64-bench" -G Ninja -DZELK_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/aarch64-linux-gnu.cmake" >/dev/null
cmake --build "$root/build/arm64-bench" --target bench_zelkc
qemu="qemu-aarch64 -L /usr/aarch64-linux-gnu"
libs=$lua/usr/lib/aarch64-linux-gnu:$lua/lib/aarch64-linux-gnu
python3 "$root/bench/lua_compare.py" "$root/build/arm64-bench" --emulator "$qemu" \
  --lua "$qemu -E LD_LIBRARY_PATH=$libs $lua/usr/bin/lua5.4"
