// Changes made from another thread while the interpreter runs a loop that
// never makes a system call: a stop request, debug mode switched on, a
// breakpoint set. The interpreter runs on a thread of its own here, as on
// the VM thread, and must come back within a bounded time.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "tests/support/fresh_runtime.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"

namespace {

using zelk::test::load_test_project;
using zelk::test::PcodeAsm;
using zelk::test::TestProject;

constexpr auto LIMIT = std::chrono::seconds(5);

// 0: lda.32 [0x40]; 5: ldb 1; 10: add; 11: sta.32 [0x40]; 16: ldb 0;
// 21: cmp; 22: jnz 0 (the count never wraps to 0 within the test);
// 26: ret. A counting loop: the release loop runs it as one fused step.
std::vector<uint8_t> counting_loop() {
  PcodeAsm s;
  s.mem("lda.32", 0x40).imm("ldb.32", 1).op("add").mem("sta.32", 0x40).imm("ldb.32", 0).op("cmp");
  s.jump("jnz", 0).op("ret");
  return s.code;
}

class PcodeAttention : public ::testing::Test {
 protected:
  void load(bool debug) {
    zelk::test::fresh_runtime();
    TestProject p;
    p.code = counting_loop();
    p.debug = debug;
    ASSERT_EQ(load_test_project(p), PROJ_LOADED);
    pcode.set_pc(0);
    pcode.pmrun = 1;
  }
  // Starts the interpreter on its own thread and lets it run a while.
  void start() {
    run_ = std::async(std::launch::async, [] { return exec_pcode(1, 1); });
    EXPECT_EQ(run_.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout) << "the loop ended by itself";
  }
  // Its result, or -1 when it did not come back in time (the test then
  // stops it the way the monitor would, so that the thread can be joined).
  int result() {
    if (run_.wait_for(LIMIT) != std::future_status::ready) {
      pcode.pdm = 1;
      pcode_attention(PM_ATTN_MODE);
      pcode_withdraw_run();
      run_.wait();
      return -1;
    }
    return run_.get();
  }
  void TearDown() override { pcode_set_breakpoints(nullptr, 0); }

  std::future<int> run_;
};

TEST_F(PcodeAttention, ReleaseLoopStopsWhenDebugModeAndAStopAreRequested) {
  load(false);
  start();
  pcode.pdm = 1;  // what a loadable command does first
  pcode_attention(PM_ATTN_MODE);
  pcode_withdraw_run();
  EXPECT_EQ(result(), PCODE_STOP);
  const uint32_t pc = pcode.pc();
  EXPECT_TRUE(pc == 0 || pc == 5 || pc == 10 || pc == 11 || pc == 16 || pc == 21 || pc == 22)
      << "stopped between instructions, at " << pc;
}

TEST_F(PcodeAttention, DebugLoopStopsOnAWithdrawnRunPermission) {
  load(true);
  start();
  pcode_withdraw_run();
  EXPECT_EQ(result(), PCODE_STOP);
}

TEST_F(PcodeAttention, BreakpointSetWhileRunningIsHonoured) {
  load(true);
  start();
  const uint32_t bp[] = {0x99, 21};
  pcode_set_breakpoints(bp, 2);
  EXPECT_EQ(result(), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 21u);
  // Resumed past it, the loop stops there again on its next pass.
  pcode.pmrun = 1;
  EXPECT_EQ(exec_pcode(0, 0), PCODE_STOP);
  EXPECT_EQ(pcode.pc(), 21u);
}

TEST_F(PcodeAttention, ReleaseLoopSwitchedBackToReleaseKeepsRunning) {
  // Debug mode on and off again with the run permission kept: the loop
  // looks, finds nothing to stop for, and goes on.
  load(false);
  start();
  pcode.pdm = 1;
  pcode_attention(PM_ATTN_MODE);
  pcode.pdm = 0;
  pcode_attention(PM_ATTN_MODE);
  EXPECT_EQ(run_.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  pcode.pdm = 1;
  pcode_attention(PM_ATTN_MODE);
  pcode_withdraw_run();
  EXPECT_EQ(result(), PCODE_STOP);
}

}  // namespace
