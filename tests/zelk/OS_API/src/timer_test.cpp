// The 10 ms timer's counters and the system-timer event.
#include <gtest/gtest.h>

#include <vector>

#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_timer.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    timer_state.en_ev_tmr_10ms = 1;
    ev_state.en_ev2_tmr = 1;
    pcode.pmst = 1;
  }
  void TearDown() override { pcode.pmst = 0; }

  static void ticks(int n) {
    for (int i = 0; i < n; ++i) timer();
  }
  // Takes the system-timer record if one is queued.
  static bool take_timer_event() {
    uint8_t rec[EV2_RECORD_MAX];
    if (ev2_fifo_out(rec) != 0) return false;
    EXPECT_EQ(rec[0], 0x02);
    return true;
  }
  static std::vector<uint16_t> drain_os_queue() {
    std::vector<uint16_t> out;
    uint16_t v;
    while (ev_fifo_out(&v) == 0) out.push_back(v);
    return out;
  }
};

TEST_F(TimerTest, MillisecondCounterAdvancesByTenAndWraps) {
  timer_state.sys_timercountms = 0xFFFFFFF6u;
  timer();
  EXPECT_EQ(timer_state.sys_timercountms.load(), 0u);
  ticks(3);
  EXPECT_EQ(timer_state.sys_timercountms.load(), 30u);
}

TEST_F(TimerTest, RunTimeCounterCountsOnlyWhileRunningAndSaturates) {
  ticks(5);
  EXPECT_EQ(timer_state.proc2_tmr.load(), 5);
  pcode.pmst = 0;
  ticks(5);
  EXPECT_EQ(timer_state.proc2_tmr.load(), 5);
  pcode.pmst = 1;
  timer_state.proc2_tmr = 65534;
  ticks(3);
  EXPECT_EQ(timer_state.proc2_tmr.load(), 65535);
}

// The count of a period starts only when the previous handler has finished
// (en_ev2_tmr back to 1): a handler spanning k ticks with period p gives an
// event every k + p ticks.
TEST_F(TimerTest, SystemTimerPeriodCountsFromTheEndOfTheHandler) {
  struct Case {
    uint8_t period;
    int handler_ticks;
    int expected_distance;  // ticks between two events
  };
  const Case cases[] = {{1, 0, 1}, {1, 2, 3}, {5, 0, 5}, {5, 7, 12}, {0, 0, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "period " << int(c.period) << " handler " << c.handler_ticks);
    ev2_fifo_init();
    timer_state.ev2_tmr_period = c.period;
    timer_state.var_per_ctr = c.period;
    ev_state.en_ev2_tmr = 1;
    std::vector<int> raised;
    int handler_left = -1;
    for (int t = 1; t <= 3 * c.expected_distance + 2; ++t) {
      timer();
      if (take_timer_event()) {
        raised.push_back(t);
        handler_left = c.handler_ticks;
      }
      // The VM ends the handler this many ticks later.
      if (handler_left == 0) ev_state.en_ev2_tmr = 1;
      if (handler_left >= 0) --handler_left;
    }
    ASSERT_GE(raised.size(), 2u);
    for (size_t i = 1; i < raised.size(); ++i)
      EXPECT_EQ(raised[i] - raised[i - 1], c.expected_distance);
  }
}

TEST_F(TimerTest, SystemTimerRefusedByAFullQueueComesAgainNextPeriod) {
  timer_state.ev2_tmr_period = 2;
  timer_state.var_per_ctr = 2;
  const uint8_t one[] = {0x01};
  while (ev2_fifo_in(one) == 0) {
  }
  ticks(2);
  EXPECT_EQ(ev_state.en_ev2_tmr.load(), 1u);  // not left at 0 by the refusal
  ev2_fifo_init();
  ticks(1);
  EXPECT_FALSE(take_timer_event());
  ticks(1);
  EXPECT_TRUE(take_timer_event());
  EXPECT_EQ(ev_state.en_ev2_tmr.load(), 0u);
}

TEST_F(TimerTest, NoSystemTimerEventBeforeTheVmEnablesIt) {
  ev_state.en_ev2_tmr = 0;
  ticks(200);
  EXPECT_FALSE(take_timer_event());
}

// An OS loop blocked for 2 s finds four half-second ticks waiting but only
// one 10 ms tick.
TEST_F(TimerTest, HalfSecondTicksAccumulateTenMillisecondTicksDoNot) {
  ticks(200);
  int half = 0, tens = 0;
  for (uint16_t v : drain_os_queue()) {
    half += v == OS_EV_HALF_SEC;
    tens += v == OS_EV_TICK_10MS;
  }
  EXPECT_EQ(half, 4);
  EXPECT_EQ(tens, 1);
  EXPECT_EQ(timer_state.en_ev_tmr_10ms.load(), 0);
}

TEST_F(TimerTest, TenMillisecondTickLostToAFullQueueIsRaisedLater) {
  timer_state.en_ev_tmr_10ms = 1;
  while (ev_fifo_in(0x30) == 0) {
  }
  timer();
  EXPECT_EQ(timer_state.en_ev_tmr_10ms.load(), 1);
  uint16_t v;
  ASSERT_EQ(ev_fifo_out(&v), 0);  // room for one entry
  timer();
  EXPECT_EQ(timer_state.en_ev_tmr_10ms.load(), 0);
  std::vector<uint16_t> q = drain_os_queue();
  EXPECT_EQ(q.back(), OS_EV_TICK_10MS);
}

TEST_F(TimerTest, IntervalSleepsTheRestOfTheTenMilliseconds) {
  const uint32_t t0 = zelk_api_get_time();
  adjust_timer_interval(t0);
  EXPECT_GE(zelk_api_get_time() - t0, 9u);
}

}  // namespace
