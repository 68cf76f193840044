// The interpreter's speed on six small programs (a counting loop, a sieve
// of Eratosthenes over data memory, recursive Fibonacci, a byte copy loop, a
// loop making a property-getter system call each pass, the same loop with a
// string call, which runs inside the interpreter) and the cost of one
// system-call round trip: instruction, dispatch, resume. Each program runs
// as a release image from its handler start to its final return.
// bench/lua_compare.py runs the same algorithms in Lua and compares.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/pcode_asm.h"
#include "src/zelk_api.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace {

using zelk::test::PcodeAsm;

// Sizes shared with lua_compare.py.
constexpr uint32_t COUNT_N = 2000000;
constexpr uint32_t SIEVE_N = 60000;
constexpr uint32_t FIB_N = 27;
constexpr uint32_t COPY_N = 30000;
constexpr uint32_t COPY_PASSES = 20;
constexpr uint32_t SYSCALL_N = 1000000;

// Variables (data addresses).
constexpr uint32_t V_I = 0x10, V_N = 0x14, V_P = 0x18, V_C = 0x1C, V_S = 0x20, V_D = 0x24,
                   V_SP = 0x28, V_T = 0x2C, V_RES = 0x30, V_K = 0x34, V_X = 0x38;
constexpr uint32_t ARRAY = 0x800;   // sieve flags, copy source
constexpr uint32_t ARRAY2 = 0x8000;  // copy destination
constexpr uint32_t FRAMES = 0x1000;  // Fibonacci's frames

// i = 0; do i += 1 while i < n
std::vector<uint8_t> count_program() {
  PcodeAsm s;
  s.ldi(0).mem("sta.32", V_I).ldi(COUNT_N).mem("sta.32", V_N);
  const uint32_t loop = s.here();
  s.mem("lda.32", V_I).imm("ldb.u8", 1).op("add").mem("sta.32", V_I);
  s.mem("ldb.32", V_N).op("cmp").jump("jlo", loop).op("ret");
  return s.code;
}

// p = first; do { body; p += step } while p < end, with p in V_P.
void pointer_loop(PcodeAsm& s, uint32_t first, uint32_t step_var, uint32_t end,
                  const std::function<void()>& body) {
  s.ldi(first).mem("sta.32", V_P);
  const uint32_t loop = s.here();
  body();
  s.mem("lda.32", V_P).mem("ldb.32", step_var).op("add").mem("sta.32", V_P);
  s.imm("ldb.32", end).op("cmp").jump("jlo", loop);
}

// Flags of 0..n-1 set to 1; each i with i * i < n clears the multiples
// from i * i on; then the flags from 2 on are counted into V_C.
std::vector<uint8_t> sieve_program() {
  PcodeAsm s;
  s.ldi(1).mem("sta.32", V_K);
  pointer_loop(s, ARRAY, V_K, ARRAY + SIEVE_N, [&] { s.imm("lda.u8", 1).ind("sta.8", V_P); });
  s.ldi(2).mem("sta.32", V_I);
  const uint32_t outer = s.here();
  s.mem("lda.32", V_I).mem("ldb.32", V_I).op("mul").imm("ldb.32", SIEVE_N).op("cmp");
  const uint32_t to_count = s.jump_fwd("jhs");
  s.mem("lda.32", V_I).imm("ldb.32", ARRAY).op("add").mem("sta.32", V_P);
  s.ind("lda.u8", V_P).imm("ldb.u8", 0).op("cmp");
  const uint32_t to_next = s.jump_fwd("jz");
  s.mem("lda.32", V_I).mem("ldb.32", V_I).op("mul").imm("ldb.32", ARRAY).op("add").mem("sta.32", V_P);
  const uint32_t inner = s.here();
  s.imm("lda.u8", 0).ind("sta.8", V_P);
  s.mem("lda.32", V_P).mem("ldb.32", V_I).op("add").mem("sta.32", V_P);
  s.imm("ldb.32", ARRAY + SIEVE_N).op("cmp").jump("jlo", inner);
  s.bind(to_next);
  s.mem("lda.32", V_I).imm("ldb.u8", 1).op("add").mem("sta.32", V_I).jump("jmp", outer);
  s.bind(to_count);
  s.ldi(0).mem("sta.32", V_C);
  pointer_loop(s, ARRAY + 2, V_K, ARRAY + SIEVE_N,
               [&] { s.ind("lda.u8", V_P).mem("ldb.32", V_C).op("add").mem("sta.32", V_C); });
  s.op("ret");
  return s.code;
}

// fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2), argument and result in A.
// Each level keeps n and fib(n - 1) in an 8-byte frame at V_SP, which the
// callee restores.
std::vector<uint8_t> fib_program() {
  PcodeAsm s;
  s.ldi(FRAMES).mem("sta.32", V_SP).ldi(FIB_N);
  const uint32_t call_at = s.jump_fwd("call");
  s.mem("sta.32", V_RES).op("ret");
  s.bind(call_at);
  const uint32_t fib = s.here();
  s.imm("ldb.u8", 2).op("cmp");
  const uint32_t rec = s.jump_fwd("jhs");
  s.op("ret");
  s.bind(rec);
  auto frame_slot = [&](uint32_t back) {  // V_T = V_SP - back
    s.mem("lda.32", V_SP).imm("ldb.u8", back).op("sub").mem("sta.32", V_T);
  };
  s.ind("sta.32", V_SP);                                                 // frame.n = n
  s.mem("lda.32", V_SP).imm("ldb.u8", 8).op("add").mem("sta.32", V_SP);  // push the frame
  frame_slot(8);
  s.ind("lda.32", V_T).imm("ldb.u8", 1).op("sub").jump("call", fib);     // fib(n - 1)
  s.mem("sta.32", V_X);
  frame_slot(4);
  s.mem("lda.32", V_X).ind("sta.32", V_T);                               // frame.f1
  frame_slot(8);
  s.ind("lda.32", V_T).imm("ldb.u8", 2).op("sub").jump("call", fib);     // fib(n - 2)
  s.mem("sta.32", V_X);
  frame_slot(4);
  s.ind("lda.32", V_T).mem("ldb.32", V_X).op("add").mem("sta.32", V_X);  // f1 + f2
  s.mem("lda.32", V_SP).imm("ldb.u8", 8).op("sub").mem("sta.32", V_SP);  // pop the frame
  s.mem("lda.32", V_X);
  s.op("ret");
  return s.code;
}

// COPY_PASSES times: copy COPY_N bytes from ARRAY to ARRAY2 one by one.
std::vector<uint8_t> copy_program() {
  PcodeAsm s;
  s.ldi(0).mem("sta.32", V_C);
  const uint32_t pass = s.here();
  s.ldi(ARRAY).mem("sta.32", V_S).ldi(ARRAY2).mem("sta.32", V_D);
  const uint32_t loop = s.here();
  s.ind("lda.u8", V_S).ind("sta.8", V_D);
  s.mem("lda.32", V_S).imm("ldb.u8", 1).op("add").mem("sta.32", V_S);
  s.mem("lda.32", V_D).op("add").mem("sta.32", V_D);
  s.imm("ldb.32", ARRAY2 + COPY_N).op("cmp").jump("jlo", loop);
  s.mem("lda.32", V_C).imm("ldb.u8", 1).op("add").mem("sta.32", V_C);
  s.imm("ldb.u8", COPY_PASSES).op("cmp").jump("jlo", pass);
  s.op("ret");
  return s.code;
}

uint16_t getter() { return *syscall_number("p2_sc_romfile_pointer32_g"); }
uint16_t string_len() { return *syscall_number("p2_sc_len"); }

// i = 0; do { call; i += 1 } while i < n. The call's parameter area: [0]
// the address of V_RES, [4] that of V_X (a getter's result variable, or
// len's string and result).
std::vector<uint8_t> call_loop_program(uint16_t call) {
  PcodeAsm s;
  s.ldi(V_RES).mem("sta.32", 0).ldi(V_X).mem("sta.32", 4);
  s.ldi(0).mem("sta.32", V_I).ldi(SYSCALL_N).mem("sta.32", V_N);
  const uint32_t loop = s.here();
  s.sys(call);
  s.mem("lda.32", V_I).imm("ldb.u8", 1).op("add").mem("sta.32", V_I);
  s.mem("ldb.32", V_N).op("cmp").jump("jlo", loop);
  s.op("ret");
  return s.code;
}

// A property getter each pass (left to the VM thread), and a string call
// (len, run inside the interpreter).
std::vector<uint8_t> syscall_program() { return call_loop_program(getter()); }
std::vector<uint8_t> string_call_program() { return call_loop_program(string_len()); }

void load(const std::vector<uint8_t>& code, bool debug = false) {
  zelk::test::TestProject p;
  p.code = code;
  p.debug = debug;
  p.var_base = 4;
  p.var_size = 0x100;
  p.stack_bytes = 765;  // the deepest call stack: 255 levels
  if (zelk::test::load_test_project(p) != PROJ_LOADED) {
    std::fprintf(stderr, "bench: the program did not load\n");
    std::exit(1);
  }
}

void start() {
  pcode.set_pc(0);
  pcode.pm_sc = pcode.pm_sc_start_lev = 0;
  pcode.pm_sp = project.pm_st_base;
}

// Runs the loaded program to its final return, serving its system calls as
// the VM thread does.
void run() {
  start();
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

// Instructions the program executes, counted by single steps in a debug
// build of it.
uint64_t count_instructions(const std::vector<uint8_t>& code) {
  load(code, true);
  start();
  uint64_t n = 0;
  int r = PCODE_STOP;
  for (int check = 1;; check = 0) {
    pcode.pmrun = 0;
    r = exec_pcode(check, 0);
    ++n;
    if (r == PCODE_SYSCALL) {
      syscall_state.syscall_num = pcode.pm_syscall_num;
      p2_exe_syscall();
      r = exec_pcode(0, 0);
      ++n;
    }
    if (r != PCODE_STOP) break;
  }
  return n;
}

void bench_program(benchmark::State& state, std::vector<uint8_t> (*program)(),
                   uint32_t result_var = 0, uint32_t expected = 0, bool debug = false) {
  const std::vector<uint8_t> code = program();
  static std::map<std::vector<uint8_t> (*)(), uint64_t> counted;  // benchmarks run repeatedly
  if (counted.count(program) == 0) counted[program] = count_instructions(code);
  const uint64_t instructions = counted[program];
  load(code, debug);
  for (auto _ : state) {
    pcode.pmrun = 1;  // a debug image runs under the debugger's checks
    run();
  }
  if (result_var != 0 && user_buffer_load(result_var, 4) != expected)
    state.SkipWithError("wrong result");
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(instructions) * state.iterations(),
                                                benchmark::Counter::kIsRate);
  state.counters["ns/insn"] = benchmark::Counter(
      static_cast<double>(instructions) * state.iterations(),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_count(benchmark::State& s) { bench_program(s, count_program, V_I, COUNT_N); }
void BM_sieve(benchmark::State& s) { bench_program(s, sieve_program, V_C, 6057); }
void BM_fib(benchmark::State& s) { bench_program(s, fib_program, V_RES, 196418); }
void BM_copy(benchmark::State& s) { bench_program(s, copy_program, V_C, COPY_PASSES); }
void BM_syscall_loop(benchmark::State& s) { bench_program(s, syscall_program, V_I, SYSCALL_N); }
void BM_string_call_loop(benchmark::State& s) { bench_program(s, string_call_program, V_I, SYSCALL_N); }
// The same counting loop built for debugging: no fused sequences, and the
// breakpoint, stepping and run-permission checks before each instruction.
void BM_count_debug(benchmark::State& s) { bench_program(s, count_program, V_I, COUNT_N, true); }

// One system-call round trip per iteration: the syscall instruction
// returns, the call is dispatched, the interpreter resumes at the jump back.
void BM_syscall_round_trip(benchmark::State& state) {
  PcodeAsm s;
  s.ldi(V_RES).mem("sta.32", 0);
  const uint32_t loop = s.here();
  s.sys(getter()).jump("jmp", loop);
  load(s.code);
  start();
  int r = exec_pcode(1, 1);
  for (auto _ : state) {
    syscall_state.syscall_num = pcode.pm_syscall_num;
    p2_exe_syscall();
    r = exec_pcode(0, 1);
  }
  if (r != PCODE_SYSCALL) state.SkipWithError("the loop left the system call");
}

// The same through the VM thread's step: result 8 is taken by its loop.
void BM_syscall_round_trip_vm_thread(benchmark::State& state) {
  PcodeAsm s;
  s.ldi(V_RES).mem("sta.32", 0);
  const uint32_t loop = s.here();
  s.sys(getter()).jump("jmp", loop);
  load(s.code);
  start();
  vm_thread.stopped = false;
  vm_thread.result = exec_pcode(1, 1);
  for (auto _ : state) os_api_proc2_step();
  if (vm_thread.result != PCODE_SYSCALL) state.SkipWithError("the loop left the system call");
}

// The VM thread's whole pass (the step, then the wake of the OS loop when
// the call may have given it work) while a stand-in for the OS loop sleeps
// on its wake-up as the idle loop does: argument 0 a property getter, which
// wakes it each time, 1 a string call (len) as code that leaves every call
// to the VM thread would leave it, which does not.
void BM_syscall_round_trip_vm_pass(benchmark::State& state) {
  const bool pure = state.range(0) != 0;
  PcodeAsm s;
  s.ldi(V_RES).mem("sta.32", 0).ldi(V_X).mem("sta.32", 4);
  const uint32_t loop = s.here();
  s.sys(getter()).jump("jmp", loop);
  load(s.code);
  start();
  std::atomic<bool> done{false};
  std::thread os_loop([&] {
    while (!done.load()) zelk_api_wait(proc1_wakeup, zelk_api_wake_count(proc1_wakeup), 100);
  });
  vm_thread.stopped = false;
  vm_thread.result = exec_pcode(1, 1);
  const uint16_t len = string_len();
  for (auto _ : state) {
    if (pure) pcode.pm_syscall_num = len;
    os_api_proc2_pass();
  }
  done.store(true);
  proc1_wake();
  os_loop.join();
  if (vm_thread.result != PCODE_SYSCALL) state.SkipWithError("the loop left the system call");
}

BENCHMARK(BM_count)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sieve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_syscall_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_string_call_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_count_debug)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_syscall_round_trip);
BENCHMARK(BM_syscall_round_trip_vm_thread);
BENCHMARK(BM_syscall_round_trip_vm_pass)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
