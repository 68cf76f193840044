#!/usr/bin/env python3
"""Runs the interpreter benchmarks of bench_pcode and the same five
algorithms in Lua 5.4 and in LuaJIT with its JIT off (luajit -joff) in
this run, alternating Zelk and the Lua interpreters for each program so
that all meet the same machine load, and prints time(Zelk) / time(Lua)
per program (processor time, medians of seven rounds), then the
system-call round trip. Then the same for the p-code that zelkc compiles
from the Zelk language (bench_zelkc: a sieve, Fibonacci and a string
loop, each as a release and as a debug image) against the same programs
written plainly in Lua.

usage: bench/lua_compare.py [build directory, default build/normal]
       bench/lua_compare.py BUILD --emulator CMD --lua CMD
The second form runs the compiled programs only, each program through the
emulator (e.g. an arm64 build under qemu-aarch64, bench/qemu_arm64.sh) and
against the given Lua 5.4 command. Both give time(translated) /
time(interpreted) too ("rel/int").
"""
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile

REPS = 7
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

local programs = { count = count, sieve = sieve, fib = fibonacci, copy = copy,
                   syscall_loop = syscall_loop, string_call_loop = syscall_loop }
-- The best of three runs of the program named by the first argument, in ms.
local best = math.huge
for _ = 1, 3 do
  local t = os.clock()
  programs[arg[1]]()
  best = math.min(best, os.clock() - t)
end
print(best * 1000)
"""
PROGRAMS = ["count", "sieve", "fib", "copy", "syscall_loop", "string_call_loop"]

# The programs of bench/zelkc.cpp, written as one would in Lua.
LUA_ZL = r"""
local function sieve()
  local flags = {}
  for p = 0, 59999 do flags[p] = 1 end
  local i = 2
  while i * i < 60000 do
    if flags[i] ~= 0 then
      local j = i * i
      while j < 60000 do flags[j] = 0; j = j + i end
    end
    i = i + 1
  end
  local c = 0
  for p = 2, 59999 do c = c + flags[p] end
  assert(c == 6057)
end

local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local function fibonacci() assert(fib(27) == 196418) end

local function strings()
  local hits = 0
  for i = 0, 19999 do
    local s = "item " .. tostring(i)
    if s == "item 19999" then hits = hits + 1 end
    local t = string.sub(s, 1, 4)
    if t == "item" then hits = hits + 1 end
  end
  assert(hits == 20001)
end

local programs = { zl_sieve = sieve, zl_fib = fibonacci, zl_strings = strings }
local best = math.huge
for _ = 1, 3 do
  local t = os.clock()
  programs[arg[1]]()
  best = math.min(best, os.clock() - t)
end
print(best * 1000)
"""
ZL_PROGRAMS = ["zl_sieve", "zl_fib", "zl_strings"]


# The command that runs a benchmark program: nothing for this host's own.
EMULATOR = []


def zelk_times(exe, pattern, interpret=False):
    env = dict(os.environ, ZELK_INTERPRET="1" if interpret else "0")
    out = subprocess.run(
        EMULATOR + [exe, "--benchmark_format=json", f"--benchmark_filter={pattern}"],
        check=True, capture_output=True, text=True, env=env).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        times[b["run_name"].removeprefix("BM_")] = (b["cpu_time"] * scale, b)
    return times


# The reference interpreters, by the name the tables give them.
LUAS = {"Lua": ["lua5.4"], "LuaJIT-joff": ["luajit", "-joff"]}
# Column names.
SHORT = {"LuaJIT-joff": "JIToff", "release": "rel", "debug": "dbg", "interp": "int"}


def lua_time(script, name, lua="Lua"):
    out = subprocess.run(LUAS[lua] + [script, name], check=True, capture_output=True, text=True).stdout
    return float(out)


def ratio(zelk, ref):
    return median([z / r for z, r in zip(zelk, ref)])


def median(values):
    return sorted(values)[len(values) // 2]


def main():
    if "--emulator" in sys.argv:
        args = sys.argv[1:]
        EMULATOR.extend(shlex.split(args[args.index("--emulator") + 1]))
        LUAS.clear()
        LUAS["Lua"] = shlex.split(args[args.index("--lua") + 1])
        return compare_compiled(args[0])
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "normal")
    exe = os.path.join(build, "bench", "bench_pcode")
    for lua in LUAS.values():
        if shutil.which(lua[0]) is None:
            sys.exit(f"lua_compare: {lua[0]} is not installed (scripts/install.sh)")
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(LUA)
        script = f.name
    try:
        zelk = {name: [] for name in PROGRAMS}
        lua = {(name, l): [] for name in PROGRAMS for l in LUAS}
        insn = {}
        for _ in range(REPS):
            for name in PROGRAMS:
                ms, b = zelk_times(exe, f"BM_{name}$")[name]
                zelk[name].append(ms)
                insn[name] = b.get("ns/insn", 0) * 1e9
                for l in LUAS:
                    lua[name, l].append(lua_time(script, name, l))
    finally:
        os.unlink(script)
    print(f"{'program':<14}{'Zelk ms':>10}{'Lua ms':>10}{'JIToff ms':>10}{'Zelk/Lua':>10}"
          f"{'Zelk/JIToff':>12}{'ns/insn':>10}")
    worst = 0.0
    for name in PROGRAMS:
        r = ratio(zelk[name], lua[name, "Lua"])
        worst = max(worst, r)
        print(f"{name:<14}{median(zelk[name]):>10.2f}{median(lua[name, 'Lua']):>10.2f}"
              f"{median(lua[name, 'LuaJIT-joff']):>10.2f}{r:>10.2f}"
              f"{ratio(zelk[name], lua[name, 'LuaJIT-joff']):>12.2f}{insn[name]:>10.2f}")
    trips = zelk_times(exe, "round_trip")
    for name, (ms, _) in trips.items():
        print(f"{name}: {ms * 1e6:.1f} ns")
    print(f"worst ratio {worst:.2f} (goal below 0.5)")
    compare_compiled(build)


def compare_compiled(build):
    exe = os.path.join(build, "bench", "bench_zelkc")
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(LUA_ZL)
        script = f.name
    # Translated code runs release and debug images (x86-64, arm64); "interp"
    # is the release image run by the interpreter (ZELK_INTERPRET=1).
    images = {"release": ("", False), "debug": ("_debug", False), "interp": ("", True)}
    try:
        zelk = {(name, i): [] for name in ZL_PROGRAMS for i in images}
        lua = {(name, l): [] for name in ZL_PROGRAMS for l in LUAS}
        for _ in range(REPS):
            for name in ZL_PROGRAMS:
                for i, (suffix, interpret) in images.items():
                    zelk[name, i].append(zelk_times(exe, f"BM_{name}{suffix}$", interpret)[name + suffix][0])
                for l in LUAS:
                    lua[name, l].append(lua_time(script, name, l))
    finally:
        os.unlink(script)
    where = f" under {' '.join(EMULATOR)}" if EMULATOR else ""
    print(f"\ncompiled by zelkc{where}: times in ms, then time(Zelk) / time(reference)")
    labels = {l: SHORT.get(l, l) for l in LUAS}
    ratios = [(i, l, f"{SHORT[i]}/{labels[l]}") for l in LUAS for i in images]
    print(f"{'program':<12}" + "".join(f"{i:>9}" for i in images) + "".join(f"{labels[l]:>9}" for l in LUAS)
          + "".join(f"{h:>{len(h) + 2}}" for _, _, h in ratios) + f"{'rel/int':>9}")
    for name in ZL_PROGRAMS:
        row = f"{name:<12}"
        row += "".join(f"{median(zelk[name, i]):>9.2f}" for i in images)
        row += "".join(f"{median(lua[name, l]):>9.2f}" for l in LUAS)
        row += "".join(f"{ratio(zelk[name, i], lua[name, l]):>{len(h) + 2}.2f}" for i, l, h in ratios)
        row += f"{ratio(zelk[name, 'release'], zelk[name, 'interp']):>9.2f}"
        print(row)
    print("goals: release/Lua at most 0.5, debug/Lua at most 1.0")


if __name__ == "__main__":
    main()
