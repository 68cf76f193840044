#!/usr/bin/env python3
"""Runs the interpreter benchmarks of bench_pcode and the same five
algorithms in Lua 5.4, one after the other in this run, and prints
time(Zelk) / time(Lua) per program (medians of five repetitions each), then
the system-call round trip.

usage: bench/lua_compare.py [build directory, default build/normal]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

REPS = 5
# The sizes of bench/pcode.cpp.
LUA = r"""
local COUNT_N, SIEVE_N, FIB_N, COPY_N, COPY_PASSES, SYSCALL_N = 2000000, 60000, 27, 30000, 20, 1000000

local function count()
  local i, n = 0, COUNT_N
  repeat i = i + 1 until i >= n
  assert(i == COUNT_N)
end

local function sieve()
  local n, flags = SIEVE_N, {}
  local p = 0
  repeat flags[p] = 1; p = p + 1 until p >= n
  local i = 2
  while i * i < n do
    if flags[i] ~= 0 then
      local j = i * i
      repeat flags[j] = 0; j = j + i until j >= n
    end
    i = i + 1
  end
  local c = 0
  p = 2
  repeat c = c + flags[p]; p = p + 1 until p >= n
  assert(c == 6057)
end

local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local function fibonacci() assert(fib(FIB_N) == 196418) end

local src, dst = {}, {}
for k = 1, COPY_N do src[k] = k % 256; dst[k] = 0 end
local function copy()
  local passes = 0
  repeat
    local s, d = 1, 1
    repeat dst[d] = src[s]; s = s + 1; d = d + 1 until d > COPY_N
    passes = passes + 1
  until passes >= COPY_PASSES
end

local function syscall_loop()
  local getter, str, i, n, r = string.len, "abc", 0, SYSCALL_N, 0
  repeat r = getter(str); i = i + 1 until i >= n
end

local programs = { {"count", count}, {"sieve", sieve}, {"fib", fibonacci}, {"copy", copy},
                   {"syscall_loop", syscall_loop} }
for _, p in ipairs(programs) do
  local times = {}
  for r = 1, REPS do
    local t = os.clock()
    p[2]()
    times[r] = os.clock() - t
  end
  table.sort(times)
  print(p[1], times[(REPS + 1) // 2] * 1000)
end
"""


def zelk_times(build):
    exe = os.path.join(build, "bench", "bench_pcode")
    out = subprocess.run(
        [exe, "--benchmark_format=json", f"--benchmark_repetitions={REPS}",
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        name = b["run_name"].removeprefix("BM_")
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        times[name] = (b["real_time"] * scale, b)
    return times


def lua_times():
    lua = shutil.which("lua5.4")
    if lua is None:
        sys.exit("lua_compare: lua5.4 is not installed (scripts/install.sh)")
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(f"local REPS = {REPS}\n" + LUA)
        path = f.name
    try:
        out = subprocess.run([lua, path], check=True, capture_output=True, text=True).stdout
    finally:
        os.unlink(path)
    return {name: float(ms) for name, ms in (line.split() for line in out.splitlines())}


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "normal")
    zelk = zelk_times(build)
    lua = lua_times()
    print(f"{'program':<14}{'Zelk ms':>10}{'Lua ms':>10}{'Zelk/Lua':>10}{'ns/insn':>10}")
    worst = 0.0
    for name, lua_ms in lua.items():
        ms, b = zelk[name]
        ratio = ms / lua_ms
        worst = max(worst, ratio)
        print(f"{name:<14}{ms:>10.2f}{lua_ms:>10.2f}{ratio:>10.2f}{b.get('ns/insn', 0) * 1e9:>10.2f}")
    for name in ("syscall_round_trip", "syscall_round_trip_vm_thread"):
        print(f"{name}: {zelk[name][0] * 1e6:.1f} ns")
    print(f"worst ratio {worst:.2f} (goal below 0.5)")


if __name__ == "__main__":
    main()
