// The io object's system calls on the virtual board (runtime lines 0-23
// mapped; line 3 belongs to a kernel driver).
#include <gtest/gtest.h>

#include "tests/support/syscall_fixture.h"
#include "tests/support/virtual_board_fixture.h"
#include "zelk/OS_API/src/os_api_io.h"

using zelk::test::SyscallCall;
using zelk::test::get_value;
using zelk::test::set_u8;

namespace {

class IoSyscalls : public ::testing::Test {
 protected:
  zelk::test::VirtualBoard board_;

  static uint32_t lineget(uint8_t line) {
    SyscallCall c;
    c.u8(0, line);
    const uint32_t var = c.var(1, 4, 0xAA);
    c.call("p2_sc_io_lineget");
    return SyscallCall::load(var, 4);
  }
  static void lineset(uint8_t line, uint8_t level) {
    SyscallCall c;
    c.u8(0, line);
    c.u8(1, level);
    c.call("p2_sc_io_lineset");
  }
};

TEST_F(IoSyscalls, SelectedLineDirectionAndState) {
  set_u8("p2_sc_io_num_set", 5);
  EXPECT_EQ(get_value("p2_sc_io_num_get", 1), 5u);
  EXPECT_EQ(get_value("p2_sc_io_enabled_get", 4), 0u);
  set_u8("p2_sc_io_enabled_set", 1);  // an output, driven high at once
  EXPECT_EQ(get_value("p2_sc_io_enabled_get", 4), 1u);
  EXPECT_EQ(board_.line(5).level, 1);
  set_u8("p2_sc_io_state_set", 0);
  EXPECT_EQ(get_value("p2_sc_io_state_get", 4), 0u);
  EXPECT_EQ(board_.line(5).level, 0);
  set_u8("p2_sc_io_state_set", 7);
  EXPECT_EQ(get_value("p2_sc_io_state_get", 4), 1u);

  set_u8("p2_sc_io_num_set", 6);
  board_.set_input(6, 0);
  EXPECT_EQ(get_value("p2_sc_io_state_get", 4), 0u);
  board_.set_input(6, 1);
  EXPECT_EQ(get_value("p2_sc_io_state_get", 4), 1u);
}

TEST_F(IoSyscalls, NoLineAndKernelLinesDoNothing) {
  set_u8("p2_sc_io_num_set", 200);
  EXPECT_EQ(get_value("p2_sc_io_num_get", 1), 60u);
  set_u8("p2_sc_io_enabled_set", 1);
  set_u8("p2_sc_io_state_set", 1);
  EXPECT_EQ(get_value("p2_sc_io_enabled_get", 4), 0u);
  EXPECT_EQ(get_value("p2_sc_io_state_get", 4), 0u);

  set_u8("p2_sc_io_num_set", 3);  // used by a kernel driver: unavailable
  set_u8("p2_sc_io_enabled_set", 1);
  EXPECT_EQ(get_value("p2_sc_io_enabled_get", 4), 0u);
  EXPECT_FALSE(board_.line(3).requested);
  lineset(3, 0);
  EXPECT_EQ(board_.line(3).level, 1);
  EXPECT_EQ(lineget(60), 0u);
}

TEST_F(IoSyscalls, LineCallsAndInvert) {
  set_u8("p2_sc_io_num_set", 9);
  set_u8("p2_sc_io_enabled_set", 1);
  lineset(9, 0);
  EXPECT_EQ(lineget(9), 0u);
  SyscallCall c;
  c.u8(0, 9);
  c.call("p2_sc_io_state_invert");
  EXPECT_EQ(lineget(9), 1u);
  c.call("p2_sc_io_state_invert");
  EXPECT_EQ(board_.line(9).level, 0);
}

TEST_F(IoSyscalls, InterruptPropertiesAreStoredOnly) {
  set_u8("p2_sc_io_intnum_set", 5);
  EXPECT_EQ(get_value("p2_sc_io_intnum_get", 1), 0u);
  set_u8("p2_sc_io_intenabled_s", 9);
  EXPECT_EQ(get_value("p2_sc_io_intenabled_g", 1), 1u);
  set_u8("p2_sc_io_intenabled_s", 0);
  EXPECT_EQ(get_value("p2_sc_io_intenabled_g", 1), 0u);
}

}  // namespace
