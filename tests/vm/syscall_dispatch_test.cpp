// Running system calls and properties by number, and the outcomes that stop the VM.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/fresh_runtime.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/ST_ZELK/syscalls_romfile.h"

namespace {

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    pcode.pmrun = 1;
    pcode.pmst = 1;
    syscall_state.pm_stat = 9;  // cleared by every call
  }
  int call(uint16_t n) {
    syscall_state.syscall_num = n;
    return p2_exe_syscall();
  }
};

TEST_F(Dispatch, EmptySlotContinues) {
  EXPECT_EQ(call(17), SYSCALL_CONTINUE);
  EXPECT_EQ(syscall_state.pm_stat, 0);
  EXPECT_EQ(pcode.pmrun, 1u);
}

TEST_F(Dispatch, HaltStopsRunAndState) {
  EXPECT_EQ(call(SYSCALL_HALT), SYSCALL_STOP);
  EXPECT_EQ(syscall_state.pm_stat, PM_STAT_HALT);
  EXPECT_EQ(pcode.pmrun, 0u);
  EXPECT_EQ(pcode.pmst, 0);
}

TEST_F(Dispatch, DoEventsIsLeftToTheVmThread) {
  EXPECT_EQ(call(SYSCALL_DOEVENTS), SYSCALL_DO_EVENTS);
  EXPECT_EQ(syscall_state.pm_stat, 0);
  EXPECT_EQ(pcode.pmrun, 1u);
  EXPECT_EQ(pcode.pmst, 1);
}

TEST_F(Dispatch, StatusOfTwoOrMoreWithdrawsRunPermission) {
  // memcpy (18) to a destination outside data memory reports a range error.
  user_buffer_store(0, 4, 0xFFFFFFF0);
  // The source and the length of 16 are in range. The destination plus 16 wraps to exactly 0 in 32
  // bits, so an end address computed that way would look small.
  user_buffer_store(4, 4, 0x100);
  user_buffer_store(8, 2, 16);
  EXPECT_EQ(call(18), SYSCALL_STOP);
  EXPECT_EQ(syscall_state.pm_stat, PM_STAT_RANGE);
  EXPECT_EQ(pcode.pmrun, 0u);
  EXPECT_EQ(pcode.pmst, 1) << "only halt stops the VM state";
}

TEST_F(Dispatch, NumbersPastTheTableAreNotCalled) {
  for (uint16_t n : {SYSCALL_COUNT, uint16_t{1000}, uint16_t{0xFFFF}}) {
    // Given again each round because the previous call withdrew it.
    pcode.pmrun = 1;
    EXPECT_EQ(call(n), SYSCALL_STOP) << n;
    EXPECT_EQ(syscall_state.pm_stat, 0);
    EXPECT_EQ(pcode.pmrun, 0u);
    EXPECT_EQ(pcode.pmst, 1);
  }
}

TEST_F(Dispatch, MonitorPropertyReadAndWriteUseTheScratchArea) {
  const uint16_t get = *syscall_number("p2_sc_romfile_pointer32_g");
  const uint16_t set = *syscall_number("p2_sc_romfile_pointer32_s");
  project.var_size = 0x800;
  const uint8_t params[] = {0xDE, 0xAD, 0xBE, 0xEF};
  // These bytes stand where a call finds its parameters, and they must read the same after both
  // property calls.
  std::memcpy(user_buffer, params, 4);

  romfile.r_fllen = 100;
  romfile.r_ptr = 0x42;
  syscall_state.exec_syscall_num = get;
  EXPECT_EQ(p2_invoke_property(0), SYSCALL_CONTINUE);
  EXPECT_EQ(user_buffer_load(0x800, 4), 0x42u) << "the result lands at var_size";
  EXPECT_EQ(std::memcmp(user_buffer, params, 4), 0) << "the parameter bytes are kept";
  EXPECT_EQ(syscall_state.syscall_num, get);

  user_buffer_store(0x800, 4, 50);
  syscall_state.exec_syscall_num = set;
  EXPECT_EQ(p2_invoke_property(1), SYSCALL_CONTINUE);
  EXPECT_EQ(romfile.r_ptr, 50u);
  EXPECT_EQ(user_buffer[0x801], 255) << "a string result there would have capacity 255";
  EXPECT_EQ(std::memcmp(user_buffer, params, 4), 0);
}

TEST_F(Dispatch, MonitorPropertyCallWithTheScratchAreaAtTheEnd) {
  // A scratch area that runs off data memory reads and writes nothing there.
  project.var_size = USER_BUFF_SIZE - 1;
  // Slot 17 is empty, so what gets tested is the scratch handling around the call: a 4-byte access
  // at the last byte would run past the end.
  syscall_state.exec_syscall_num = 17;
  EXPECT_EQ(p2_invoke_property(0), SYSCALL_CONTINUE);
  EXPECT_EQ(p2_invoke_property(1), SYSCALL_CONTINUE);
  EXPECT_EQ(user_buffer[USER_BUFF_SIZE - 1], 0);
}

}  // namespace
