// The debugger's controls and the ends of the code.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fresh_runtime.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"

namespace {

using zelk::test::load_test_project;
using zelk::test::PcodeAsm;
using zelk::test::TestProject;

// 0: ldi 1; 5: call 15; 9: ldi 2; 14: ret; 15: nop; 16: nop; 17: ret
std::vector<uint8_t> program() {
  // A full run passes 0, 5, 15, 16, 17, 9 and 14 and ends with 2 in A, which tells a finished run
  // from one stopped early.
  PcodeAsm s;
  s.ldi(1).jump("call", 15).ldi(2).op("ret").op("nop").op("nop").op("ret");
  return s.code;
}

class PcodeDebug : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    load(program(), true);
  }
  void load(std::vector<uint8_t> code, bool debug) {
    TestProject p;
    p.code = std::move(code);
    p.debug = debug;
    ASSERT_EQ(load_test_project(p), PROJ_LOADED);
    pcode.set_pc(0);
    pcode.pm_sc_start_lev = 0;
    pcode.pmrun = 1;
  }
};

TEST_F(PcodeDebug, BreakpointStopsBeforeAndResumesPastIt) {
  // The first slot holds an address the program does not reach and the second holds 0, so the stop
  // shows that the search goes past the first slot.
  pcode.pm_bp_arr[0] = 0x99;
  pcode.pm_bp_arr[1] = 0;
  pcode.pm_bp_num = 2;
  pcode.pm_reg_a = 7;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 0u);
  EXPECT_EQ(pcode.pmrun, 0u);
  EXPECT_EQ(pcode.pmra, 0u);
  EXPECT_EQ(pcode.pm_reg_a, 0u) << "reset cleared A";

  pcode.pmrun = 1;
  // The second argument 0 skips the checks before the first instruction. With 1 the run would stop
  // at address 0 again without moving.
  EXPECT_EQ(exec_pcode(0, 0), PCODE_DONE) << "the breakpoint stays armed but is stepped over";
  EXPECT_EQ(pcode.pm_reg_a, 2u);
}

TEST_F(PcodeDebug, BreakpointsBeyondTheCountAreIgnored) {
  // Address 9 is where the call returns to, so the run would stop there if this slot were
  // compared.
  pcode.pm_bp_arr[1] = 9;
  pcode.pm_bp_num = 1;
  pcode.pm_bp_arr[0] = 0x99;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_DONE);
}

TEST_F(PcodeDebug, SingleStepWithoutRunPermission) {
  // Without run permission, a call that skips the first check executes one instruction and stops:
  // 0 to 5, then through the call to 15.
  pcode.pmrun = 0;
  EXPECT_EQ(exec_pcode(1, 0), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 5u);
  EXPECT_EQ(pcode.pm_reg_a, 1u);
  EXPECT_EQ(exec_pcode(0, 0), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 15u);
  EXPECT_EQ(pcode.pm_sc, 1);
  EXPECT_EQ(exec_pcode(0, 1), PCODE_STOP) << "checked before the first instruction";
  EXPECT_EQ(pcode.pc(), 15u);
}

TEST_F(PcodeDebug, TemporaryBreakpoint) {
  pcode.pm_bp_temp = 16;
  pcode.pm_bp_temp_en = 1;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 16u);
  // The checked resume starts at 16 itself and would stop there again with the flag still set.
  pcode.pm_bp_temp_en = 0;
  pcode.pmrun = 1;
  EXPECT_EQ(exec_pcode(0, 1), PCODE_DONE);
}

TEST_F(PcodeDebug, CodeBlockStepping) {
  // Block [0, 9): the call leaves it, so the step ends at 15...
  pcode.cbs = 1;
  pcode.pm_cb_fr = 0;
  pcode.pm_cb_len = 9;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 15u);
  // ... unless calls made from the block run freely: then it ends at 9.
  pcode.set_pc(0);
  // The first part stopped inside the call, so the call depth and stack pointer are put back
  // before the program starts over.
  pcode.pm_sc = 0;
  pcode.pm_sp = project.pm_st_base;
  pcode.sbs = 1;
  // The block runs at call depth 0. Inside the routine the depth is 1, so addresses outside the
  // block do not end the step until the return to 9.
  pcode.pm_cb_sp = 0;
  pcode.pmrun = 1;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 9u);
  EXPECT_EQ(pcode.pm_sc, 0);
}

TEST_F(PcodeDebug, RunPermissionWithdrawnStopsAtOnce) {
  pcode.pmrun = 0;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 0u);
}

TEST_F(PcodeDebug, PendingDebugPrintStops) {
  // The print stops the run whether or not the first instruction is checked, and pmra is 1 here
  // where a breakpoint left it 0.
  for (int check : {0, 1}) {
    pcode.set_pc(5);
    pcode.debug_print_needed = 1;
    pcode.pmrun = 1;
    EXPECT_EQ(exec_pcode(0, check), PCODE_STOP);
    EXPECT_EQ(pcode.pc(), 5u);
    EXPECT_EQ(pcode.pmra, 1u);
  }
}

TEST(PcodeRelease, NoChecksExceptTheDebugPrintOnEntry) {
  zelk::test::fresh_runtime();
  TestProject p;
  p.code = program();
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);
  pcode.pm_sc_start_lev = 0;
  pcode.pm_bp_arr[0] = 0;
  pcode.pm_bp_num = 1;
  pcode.cbs = 1;
  pcode.pm_cb_len = 0;
  pcode.pmrun = 0;
  pcode.debug_print_needed = 1;
  pcode.set_pc(0);
  EXPECT_EQ(exec_pcode(1, 1), PCODE_DONE);
  EXPECT_EQ(pcode.pm_reg_a, 2u);

  pcode.set_pc(0);
  pcode.pmra = 0;
  EXPECT_EQ(exec_pcode(1, 0), PCODE_STOP);
  EXPECT_EQ(pcode.pmra, 1u);
  EXPECT_EQ(pcode.pc(), 0u);
  pcode.debug_print_needed = 0;
  pcode.pm_bp_num = 0;
  pcode.cbs = 0;
}

// Code at or past the end: a debug build stops there with the range error,
// a release build ends the handler (its calls dropped) and never wraps
// around into the initialisation code.
TEST(PcodeCodeEnd, ReachingPastTheCodeEndsTheHandler) {
  zelk::test::fresh_runtime();
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t start_pc;
    uint32_t pc;
  };
  const Case cases[] = {
      {"running off the end", {32, 32}, 0, 2},
      {"an operand cut by the end", {33, 1, 2}, 0, 5},
      {"jump past the end", {19, 0x00, 0x00, 0x80, 0}, 0, 0x800000},
      {"call past the end", {32, 18, 0xFF, 0xFF, 0xFF}, 0, 0xFFFFFF},
      {"start past the end", {31}, 0x1234, 0x1234},
  };
  for (bool debug : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << (debug ? ", debug" : ", release"));
      TestProject p;
      p.code = c.code;
      p.debug = debug;
      ASSERT_EQ(load_test_project(p), PROJ_LOADED);
      const uint32_t sp = pcode.pm_sp;
      pcode.set_pc(c.start_pc);
      pcode.pm_sc_start_lev = 0;
      pcode.pmrun = 1;
      syscall_state.pm_stat = 0;
      if (debug) {
        EXPECT_EQ(exec_pcode(1, 1), PCODE_BAD_ADDRESS);
        EXPECT_EQ(pcode.pc(), c.pc);
        EXPECT_EQ(pcode.pmrun, 0u);
        EXPECT_EQ(syscall_state.pm_stat, 10);
      } else {
        EXPECT_EQ(exec_pcode(1, 1), PCODE_DONE);
        EXPECT_EQ(pcode.pm_sc, 0) << "the call made on the way is dropped";
        EXPECT_EQ(pcode.pm_sp, sp);
      }
    }
  }
}

TEST(PcodeCodeEnd, ReturnToACorruptAddressEndsTheHandler) {
  zelk::test::fresh_runtime();
  // The return address on the stack is overwritten with one past the code.
  // 0: call 4; 4: ldi 0x654321; 9: sta.32 [pm_st_base]; 14: ret
  TestProject p;
  p.debug = true;
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);  // for pm_st_base
  PcodeAsm t;
  t.jump("call", 4).ldi(0x654321).mem("sta.32", project.pm_st_base).op("ret");
  p.code = t.code;
  ASSERT_EQ(load_test_project(p), PROJ_LOADED);
  pcode.set_pc(0);
  pcode.pm_sc_start_lev = 0;
  pcode.pmrun = 1;
  EXPECT_EQ(exec_pcode(1, 1), PCODE_BAD_ADDRESS);
  EXPECT_EQ(pcode.pc(), 0x654321u);
  EXPECT_EQ(pcode.pm_sc, 0);

  // A return below the start level with the stack pointer at the start of
  // data memory: its slot lies outside, so there is no address to go to.
  pcode.set_pc(14);
  pcode.pm_sc = 0;
  pcode.pm_sc_start_lev = 1;
  pcode.pm_sp = 1;
  pcode.pmrun = 1;
  EXPECT_EQ(exec_pcode(0, 1), PCODE_BAD_ADDRESS);
  pcode.pm_sc_start_lev = 0;
}

}  // namespace
