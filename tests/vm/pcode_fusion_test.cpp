// The release loop runs common instruction sequences as one step, and so
// does the debug loop while nothing is armed; stepping, the debug loop runs
// single instructions; translated code runs in place of both loops while
// nothing is armed. Random programs made of those sequences (and their
// near misses), bounded loops and calls must leave the same state every way.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tests/support/fresh_runtime.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/test_image.h"
#include "vm/jit.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

using zelk::test::PcodeAsm;
using zelk::test::TestProject;

constexpr uint32_t VARS = 0x100, POINTERS = 0x180, MEM_END = 0x200;
constexpr uint32_t STACK = 0x400;
// Loop counters, far from what the programs' pointers reach.
constexpr uint32_t COUNTERS = USER_BUFF_SIZE - 0x40, COUNTERS_END = COUNTERS + 16;

struct State {
  int result;
  uint32_t a, b, pc, sp;
  uint8_t f, sc;
  uint16_t sys;
  std::vector<uint8_t> mem;
  bool operator==(const State&) const = default;
};

State capture(int result) {
  std::vector<uint8_t> mem(user_buffer, user_buffer + MEM_END);
  mem.insert(mem.end(), user_buffer + STACK, user_buffer + STACK + TestProject{}.stack_bytes + 4);
  mem.insert(mem.end(), user_buffer + COUNTERS, user_buffer + COUNTERS_END);
  return {result, pcode.pm_reg_a, pcode.pm_reg_b, pcode.pc(), pcode.pm_sp, pcode.pm_flags, pcode.pm_sc,
          pcode.pm_syscall_num, mem};
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<uint8_t> program() {
    PcodeAsm s;
    std::vector<uint32_t> starts, jumps;
    const int parts = pick(4, 24);
    for (int i = 0; i < parts; ++i) sequence(s, starts, jumps);
    const uint32_t end = s.here();
    s.op("ret");
    // The closing ret is itself a jump target, so the list of later starts below is never empty
    // and pick() gets a valid range.
    starts.push_back(end);
    for (uint32_t at : jumps) {  // forward only, so every program ends
      std::vector<uint32_t> later;
      for (uint32_t t : starts)
        if (t > at) later.push_back(t);
      // The operand begins one byte after the opcode. Targets are filled in here because the later
      // starts are not yet known while a jump is emitted.
      s.patch24(at + 1, later[pick(0, static_cast<int>(later.size()) - 1)]);
    }
    return s.code;
  }

  void memory() {
    std::memset(user_buffer, 0, USER_BUFF_SIZE);
    for (uint32_t i = VARS; i < POINTERS; ++i) user_buffer[i] = static_cast<uint8_t>(pick(0, 255));
    for (uint32_t p = POINTERS; p < MEM_END; p += 4) {
      uint32_t v = pick(0, 7) ? VARS + 4 * pick(0, 31) : unaligned_var();
      if (pick(0, 9) == 0) v = pick(0, 1) ? USER_BUFF_SIZE - 2 : 0xFFFFFFF0;
      std::memcpy(user_buffer + p, &v, 4);
    }
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Any byte of the variables that a 32-bit access stays inside: hosts
  // whose loads take an offset scaled by the width need another form there.
  uint32_t unaligned_var() { return VARS + pick(0, POINTERS - VARS - 4); }
  uint32_t var() {
    const int k = pick(0, 19);
    return k == 0 ? USER_BUFF_SIZE - 2 : k == 1 ? unaligned_var() : VARS + 4 * pick(0, 31);
  }
  uint32_t ptr() { return pick(0, 19) == 0 ? 0xFFFFFFFE : POINTERS + 4 * pick(0, 31); }
  uint32_t value() {
    const int k = pick(0, 3);
    return k == 0 ? 0 : k == 1 ? pick(1, 8) : k == 2 ? 0xFFFFFFFF : static_cast<uint32_t>(rng_());
  }
  uint8_t mode_bits() { return static_cast<uint8_t>(pick(0, 3) << 6); }

  void ldb_any(PcodeAsm& s) {
    static const char* const imm[] = {"ldb.u8", "ldb.s8", "ldb.u16", "ldb.s16", "ldb.32"};
    if (pick(0, 1) == 0)
      s.imm(imm[pick(0, 4)], value());
    else
      s.mem(pick(0, 3) ? "ldb.32" : "ldb.u16", var());
  }
  // ldb #base, add, sta.32: a base plus an index, stored.
  // Sometimes into a pointer slot, then a constant stored through it (or
  // through another).
  void index_address(PcodeAsm& s) {
    s.imm(pick(0, 1) ? "ldb.32" : "ldb.u8", value()).op(pick(0, 4) ? "add" : "sub");
    if (pick(0, 1)) {
      s.mem(pick(0, 4) ? "sta.32" : "sta.8", var());
      return;
    }
    const uint32_t slot = ptr();
    s.mem(pick(0, 4) ? "sta.32" : "sta.8", slot);
    s.imm(pick(0, 3) ? "lda.u8" : "lda.u16", value()).ind(pick(0, 4) ? "sta.8" : "sta.16", pick(0, 3) ? slot : ptr());
  }
  void jcc(PcodeAsm& s, std::vector<uint32_t>& jumps) {
    jumps.push_back(s.here());
    s.u8(static_cast<uint8_t>(pick(19, 29) | mode_bits())).u24(0);
  }

  // Any opcode byte, invalid ones included, with operands that point at the
  // variables; jumps and calls go forward.
  void any_instruction(PcodeAsm& s, std::vector<uint32_t>& jumps) {
    const uint8_t byte = static_cast<uint8_t>(pick(0, 255));
    const OpKind kind = op_kind(op_base(byte));
    uint32_t operand_bytes = op_valid(byte) ? op_length(byte) - 1 : 0;
    if (kind == OpKind::CODE24) jumps.push_back(s.here());
    s.u8(byte);
    if (operand_bytes != 0 && (kind == OpKind::FIELDLOAD || kind == OpKind::FIELD)) {
      s.u8(pick(0, 255));
      --operand_bytes;
    }
    const bool memory = op_takes_mode(kind);
    uint32_t v = value();
    if (memory && op_mode(byte) == OP_MODE_DIRECT) v = var();
    if (memory && op_mode(byte) == OP_MODE_INDIRECT) v = ptr();
    for (uint32_t i = 0; i < operand_bytes; ++i) s.u8(v >> (8 * i));
  }

  // A few sequences that nothing outside jumps into: the body of a loop or
  // of a called routine.
  void body(PcodeAsm& s, std::vector<uint32_t>& jumps) {
    std::vector<uint32_t> inside;
    ++depth_;
    for (int i = pick(1, 3); i > 0; --i) sequence(s, inside, jumps);
    --depth_;
  }

  void sequence(PcodeAsm& s, std::vector<uint32_t>& starts, std::vector<uint32_t>& jumps) {
    auto mark = [&] { starts.push_back(s.here()); };
    mark();
    const int kind = pick(0, 17);
    if (depth_ > 0 && kind >= 16) {
      s.op("nop");
      return;
    }
    switch (kind) {
      case 0:  // load, modify, maybe store
        if (pick(0, 1)) s.mem("lda.32", var()); else s.ind("lda.32", ptr());
        mark();
        ldb_any(s);
        mark();
        s.u8(static_cast<uint8_t>(pick(6, 8) | mode_bits()));
        mark();
        if (pick(0, 2)) s.mem(pick(0, 3) ? "sta.32" : "sta.16", var());
        break;
      case 1:  // compare and branch
        if (pick(0, 1)) {
          ldb_any(s);
          mark();
        }
        s.u8(static_cast<uint8_t>(0 | mode_bits()));
        mark();
        jcc(s, jumps);
        break;
      case 2: {  // constant store
        static const char* const imm[] = {"lda.u8", "lda.s8", "lda.u16", "lda.s16", "lda.32"};
        static const char* const st[] = {"sta.8", "sta.16", "sta.32"};
        const int k = pick(0, 5);
        if (k == 5) s.ldi(value()); else s.imm(imm[k], value());
        mark();
        if (pick(0, 1)) s.mem(st[pick(0, 2)], var()); else s.ind(st[pick(0, 2)], ptr());
        break;
      }
      case 3:  // byte copy through pointers
        s.ind("lda.u8", ptr());
        mark();
        s.ind(pick(0, 3) ? "sta.8" : "sta.32", ptr());
        break;
      case 4:  // variable move
        s.mem("lda.32", var());
        mark();
        if (pick(0, 1)) s.mem("sta.32", var()); else s.ind("sta.32", ptr());
        break;
      case 5:
        jcc(s, jumps);
        break;
      case 6:
        s.ldi(value());
        break;
      case 7:
        any_instruction(s, jumps);
        break;
      case 9:  // a variable compared and branched on
        s.mem("lda.32", var());
        mark();
        ldb_any(s);
        mark();
        s.op("cmp");
        mark();
        jcc(s, jumps);
        break;
      case 10: {  // a checked index turned into an element address
        s.mem("lda.32", var()).imm(pick(0, 1) ? "ldb.u16" : "ldb.32", pick(0, 3) ? VARS + 4 * pick(0, 31) : value());
        mark();
        s.op("cmp");
        mark();
        const uint32_t in_range = s.jump_fwd(pick(0, 3) ? "jlo" : "jge");
        mark();
        if (pick(0, 3)) s.sys(69); else s.op("nop");
        mark();
        s.imm("lda.u8", 0);
        s.bind(in_range);
        mark();
        index_address(s);
        break;
      }
      case 11:  // an index inside the variables, made an element address
        s.ldi(VARS + pick(0, 100));
        mark();
        index_address(s);
        break;
      case 12:  // a push onto a stack in data memory
        s.mem("lda.32", var());
        mark();
        s.ind("sta.32", ptr());
        mark();
        s.mem("lda.32", var()).imm("ldb.u8", 4).op(pick(0, 3) ? "add" : "sub").mem("sta.32", var());
        break;
      case 13:  // a result stored, then a pop
        if (pick(0, 1)) s.mem("sta.32", var());
        mark();
        s.mem("lda.32", var()).imm("ldb.u8", 4).op(pick(0, 3) ? "sub" : "add").mem("sta.32", var());
        mark();
        s.ind("lda.32", ptr());
        mark();
        s.mem(pick(0, 3) ? "sta.32" : "sta.16", var());
        break;
      case 14:  // a result combined with a variable
        s.op("xchg");
        mark();
        s.mem("lda.32", var());
        mark();
        s.op(pick(0, 4) ? (pick(0, 1) ? "add" : "sub") : "mul");
        mark();
        if (pick(0, 1)) s.mem(pick(0, 3) ? "sta.32" : "sta.8", var());
        break;
      case 15:  // a variable returned
        s.mem("lda.32", var());
        mark();
        s.op(pick(0, 3) ? "ret" : "nop");
        break;
      case 16: {  // a loop run 1 to 4 times on its own counter, maybe left early
        const uint32_t counter = COUNTERS + 4 * static_cast<uint32_t>(pick(0, 3));
        s.ldi(static_cast<uint32_t>(pick(1, 4))).mem("sta.32", counter);
        const uint32_t top = s.here();
        body(s, jumps);
        s.mem("lda.32", counter).imm("ldb.u8", 1).op("sub").mem("sta.32", counter);
        s.imm("ldb.u8", 0).op("cmp").jump(pick(0, 3) ? "jnz" : "jhi", top);
        break;
      }
      case 17: {  // a routine called once or twice, jumped over
        const uint32_t first = s.jump_fwd("call");
        const bool twice = pick(0, 1) != 0;
        const uint32_t second = twice ? s.jump_fwd("call") : 0;
        const uint32_t over = s.jump_fwd("jmp");
        s.bind(first);
        if (twice) s.bind(second);
        body(s, jumps);
        s.op("ret");
        s.bind(over);
        break;
      }
      default:
        s.u8(static_cast<uint8_t>(pick(0, 9) | mode_bits()));  // register operations
        break;
    }
  }

  std::mt19937 rng_;
  int depth_ = 0;
};

// Thousands of loads: the image is written over the last one without erasing
// the rest of the region, which neither the loader nor the code map reads.
void load(const std::vector<uint8_t>& code, bool debug) {
  TestProject p;
  p.code = code;
  p.debug = debug;
  p.var_size = STACK - p.var_base;  // the call stack beyond what the programs write
  const std::vector<uint8_t> image = zelk::test::build_image(p);
  std::memcpy(os_api_flash + FLASH_APP_BASE, image.data(), image.size());
  project.max_app_size = FLASH_SIZE;
  ASSERT_EQ(init_tb_proj(), PROJ_LOADED);
  pcode.set_pc(0);
  pcode.pm_sc_start_lev = 0;
  pcode.pm_reg_a = 0x12345678;
  pcode.pm_reg_b = 0x9ABCDEF0;
  pcode.pm_flags = 0;
}

// Off the end of the code a release build ends the handler, calls and all,
// where a debug build stops.
void as_release(State& s) {
  if (s.result != PCODE_BAD_ADDRESS) return;
  s.result = PCODE_DONE;
  s.sp -= PM_RET_SIZE * s.sc;
  s.sc = 0;
}

// Runs the program of `seed` from its start with the run permission granted.
State run_freely(const std::vector<uint8_t>& code, uint32_t seed, bool debug, bool translate) {
  Generator m(seed);
  m.memory();
  load(code, debug);
  pcode.pmrun = 1;
  jit_allow(translate);
  const State s = capture(exec_pcode(0, 1));
  jit_allow(true);
  return s;
}

TEST(PcodeFusion, ReleaseSequencesMatchSingleSteps) {
  zelk::test::fresh_runtime();
#if defined(__x86_64__) || defined(__aarch64__)
  ASSERT_TRUE(jit_available()) << "this host translates p-code";
#endif
  for (uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Generator g(seed);
    const std::vector<uint8_t> code = g.program();

    const State release = run_freely(code, seed, false, false);
    ASSERT_TRUE(run_freely(code, seed, false, true) == release) << "translated code differs from the release loop";

    Generator m2(seed);
    m2.memory();
    load(code, true);
    int r = PCODE_STOP;
    for (int check = 1; r == PCODE_STOP; check = 0) {
      pcode.pmrun = 0;
      r = exec_pcode(0, check);
    }
    State stepped = capture(r);
    as_release(stepped);

    for (bool translate : {false, true}) {
      State debug_run = run_freely(code, seed, true, translate);
      as_release(debug_run);
      ASSERT_TRUE(debug_run == stepped) << "the debug image running freely differs from its steps"
                                        << (translate ? " (translated)" : " (debug loop)");
    }
    EXPECT_EQ(release.result, stepped.result);
    EXPECT_EQ(release.pc, stepped.pc);
    EXPECT_EQ(release.a, stepped.a);
    EXPECT_EQ(release.b, stepped.b);
    EXPECT_EQ(release.f, stepped.f);
    EXPECT_EQ(release.sp, stepped.sp);
    EXPECT_EQ(release.sc, stepped.sc);
    EXPECT_EQ(release.sys, stepped.sys);
    ASSERT_TRUE(release.mem == stepped.mem) << "data memory differs";
    ASSERT_TRUE(release == stepped);
  }
}

}  // namespace
