// The keypad scan and key state machine on the virtual board's lines, one
// 10 ms tick per serv_kp call.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "src/io.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_kp.h"

namespace {

using Event = std::tuple<int, int, int>;  // tick, kind, code

// Matrix wiring: scan lines 4 and 5, return lines 6 and 7; key (s, r) has
// code s * 16 + r.
constexpr unsigned SCAN[] = {4, 5};
constexpr unsigned RET[] = {6, 7};

class KeypadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    kp_proc2_defaults();
    ev_state.en_ev2_kp = 1;
    ev_state.en_ev2_kp_overflow = 1;
    tick_ = 0;
  }

  static void lines(uint8_t* array, uint8_t* len, std::initializer_list<unsigned> list) {
    *len = 0;
    for (unsigned n : list) array[(*len)++] = static_cast<uint8_t>(n);
  }
  // The application makes the scan lines outputs (io.enabled) first: the
  // scan reads them before it drives them.
  void matrix() {
    for (unsigned n : SCAN) zelk_api_io_set_output(n, 1);
    lines(kp_state.kp_scan_mapping_array, &kp_state.kp_scan_mapping_len, {SCAN[0], SCAN[1]});
    lines(kp_state.kp_return_mapping_array, &kp_state.kp_return_mapping_len, {RET[0], RET[1]});
    kp_state.kp_enabled = 1;
  }
  void key(unsigned s, unsigned r, bool down) { board_.key(static_cast<int>(SCAN[s]), RET[r], down); }

  // Runs n ticks and takes the events each one stored.
  std::vector<Event> run(int n) {
    std::vector<Event> out;
    for (int i = 0; i < n; ++i) {
      ++tick_;
      serv_kp();
      for (uint8_t e = 0; e < kp_state.kp_buffer_len; ++e) {
        out.emplace_back(tick_, kp_state.kp_buffer[e][0], kp_state.kp_buffer[e][1]);
      }
      kp_state.kp_buffer_len = 0;
    }
    return out;
  }

  zelk::test::VirtualBoard board_;
  int tick_ = 0;
};

TEST_F(KeypadTest, HeldKeyWithTheDefaultDelays) {
  matrix();
  key(1, 0, true);
  std::vector<Event> events = run(210);
  key(1, 0, false);
  const std::vector<Event> after = run(110);
  events.insert(events.end(), after.begin(), after.end());
  const std::vector<Event> expected = {
      {4, KP_PRESSED, 16},      {104, KP_LONG_PRESSED, 16}, {154, KP_REPEAT, 16},
      {204, KP_REPEAT, 16},     {214, KP_RELEASED, 16},     {314, KP_LONG_RELEASED, 16},
  };
  EXPECT_EQ(events, expected);
  // The scan leaves the scan lines as it found them (driven high).
  EXPECT_EQ(board_.line(SCAN[0]).level, 1);
  EXPECT_EQ(board_.line(SCAN[1]).level, 1);
}

TEST_F(KeypadTest, DelaysAtTheirLimits) {
  matrix();
  kp_state.kp_pressdelay = 1;
  key(0, 1, true);
  EXPECT_EQ(run(2), (std::vector<Event>{{2, KP_PRESSED, 1}}));  // on the second tick

  SetUp();
  matrix();
  kp_state.kp_pressdelay = 0;  // never: the counter wraps and keeps cycling
  EXPECT_TRUE(run(600).empty());

  SetUp();
  matrix();
  key(0, 1, false);
  run(3);
  key(0, 1, true);  // shorter than the press delay
  run(2);
  key(0, 1, false);
  EXPECT_TRUE(run(200).empty());
}

TEST_F(KeypadTest, BouncesAddUpTowardsThePress) {
  matrix();
  kp_state.kp_pressdelay = 4;
  std::vector<Event> events;
  for (bool down : {true, true, false, true, true, true}) {
    key(0, 0, down);
    const std::vector<Event> e = run(1);
    events.insert(events.end(), e.begin(), e.end());
  }
  // Tick 1 starts the timing; down ticks 2, 4 and 5 count to 3; 6 is the 4th.
  EXPECT_EQ(events, (std::vector<Event>{{6, KP_PRESSED, 0}}));
}

TEST_F(KeypadTest, OverflowDisablesAndRaisesOneEvent) {
  matrix();
  kp_state.kp_genkpevent = 0;
  kp_state.kp_pressdelay = kp_state.kp_longpressdelay = kp_state.kp_repeatdelay = 1;
  key(0, 0, true);
  for (int i = 0; i < 40 && kp_state.kp_enabled != 0; ++i) serv_kp();
  EXPECT_EQ(kp_state.kp_enabled, 0);
  EXPECT_EQ(kp_state.kp_buffer_len, KP_BUFFER_SIZE);
  EXPECT_EQ(kp_state.kp_buffer_overflow, 1);
  EXPECT_EQ(kp_state.kp_buffer[0][0], KP_PRESSED);
  EXPECT_EQ(kp_state.kp_buffer[1][0], KP_LONG_PRESSED);
  EXPECT_EQ(kp_state.kp_buffer[15][0], KP_REPEAT);
  kp_check_events();
  kp_check_events();
  uint8_t rec[EV2_RECORD_MAX];
  ASSERT_EQ(ev2_fifo_out(rec), 0);
  EXPECT_EQ(rec[0], 0x15);
  EXPECT_EQ(ev2_fifo_out(rec), 1);  // once: the overflow event is disarmed
  EXPECT_EQ(kp_state.kp_buffer_len, KP_BUFFER_SIZE);  // polled mode keeps the entries
}

TEST_F(KeypadTest, KeyEventsGoToTheVmOneAtATime) {
  matrix();
  key(1, 1, true);
  run(5);
  save_key_event(KP_PRESSED, 99);
  ASSERT_EQ(kp_state.kp_buffer_len, 1);  // run() took the scan's event; this one waits
  save_key_event(KP_RELEASED, 98);
  kp_check_events();
  kp_check_events();
  uint8_t rec[EV2_RECORD_MAX];
  ASSERT_EQ(ev2_fifo_out(rec), 0);
  EXPECT_EQ(rec[0], 0x94);
  EXPECT_EQ(rec[1], KP_PRESSED);
  EXPECT_EQ(rec[2], 99);
  EXPECT_EQ(ev2_fifo_out(rec), 1);
  EXPECT_EQ(kp_state.kp_buffer_len, 1);
  ev_state.en_ev2_kp = 1;  // the handler ran
  kp_check_events();
  ASSERT_EQ(ev2_fifo_out(rec), 0);
  EXPECT_EQ(rec[2], 98);
}

TEST_F(KeypadTest, AutoDisableOnAListedEvent) {
  // Return lines only (no scan lines): a key joins its line to ground and
  // its code is the return line's index.
  lines(kp_state.kp_return_mapping_array, &kp_state.kp_return_mapping_len, {6, 7, 8, 9, 10, 11});
  const uint8_t pairs[] = {KP_PRESSED, 5};
  std::copy(pairs, pairs + 2, kp_state.kp_autodisable_array);
  kp_state.kp_autodisable_len = 2;
  kp_state.kp_enabled = 1;
  board_.key(-1, 11, true);
  EXPECT_EQ(run(10), (std::vector<Event>{{4, KP_PRESSED, 5}}));  // stored, then disabled
  EXPECT_EQ(kp_state.kp_enabled, 0);
}

TEST_F(KeypadTest, EncodedKeypadKeepsTheCodeThroughTheRelease) {
  lines(kp_state.kp_return_mapping_array, &kp_state.kp_return_mapping_len, {12, 13});
  kp_state.kp_mode = 1;
  kp_state.kp_enabled = 1;
  board_.set_input(12, 0);
  board_.set_input(13, 0);
  EXPECT_TRUE(run(5).empty());  // the idle code 0
  board_.set_input(12, 1);
  board_.set_input(13, 1);
  std::vector<Event> events = run(10);
  board_.set_input(12, 0);
  board_.set_input(13, 0);
  const std::vector<Event> after = run(110);
  events.insert(events.end(), after.begin(), after.end());
  EXPECT_EQ(events, (std::vector<Event>{{9, KP_PRESSED, 3}, {19, KP_RELEASED, 3}, {119, KP_LONG_RELEASED, 3}}));
}

TEST_F(KeypadTest, EncodedLockup) {
  lines(kp_state.kp_return_mapping_array, &kp_state.kp_return_mapping_len, {12, 13});
  kp_state.kp_mode = 1;
  kp_state.kp_lockupdelay = 5;
  kp_state.kp_enabled = 1;
  board_.set_input(12, 1);
  board_.set_input(13, 0);
  EXPECT_EQ(run(10), (std::vector<Event>{{4, KP_PRESSED, 1}, {5, KP_LOCKUP, 1}, {10, KP_LOCKUP, 1}}));
}

}  // namespace

namespace {

// The timer thread scans the keypad while the VM thread drives other lines:
// the GPIO registry and the board are shared between them.
TEST_F(KeypadTest, ScanRunsBesideLineWritesOfAnotherThread) {
  matrix();
  kp_state.kp_pressdelay = 1;
  key(0, 0, true);
  std::thread vm([] {
    for (int i = 0; i < 300; ++i) zelk_api_io_set_high(9 + i % 3, static_cast<unsigned>(i & 1));
  });
  for (int i = 0; i < 300; ++i) serv_kp();
  vm.join();
  EXPECT_EQ(kp_state.kp_buffer[0][0], KP_PRESSED);
  EXPECT_EQ(board_.line(11).level, 1);  // the last write of line 11 (i = 299)
}

}  // namespace
