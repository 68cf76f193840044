// LED and buzzer patterns, the status display and the button, stepped tick
// by tick (10 ms each) by calling the timer's services directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/beep.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_beep.h"
#include "zelk/OS_API/src/os_api_button.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace {

using Records = std::vector<std::vector<uint8_t>>;

Records vm_records() {
  Records out;
  uint8_t rec[EV2_RECORD_MAX];
  while (ev2_fifo_out(rec) == 0) out.emplace_back(rec, rec + 1 + ev2_data_len(rec[0]));
  return out;
}

// The status LEDs after a tick: "R", "G", "B" (both) or "-".
char leds() {
  const bool red = pat_state.os_api_led_red == 0, green = pat_state.os_api_led_green == 0;
  return red && green ? 'B' : (red ? 'R' : (green ? 'G' : '-'));
}

std::string runs(std::initializer_list<std::pair<char, int>> parts) {
  std::string s;
  for (auto [c, n] : parts) s.append(static_cast<size_t>(n), c);
  return s;
}

void load(Pattern* target, const std::string& text, uint8_t override_playing = 0, bool buzzer = false) {
  os_api_pat_load(target, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint8_t>(text.size()),
                  override_playing, buzzer);
}

class PatternTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    pat_state.os_api_led_red = pat_state.os_api_led_green = 1;
    pcode.pmst = 1;
  }
  void TearDown() override { pcode.pmst = 0; }

  static std::string channel0(int ticks) {
    std::string s;
    for (int i = 0; i < ticks; ++i) {
      serv_pat();
      s += leds();
    }
    return s;
  }
};

TEST_F(PatternTest, ChannelZeroStepsAndEnd) {
  struct Case {
    const char* pattern;
    std::string leds;  // one character per tick
    Records events;
  };
  const Case cases[] = {
      // 200 ms steps that repeat without an end event.
      {"R-G-~", runs({{'R', 20}, {'-', 20}, {'G', 20}, {'-', 20}, {'R', 20}}), {}},
      // One fast step of 100 ms; the end comes with the next step tick and
      // the LEDs go dark on the tick after it.
      {"B*", runs({{'B', 11}, {'-', 2}}), {{0x48, 0}}},
      {"**G", runs({{'G', 6}, {'-', 2}}), {{0x48, 0}}},
      // An empty pattern ends at the first step tick.
      {"", runs({{'-', 2}}), {{0x48, 0}}},
      // Only the first 16 of 20 steps play: 16 x 5 ticks, then the end.
      {"**GRGRGRGRGRGRGRGRGR", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    SetUp();
    load(&pat_state.pat, c.pattern);
    if (c.leds.empty()) {
      const std::string seen = channel0(16 * 5 + 1);
      EXPECT_EQ(seen.substr(0, 10), "GGGGGRRRRR");
      EXPECT_EQ(pat_state.pat.len, 16);
      EXPECT_EQ(seen.back(), 'R');  // the 16th step is still showing at the end
      EXPECT_EQ(vm_records(), (Records{{0x48, 0}}));
      continue;
    }
    EXPECT_EQ(channel0(static_cast<int>(c.leds.size())), c.leds);
    EXPECT_EQ(vm_records(), c.events);
  }
}

TEST_F(PatternTest, ReplacingNeedsOverride) {
  load(&pat_state.pat, "R~");
  channel0(3);
  load(&pat_state.pat, "G~");  // override 0 while playing: the old pattern continues
  EXPECT_EQ(channel0(30), runs({{'R', 30}}));
  load(&pat_state.pat, "G~", 1);
  EXPECT_EQ(channel0(2), "GG");
}

// Without a running application channel 0 blinks the application's state
// at 10 Hz (the phase turns every 5 ticks).
TEST_F(PatternTest, StatusDisplay) {
  struct Case {
    const char* name;
    uint8_t appdataerr, appmemne, pmst;
    std::string leds;
  };
  const Case cases[] = {
      {"damaged or missing image", 1, 0, 0, "RRRR-----RRRRR"},
      {"not enough memory", 0, 1, 0, "BBBB-----BBBBB"},
      {"loaded, not running", 0, 0, 0, "GGGG-----GGGGG"},
      {"running", 0, 0, 1, "--------------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    os_state.appdataerr = c.appdataerr;
    os_state.appmemne = c.appmemne;
    pcode.pmst = c.pmst;
    EXPECT_EQ(channel0(14), c.leds);
  }
}

TEST_F(PatternTest, IdentificationDarkensTheStatusForOneSecond) {
  pcode.pmst = 0;
  channel0(3);
  os_api_pat_identify();
  EXPECT_EQ(channel0(100), runs({{'-', 100}}));
  EXPECT_EQ(channel0(1), "G");
}

TEST_F(PatternTest, ExtraChannelDrivesItsLinesLowForOn) {
  zelk::test::VirtualBoard board;
  pat_state.pat_redmap_e[1] = 5;  // channel 2
  load(&pat_state.pat_e[1], "R-");
  std::string line5;
  for (int i = 0; i < 41; ++i) {
    serv_pat_e();
    line5 += static_cast<char>('0' + board.line(5).level);
  }
  EXPECT_EQ(line5, runs({{'0', 20}, {'1', 21}}));
  EXPECT_EQ(vm_records(), (Records{{0x48, 2}}));
  // Frozen while the application is stopped.
  load(&pat_state.pat_e[1], "R");
  pcode.pmst = 0;
  serv_pat_e();
  EXPECT_EQ(board.line(5).level, 1);
}

TEST_F(PatternTest, BuzzerIgnoresColoursAndEndsSilent) {
  zelk::test::VirtualBoard board;
  ASSERT_EQ(zelk_api_beep_init(), 1);
  load(&beep_state.beep, "BR-B", 0, true);  // the R is not a step
  std::string sound;
  for (int i = 0; i < 62; ++i) {
    serv_beep_pat();
    sound += zelk::board::buzzer().on ? 'B' : '-';
  }
  EXPECT_EQ(sound, runs({{'B', 20}, {'-', 20}, {'B', 20}, {'-', 2}}));
  EXPECT_EQ(zelk::board::buzzer().beeps, 2u);
  EXPECT_EQ(vm_records(), (Records{{0x11}}));
  zelk_api_beep_close();
}

// Button input per tick ("U" up, "P" pressed) and the OS events it raises
// ("R" released, "P" pressed, "." none).
TEST(ButtonService, DebouncesBothEdges) {
  struct Case {
    const char* name;
    const char* input;
    const char* events;
  };
  const Case cases[] = {
      {"up at start reports a release", "UU", "R."},
      {"a press counts after 40 ms", "UPPPPP", "R...P."},
      {"a bounce moves the count back", "UPPUPPPP", "R.....P."},
      {"a release counts after 40 ms", "UPPPPUUUUU", "R...P...R."},
      {"held at start: nothing until 40 ms after the release", "PPPPPUUUU", "........R"},
  };
  zelk::test::VirtualBoard board;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    button_state = ButtonState{};
    ev_fifo_init();
    std::string seen;
    for (const char* in = c.input; *in != '\0'; ++in) {
      board.button(*in == 'P');
      serv_btn();
      uint16_t v;
      seen += ev_fifo_out(&v) != 0 ? '.' : (v == OS_EV_BUTTON_PRESSED ? 'P' : (v == OS_EV_BUTTON_RELEASED ? 'R' : '?'));
    }
    EXPECT_EQ(seen, c.events);
  }
}

}  // namespace
