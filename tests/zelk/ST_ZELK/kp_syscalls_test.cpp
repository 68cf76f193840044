// The kp object's system calls: setup properties, line lists, the polled
// buffer.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/syscall_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_kp.h"

using zelk::test::SyscallCall;
using zelk::test::get_text;
using zelk::test::get_value;
using zelk::test::set_text;
using zelk::test::set_u8;

namespace {

class KpSyscalls : public ::testing::Test {
 protected:
  void SetUp() override { kp_proc2_defaults(); }

};

TEST_F(KpSyscalls, LineLists) {
  struct Case {
    const char* text;
    const char* scan;       // as the scan-lines getter prints it
    const char* autodisable;
  };
  const Case cases[] = {
      {"1,2,3", "1,2,3", "1,2,3,0"},  // auto-disable codes are whole pairs
      {" 4, 5", "4,5", "4,5"},        // spaces before digits are skipped
      {"1 ,2", "1", "1,0"},           // a space after digits ends the list
      {"7,,8", "7,0,8", "7,0,8,0"},
      {"61,300", "60,44", "61,44"},   // lines are limited to 60; digits wrap at 256
      {"3x4", "3", "3,0"},
      {"1,2,3,4,5,6,7,8,9", "1,2,3,4,5,6,7,8", "1,2,3,4,5,6,7,8"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set_text("p2_sc_kp_scanlinesmapping_set", c.text);
    set_text("p2_sc_kp_returnlinesmapping_set", c.text);
    set_text("p2_sc_kp_autodisablecodes_set", c.text);
    EXPECT_EQ(get_text("p2_sc_kp_scanlinesmapping_get", 40), c.scan);
    EXPECT_EQ(get_text("p2_sc_kp_returnlinesmapping_get", 40), c.scan);
    EXPECT_EQ(get_text("p2_sc_kp_autodisablecodes_get", 40), c.autodisable);
  }
  set_text("p2_sc_kp_scanlinesmapping_set", "10,20,30");
  EXPECT_EQ(get_text("p2_sc_kp_scanlinesmapping_get", 5), "10,20");
  EXPECT_EQ(get_text("p2_sc_kp_scanlinesmapping_get", 4), "10");  // no comma without its entry
  EXPECT_EQ(get_text("p2_sc_kp_scanlinesmapping_get", 1), "1");
}

TEST_F(KpSyscalls, SetupOnlyWhileDisabledAndLimits) {
  set_u8("p2_sc_kp_pressdelay_set", 255);
  EXPECT_EQ(get_value("p2_sc_kp_pressdelay_get"), 254);
  set_u8("p2_sc_kp_mode_set", 7);
  EXPECT_EQ(get_value("p2_sc_kp_mode_get"), 1);
  set_u8("p2_sc_kp_enabled_set", 5);
  EXPECT_EQ(get_value("p2_sc_kp_enabled_get"), 1);
  set_u8("p2_sc_kp_pressdelay_set", 9);  // ignored while enabled
  set_text("p2_sc_kp_scanlinesmapping_set", "1,2");
  EXPECT_EQ(get_value("p2_sc_kp_pressdelay_get"), 254);
  EXPECT_EQ(get_text("p2_sc_kp_scanlinesmapping_get", 40), "");
  SyscallCall c;
  c.u16(0, 0x1234);
  c.call("p2_sc_kp_lockupdelay_set");
  EXPECT_EQ(kp_state.kp_lockupdelay, 0);
}

TEST_F(KpSyscalls, EnablingStartsCleanDisablingKeeps) {
  save_key_event(KP_PRESSED, 1);
  kp_state.kp_buffer_overflow = 1;
  kp_state.kp_key_state[5][0] = KP_FLAG_P;
  set_u8("p2_sc_kp_enabled_set", 1);
  EXPECT_EQ(kp_state.kp_buffer_len, 0);
  EXPECT_EQ(kp_state.kp_buffer_overflow, 0);
  EXPECT_EQ(kp_state.kp_key_state[5][0], 0);
  save_key_event(KP_PRESSED, 2);
  set_u8("p2_sc_kp_enabled_set", 0);
  EXPECT_EQ(kp_state.kp_buffer_len, 1);
  set_u8("p2_sc_kp_clearbuffer", 0);
  EXPECT_EQ(kp_state.kp_buffer_len, 0);
}

TEST_F(KpSyscalls, GetkeyPollsOnlyWithoutEventGeneration) {
  auto getkey = [] {
    SyscallCall c;
    const uint32_t kind = c.var(0, 1), code = c.var(4, 1), result = c.var(8, 1);
    c.call("p2_sc_kp_getkey");
    return std::to_string(SyscallCall::load(kind, 1)) + "," + std::to_string(SyscallCall::load(code, 1)) + "," +
           std::to_string(SyscallCall::load(result, 1));
  };
  save_key_event(KP_PRESSED, 17);
  save_key_event(KP_RELEASED, 17);
  EXPECT_EQ(getkey(), "255,255,1");  // events go to the VM
  set_u8("p2_sc_kp_genkpevent_set", 0);
  EXPECT_EQ(getkey(), "2,17,0");
  EXPECT_EQ(getkey(), "1,17,0");
  EXPECT_EQ(getkey(), "255,255,1");
}

}  // namespace
