// The pat, beep and button objects' system calls.
#include <gtest/gtest.h>

#include <string>

#include "src/io.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/virtual_board_fixture.h"
#include "zelk/OS_API/src/os_api_beep.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_pat.h"

using zelk::test::SyscallCall;
using zelk::test::get_value;
using zelk::test::set_u8;

namespace {

void play(const char* name, const std::string& pattern, uint8_t override_playing) {
  SyscallCall c;
  c.str(0, pattern);
  c.u8(4, override_playing);
  c.call(name);
}

TEST(PatSyscalls, ChannelsAndLineMaps) {
  pat_init_asm();
  set_u8("p2_sc_pat_channel_s", 9);
  EXPECT_EQ(get_value("p2_sc_pat_channel_g"), 4);
  set_u8("p2_sc_pat_redmap_s", 70);
  EXPECT_EQ(get_value("p2_sc_pat_redmap_g"), 60);
  set_u8("p2_sc_pat_redmap_s", 7);
  EXPECT_EQ(pat_state.pat_redmap_e[3], 7);
  set_u8("p2_sc_pat_channel_s", 0);  // the status LEDs have no line maps
  set_u8("p2_sc_pat_greenmap_s", 5);
  EXPECT_EQ(get_value("p2_sc_pat_greenmap_g"), 255);
  EXPECT_EQ(pat_state.pat_greenmap_e[0], 60);
}

TEST(PatSyscalls, PlayLoadsTheSelectedChannel) {
  pat_init_asm();
  set_u8("p2_sc_pat_channel_s", 2);
  play("p2_sc_pat_play", "RG*~", 0);
  const Pattern& p = pat_state.pat_e[1];
  EXPECT_EQ(p.en, 1);
  EXPECT_EQ(p.len, 2);
  EXPECT_EQ(p.red, 0x8000);
  EXPECT_EQ(p.green, 0x4000);
  EXPECT_EQ(p.loop, 1);
  EXPECT_EQ(p.fast, 1);
  play("p2_sc_pat_play", "B", 0);  // playing and no override: kept
  EXPECT_EQ(pat_state.pat_e[1].len, 2);
  play("p2_sc_pat_play", "B", 1);
  EXPECT_EQ(pat_state.pat_e[1].len, 1);
  EXPECT_EQ(pat_state.pat.en, 0);
}

TEST(BeepSyscalls, PlayAndDivider) {
  zelk::test::fresh_runtime();
  play("p2_sc_beep_play", "BR-B", 0);
  EXPECT_EQ(beep_state.beep.len, 3);
  EXPECT_EQ(beep_state.beep.red, 0xA000);
  SyscallCall c;
  c.u16(0, 0xBEEF);
  c.call("p2_sc_beep_divider_set");
  SyscallCall g;
  const uint32_t var = g.var(0, 2);
  g.call("p2_sc_beep_divider_get");
  EXPECT_EQ(SyscallCall::load(var, 2), 0xBEEFu);
}

TEST(ButtonSyscalls, PressedReadsTheLineAndTimeTheLastCount) {
  zelk::test::VirtualBoard board;
  EXPECT_EQ(get_value("p2_sc_button_pressed"), 0);
  board.button(true);
  EXPECT_EQ(get_value("p2_sc_button_pressed"), 1);
  ev_state.proc2_button_ctr = 17;
  EXPECT_EQ(get_value("p2_sc_button_time"), 17);
}

}  // namespace
