// Translated code against the interpreter on what random programs rarely
// reach: hand-set machine states, returns to addresses nothing called
// from, the end of data memory, and a new code map over an old one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tests/support/pcode_asm.h"
#include "tests/support/test_image.h"
#include "vm/jit.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

using zelk::test::PcodeAsm;

struct State {
  int result;
  uint32_t a, b, pc, sp;
  uint8_t f, sc;
  std::vector<uint8_t> mem;
  bool operator==(const State&) const = default;
};

void load(const std::vector<uint8_t>& code) {
  zelk::test::TestProject p;
  p.code = code;
  const std::vector<uint8_t> image = zelk::test::build_image(p);
  std::memcpy(os_api_flash + FLASH_APP_BASE, image.data(), image.size());
  project.max_app_size = FLASH_SIZE;
  ASSERT_EQ(init_tb_proj(), PROJ_LOADED);
}

struct Case {
  const char* name;
  std::function<void(PcodeAsm&)> code;
  std::function<void()> state;  // after the load: the hand-set state
};

State run(const Case& c, bool translate) {
  PcodeAsm s;
  c.code(s);
  load(s.code);
  std::memset(user_buffer, 0, USER_BUFF_SIZE);
  pcode.set_pc(0);
  pcode.pm_sc = pcode.pm_sc_start_lev = 0;
  pcode.pm_flags = 0;
  c.state();
  jit_allow(translate);
  const int r = exec_pcode(0, 1);
  jit_allow(true);
  return {r, pcode.pm_reg_a, pcode.pm_reg_b, pcode.pc(), pcode.pm_sp, pcode.pm_flags, pcode.pm_sc,
          std::vector<uint8_t>(user_buffer, user_buffer + USER_BUFF_SIZE)};
}

TEST(Jit, HandSetStatesEndAsInTheInterpreter) {
  const uint32_t end = USER_BUFF_SIZE;
  const Case cases[] = {
      {"flags no compare leaves (Z and C), tested and then compared", [](PcodeAsm& s) {
         s.jump("jhs", 9).op("ret").ldi(1).imm("ldb.u8", 1).op("cmp").jump("jf", 0x40).op("ret");
       }, [] { pcode.pm_flags = PM_FLAG_Z | PM_FLAG_C; }},
      {"a return below the start level wraps the depth", [](PcodeAsm& s) { s.op("ret"); },
       [] {
         pcode.pm_sc_start_lev = 5;
         pcode.pm_sp = 0x300;
         pm_put_return(user_buffer + 0x2FD, 0);
       }},
      {"a return to code nothing called from", [](PcodeAsm& s) {
         s.imm("lda.u8", 7).op("ret").imm("ldb.u8", 9).op("add").op("ret");
       }, [] {
         pcode.pm_sc = 1;
         pcode.pm_sp = 0x300;
         pm_put_return(user_buffer + 0x2FD, 3);
       }},
      {"a return from a slot outside data memory", [](PcodeAsm& s) { s.op("ret"); },
       [=] {
         pcode.pm_sc = 1;
         pcode.pm_sp = end + 3;
       }},
      {"a call whose return bytes would leave data memory", [](PcodeAsm& s) { s.jump("call", 0).op("ret"); },
       [=] { pcode.pm_sp = end - 2; }},
      {"the last return slot, then the last bytes loaded and stored", [](PcodeAsm& s) {
         s.jump("call", 5).op("ret").ldi(0xA1B2C3D4).mem("sta.16", end - 2).mem("lda.32", end - 4)
             .mem("ldb.u16", end - 2).mem("sta.32", end - 4).mem("lda.s16", end - 1).op("ret");
       }, [=] { pcode.pm_sp = end - 3; }},
      {"a call past the end of the code", [](PcodeAsm& s) { s.jump("call", 0x8000).op("ret"); }, [] {}},
      {"a jump past the end of the code", [](PcodeAsm& s) {
         s.ldi(0).jump("jmp", 0xFFFFFF);
       }, [] {}},
      {"a full call stack", [](PcodeAsm& s) { s.jump("call", 0).op("ret"); }, [] { pcode.pm_sp = 0x300; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const State interpreted = run(c, false);
    EXPECT_TRUE(run(c, true) == interpreted) << "result " << run(c, true).result << ", interpreter " << interpreted.result;
  }
}

// Calls that only compute on data memory run where translated code stands;
// the flags a long compare leaves are then tested by jumps of every kind.
TEST(Jit, PureCallsLeaveTheFlagsForTheJumpsAfterThem) {
  const uint16_t lcmp = *syscall_number("p2_sc_lcmp");
  ASSERT_TRUE(syscall_is_pure(lcmp));
  const Case c{"long compares", [lcmp](PcodeAsm& s) {
                 s.ldi(0x100).mem("sta.32", 0).ldi(0x104).mem("sta.32", 4);
                 const uint32_t pairs[][2] = {{5, 5}, {1, 0xFFFFFFFF}, {0xFFFFFFFF, 1}, {2, 1}, {0, 7}};
                 uint32_t out = 0x200;
                 for (const auto& p : pairs) {
                   s.ldi(p[0]).mem("sta.32", 0x100).ldi(p[1]).mem("sta.32", 0x104).sys(lcmp);
                   for (const char* j : {"jz", "jgt", "jhi", "jlt", "jlo", "jf"}) {
                     const uint32_t skip = s.jump_fwd(j);
                     s.ldi(out).mem("sta.32", out);
                     s.bind(skip);
                     out += 4;
                   }
                 }
                 s.op("ret");
               }, [] {}};
  const State interpreted = run(c, false);
  EXPECT_TRUE(run(c, true) == interpreted);
  EXPECT_EQ(interpreted.result, PCODE_DONE);
}

// The operations' edges, each result stored: shift counts at and past the
// width (and past a byte, of which only the low one counts), division and
// modulo by zero and INT_MIN / -1, wrap-around, every field byte of the
// field loads and inserts, and compares tested by jumps that stand apart
// from them (a nop between).
TEST(Jit, OperationEdgesEndAsInTheInterpreter) {
  const Case c{"operation edges", [](PcodeAsm& s) {
                 const uint32_t values[] = {0, 1, 15, 31, 32, 33, 255, 256, 288, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
                 uint32_t out = 0x1000;
                 const auto keep = [&](PcodeAsm& t) {
                   t.mem("sta.32", out);
                   out += 4;
                 };
                 for (uint32_t a : values) {
                   for (uint32_t b : values) {
                     for (const char* o : {"shl", "shr", "divu", "divs", "modu", "mods", "mul", "sub", "add", "neg"}) {
                       s.ldi(a).imm("ldb.32", b).op(o);
                       keep(s);
                     }
                     s.ldi(a).imm("ldb.32", b).op("cmp").op("nop");
                     for (const char* j : {"jz", "jnz", "jgt", "jge", "jhi", "jhs", "jlt", "jlo", "jf", "jf2"}) {
                       const uint32_t skip = s.jump_fwd(j);
                       s.ldi(out);
                       keep(s);
                       s.bind(skip);
                     }
                   }
                 }
                 s.ldi(0x8001F00Fu).mem("sta.32", 0x800);
                 for (uint32_t f = 0; f < 256; ++f) {
                   for (const char* l : {"lda.fu", "lda.fs"}) {
                     s.op(l).u8(f).u32(0x800);
                     keep(s);
                   }
                   s.op("ldb.fs").u8(f).u32(0x802).op("xchg");
                   keep(s);
                   s.imm("ldb.32", 0xA5A5A5A5u).ldi(0x12345678u ^ f).op("bfins").u8(f);
                   keep(s);
                   s.op("xchg");
                   keep(s);
                 }
                 s.op("ret");
               }, [] {}};
  const State interpreted = run(c, false);
  EXPECT_EQ(interpreted.result, PCODE_DONE);
  const State translated = run(c, true);
  EXPECT_TRUE(translated == interpreted);
  for (uint32_t i = 0; i < USER_BUFF_SIZE; i += 4) {
    if (std::memcmp(&translated.mem[i], &interpreted.mem[i], 4) != 0) {
      ADD_FAILURE() << "first difference at data address " << i;
      break;
    }
  }
}

// Conditional jumps over more host code than a short branch reaches (a
// megabyte on arm64): a loop whose forward exit and backward jump both
// span 50000 divisions, each a call to a helper in host code. It must be
// translated, not left to the interpreter, and end as the interpreter does.
TEST(Jit, ConditionalJumpsReachAcrossAMegabyteOfHostCode) {
  const Case c{"a far loop", [](PcodeAsm& s) {
                 s.ldi(0).mem("sta.32", 0x100);
                 const uint32_t top = s.here();
                 s.mem("lda.32", 0x100).imm("ldb.u8", 1).op("add").mem("sta.32", 0x100).imm("ldb.u8", 3).op("cmp");
                 const uint32_t done = s.jump_fwd("jhs");
                 s.imm("ldb.u8", 2);
                 for (int i = 0; i < 50000; ++i) s.op("divu");
                 s.mem("sta.32", 0x104).mem("lda.32", 0x100).imm("ldb.u8", 3).op("cmp").jump("jlo", top);
                 s.bind(done);
                 s.op("ret");
               }, [] {}};
  const State interpreted = run(c, false);
  EXPECT_EQ(interpreted.result, PCODE_DONE);
  EXPECT_EQ(interpreted.mem[0x100], 3);
  EXPECT_TRUE(run(c, true) == interpreted);
  JitRegs r{0, 0, pcode.pm_sp, 0, 0, 0, 0, pcode.pm_st_size, 0};
  EXPECT_EQ(jit_run(r), PCODE_DONE) << "translated";
}

// A raised attention word stops translated code where every loop and
// recursion passes: before a backward jump's target, a call's target and a
// return's address, with nothing there run yet.
TEST(Jit, RaisedAttentionStopsAtBackwardJumpsCallsAndReturns) {
  struct Stop {
    const char* name;
    std::function<void(PcodeAsm&)> code;
    uint32_t sc, sp;   // on entry, a return slot below sp when sc is 1
    uint32_t pc, sc_after, sp_after;
  } stops[] = {
      {"a backward jump", [](PcodeAsm& s) {
         s.mem("lda.32", 0x40).imm("ldb.u8", 1).op("add").mem("sta.32", 0x40).jump("jmp", 0);
       }, 0, 0x300, 0, 0, 0x300},
      {"a call", [](PcodeAsm& s) { s.jump("call", 5).op("ret").ldi(7).op("ret"); }, 0, 0x300, 5, 1, 0x303},
      {"a return", [](PcodeAsm& s) { s.op("ret").op("nop").op("nop").ldi(1).op("ret"); }, 1, 0x303, 3, 0, 0x300},
  };
  for (const Stop& t : stops) {
    SCOPED_TRACE(t.name);
    PcodeAsm s;
    t.code(s);
    load(s.code);
    std::memset(user_buffer, 0, USER_BUFF_SIZE);
    pm_put_return(user_buffer + 0x300, 3);
    JitRegs r{0, 0, t.sp, 0, 0, static_cast<uint8_t>(t.sc), 0, pcode.pm_st_size, 0};
    pcode.pm_attention.store(PM_ATTN_RUN);
    const int result = jit_run(r);
    pcode.pm_attention.store(0);
    EXPECT_EQ(result, JIT_ATTEND);
    EXPECT_EQ(r.pc, t.pc);
    EXPECT_EQ(r.sc, t.sc_after);
    EXPECT_EQ(r.sp, t.sp_after);
    EXPECT_EQ(user_buffer_load(0x40, 4), t.pc == 0 ? 1u : 0u) << "passes of the loop";
  }
}

// A loop whose exit depends on the code it runs: a stale translation of
// the first program would not run the second one's.
TEST(Jit, NewCodeMapRunsTheNewCode) {
  for (uint32_t add : {1u, 2u, 3u}) {
    PcodeAsm s;
    s.ldi(0).mem("sta.32", 0x200);
    const uint32_t top = s.here();
    s.mem("lda.32", 0x200).imm("ldb.u8", add).op("add").mem("sta.32", 0x200).imm("ldb.u8", 31).op("cmp");
    s.jump("jlo", top).op("ret");
    load(s.code);
    pcode.set_pc(0);
    pcode.pm_sc = pcode.pm_sc_start_lev = 0;
    ASSERT_EQ(exec_pcode(1, 1), PCODE_DONE);
    EXPECT_EQ(user_buffer_load(0x200, 4), (31 + add - 1) / add * add);
  }
}

}  // namespace
