// The p-code zelkc produces, timed: a sieve of Eratosthenes over 60000
// bytes, recursive Fibonacci of 27 and a string loop (concatenation,
// number text, comparison and a part of a string, 20000 passes), each the
// init handler of a compiled program run from its start to its return, as
// a release image and as a debug image (run by the debug loop with the
// run permission granted and nothing armed, as after the monitor's run).
// bench/lua_compare.py runs the same programs in Lua 5.4 and compares.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/test_image.h"
#include "tools/zlang/zlang.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/user_buffer.h"

namespace {

const char* sieve_source = R"(
var flags: u8[60000];
var count: u32;
on sys_init() {
    for p in 0..60000 { flags[p] = 1; }
    var i: u32 = 2;
    while i * i < 60000 {
        if flags[i] != 0 {
            var j: u32 = i * i;
            while j < 60000 { flags[j] = 0; j += i; }
        }
        i += 1;
    }
    var c: u32 = 0;
    for p in 2..60000 { c += flags[p]; }
    count = c;
}
)";

const char* fib_source = R"(
var count: u32;
fn fib(n: u32) -> u32 {
    if n < 2 { return n; }
    return fib(n - 1) + fib(n - 2);
}
on sys_init() { count = fib(27); }
)";

const char* strings_source = R"(
var count: u32;
on sys_init() {
    var s: string[32];
    var t: string[8];
    var hits: u32 = 0;
    for i in 0..20000 {
        s = "item " + str(i);
        if s == "item 19999" { hits += 1; }
        t = left(s, 4);
        if t == "item" { hits += 1; }
    }
    count = hits;
}
)";

struct Loaded {
  uint32_t handler = 0, count = 0;
};

Loaded load(const char* source, bool debug) {
  zlang::Options opt;
  opt.build_time = 1797606270;
  opt.debug = debug;
  const zlang::Result r = zlang::compile(source, opt);
  if (!r.ok()) {
    std::fprintf(stderr, "bench: %s", r.error_text().c_str());
    std::exit(1);
  }
  zelk::test::write_app_image(r.image.image);
  project.max_app_size = 0x800000 / 128;
  if (init_tb_proj() != PROJ_LOADED) std::exit(1);
  if (debug) pcode.pmrun = 1;
  Loaded l;
  l.handler = project.evh[1].handler;
  for (const zlang::DebugVar& v : r.debug.vars)
    if (v.name == "count") l.count = v.address;
  return l;
}

// Runs from `pc` to the final return, serving system calls as the VM
// thread does.
void run(uint32_t pc) {
  pcode.set_pc(pc);
  pcode.pm_sc = pcode.pm_sc_start_lev = 0;
  pcode.pm_sp = project.pm_st_base;
  int r = exec_pcode(1, 1);
  while (r == PCODE_SYSCALL) {
    syscall_state.syscall_num = pcode.pm_syscall_num;
    p2_exe_syscall();
    r = exec_pcode(0, 1);
  }
  if (r != PCODE_DONE) {
    std::fprintf(stderr, "bench: the program ended with %d\n", r);
    std::exit(1);
  }
}

void bench(benchmark::State& state, const char* source, uint32_t expected, bool debug) {
  const Loaded l = load(source, debug);
  run(0);  // the start-up code
  for (auto _ : state) run(l.handler);
  if (user_buffer_load(l.count, 4) != expected) state.SkipWithError("wrong result");
}

void BM_zl_sieve(benchmark::State& s) { bench(s, sieve_source, 6057, false); }
void BM_zl_fib(benchmark::State& s) { bench(s, fib_source, 196418, false); }
void BM_zl_strings(benchmark::State& s) { bench(s, strings_source, 20001, false); }
void BM_zl_sieve_debug(benchmark::State& s) { bench(s, sieve_source, 6057, true); }
void BM_zl_fib_debug(benchmark::State& s) { bench(s, fib_source, 196418, true); }
void BM_zl_strings_debug(benchmark::State& s) { bench(s, strings_source, 20001, true); }

}  // namespace

BENCHMARK(BM_zl_sieve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zl_fib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zl_strings)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zl_sieve_debug)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zl_fib_debug)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zl_strings_debug)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
