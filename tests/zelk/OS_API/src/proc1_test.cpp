// The OS main loop's passes: ticks, wake-ups, button events and overruns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/sock_table.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_button.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/OS_API/src/os_api_timer.h"

namespace {

using std::chrono::milliseconds;

class Proc1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    timer_state.en_ev_tmr_10ms = 1;
    ev_state.en_ev2_nic_overflow = 1;
    button_state.btnst = 1;  // known released: the timer raises no button edge
    pcode.pmst = 1;
  }
  void TearDown() override { pcode.pmst = 0; }

  static std::vector<std::vector<uint8_t>> vm_records() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t rec[EV2_RECORD_MAX];
    while (ev2_fifo_out(rec) == 0) out.emplace_back(rec, rec + 1 + ev2_data_len(rec[0]));
    return out;
  }
  static void half_seconds(int n) {
    for (int i = 0; i < n; ++i) os_api_proc1_handle_event(OS_EV_HALF_SEC);
  }
};

// The OS loop blocked for 2 s catches up: four half-seconds counted, one
// 10 ms tick handled, and the 10 ms tick enabled again.
TEST_F(Proc1Test, LoopTakesTheTicksTheTimerAccumulated) {
  for (int i = 0; i < 200; ++i) timer();
  EXPECT_EQ(timer_state.en_ev_tmr_10ms.load(), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(os_api_proc1_pass(), Proc1Pass::next);
  EXPECT_EQ(os_state.sys_timercount.load(), 4u);
  EXPECT_EQ(timer_state.en_ev_tmr_10ms.load(), 1);
  uint16_t v;
  EXPECT_EQ(ev_fifo_out(&v), 1);
  timer();
  EXPECT_EQ(ev_fifo_out(&v), 0);  // the next 10 ms tick is raised again
  EXPECT_EQ(v, OS_EV_TICK_10MS);
}

// A loop asleep with no 10 ms work is not woken by the tick; the tick
// waits in the queue for the next wake-up, and no further tick is raised
// until the loop has handled it.
TEST_F(Proc1Test, TickWakesTheLoopOnlyWhileItWantsTicks) {
  os_state.proc1_tick_wanted = 0;
  const uint32_t before = zelk_api_wake_count(proc1_wakeup);
  timer();
  timer();
  EXPECT_EQ(zelk_api_wake_count(proc1_wakeup), before);
  EXPECT_EQ(timer_state.en_ev_tmr_10ms.load(), 0);
  uint16_t v;
  ASSERT_EQ(ev_fifo_out(&v), 0);
  EXPECT_EQ(v, OS_EV_TICK_10MS);
  os_api_proc1_handle_event(v);

  os_state.proc1_tick_wanted = 1;
  timer();
  EXPECT_EQ(zelk_api_wake_count(proc1_wakeup), before + 1);
  ASSERT_EQ(ev_fifo_out(&v), 0);
  EXPECT_EQ(v, OS_EV_TICK_10MS);
}

// The tick has work while a retransmission or resolution timer counts, a
// connection waits for a socket, or a serial port or kernel socket is
// polled; nothing else
// keeps the loop awake for it.
TEST_F(Proc1Test, TickIsDueOnlyWhileSomethingCountsOrPolls) {
  sock_init();
  os_api_lsock_initialize_buffers();  // no kernel socket left busy by an earlier test
  os_api_lsock_initialize_properties();
  EXPECT_EQ(proc1_tick_due_ms(), -1);
  struct Case {
    SockProto protocol;
    uint8_t state, retx_timer;
    uint32_t relay_seq;
    bool due;
  };
  const Case cases[] = {
      {PROTO_TCP, SST_SYN_RECEIVED, 200, 0, true}, {PROTO_TCP, SST_CONNECTED, 3, 0, true},
      {PROTO_TCP, SST_CONNECTED, 0, 0, false},     {PROTO_TCP, SST_CONNECTED, 3, 77, false},
      {PROTO_UDP, SST_CONNECTED, 3, 0, false},     {PROTO_UDP, SST_RESOLVING, 3, 0, true},
  };
  for (const Case& c : cases) {
    SockRecord& r = sock_rec(5);
    r.protocol = c.protocol;
    r.engine_state = c.state;
    r.retx_timer = c.retx_timer;
    r.relay_seq = c.relay_seq;
    EXPECT_EQ(proc1_tick_due_ms(), c.due ? 0 : -1) << int(c.protocol) << " " << int(c.state) << " " << int(c.retx_timer);
    // The due tick is the one that counts the timer down.
    sock_periodic_10ms();
    EXPECT_EQ(sock_rec(5).retx_timer, c.due ? c.retx_timer - 1 : c.retx_timer);
  }
  sock_init();
  ser_state.serial_ports[2].enabled = 1;
  EXPECT_EQ(proc1_tick_due_ms(), 0);
  ser_state.serial_ports[2].enabled = 0;
  EXPECT_EQ(proc1_tick_due_ms(), -1);
  // Kernel socket 0 is always served by the poll, but while it is idle with
  // no ports the poll has nothing to do.
  os_api_lsock_initialize_buffers();
  os_api_lsock_initialize_properties();
  EXPECT_EQ(proc1_tick_due_ms(), -1);
  lsock_state.socks[0].refresh = 1;  // ports to open
  EXPECT_EQ(proc1_tick_due_ms(), 0);
  lsock_state.socks[0].refresh = 0;
  lsock_state.socks[0].state = LSOCK_CONNECTING;
  EXPECT_EQ(proc1_tick_due_ms(), 0);
}

// Pressed for 3 s after 10 s of idle: the pressed event carries 20
// half-seconds, the released event 6. The count stops at 255 and does not
// run while the VM is stopped.
TEST_F(Proc1Test, ButtonEventsCarryTheHalfSecondsSinceTheLastOne) {
  half_seconds(20);
  os_api_proc1_handle_event(OS_EV_BUTTON_PRESSED);
  half_seconds(6);
  os_api_proc1_handle_event(OS_EV_BUTTON_RELEASED);
  half_seconds(300);
  os_api_proc1_handle_event(OS_EV_BUTTON_PRESSED);
  pcode.pmst = 0;
  half_seconds(4);
  os_api_proc1_handle_event(OS_EV_BUTTON_RELEASED);
  const std::vector<std::vector<uint8_t>> expected = {{0x5F, 20}, {0x50, 6}, {0x5F, 255}, {0x50, 0}};
  EXPECT_EQ(vm_records(), expected);
  EXPECT_EQ(os_state.sys_timercount.load(), 330u);
}

TEST_F(Proc1Test, UnknownTypesAreTakenAndIgnored) {
  ASSERT_EQ(ev_fifo_in(0x0130), 0);
  ASSERT_EQ(ev_fifo_in(0x00E0), 0);
  ASSERT_EQ(ev_fifo_in(0x0007), 0);  // type 0 with low bits set
  for (int i = 0; i < 3; ++i) EXPECT_EQ(os_api_proc1_pass(), Proc1Pass::next);
  uint16_t v;
  EXPECT_EQ(ev_fifo_out(&v), 1);
  EXPECT_TRUE(vm_records().empty());
  EXPECT_EQ(os_state.sys_timercount.load(), 0u);
}

TEST_F(Proc1Test, NetworkOverrunIsReportedOnceUntilHandled) {
  os_api_proc1_handle_event(OS_EV_NIC_OVERFLOW);
  os_api_proc1_handle_event(OS_EV_NIC_OVERFLOW);
  const std::vector<std::vector<uint8_t>> expected = {{0x0E}};
  EXPECT_EQ(vm_records(), expected);
  EXPECT_EQ(ev_state.en_ev2_nic_overflow.load(), 0);
}

// With nothing in the OS queue, a pass hands over to the VM when it runs
// and has events waiting, and only then.
TEST_F(Proc1Test, PassSwitchesToTheVmOnlyWhenItRunsWithEventsWaiting) {
  struct Case {
    uint8_t pmst;
    bool events;
    Proc1Pass expected;
  };
  const Case cases[] = {{1, true, Proc1Pass::switch_vm},
                        {0, true, Proc1Pass::idle},
                        {1, false, Proc1Pass::idle},
                        {0, false, Proc1Pass::idle}};
  for (const Case& c : cases) {
    ev2_fifo_init();
    if (c.events) {
      const uint8_t rec[] = {0x01};
      ev2_fifo_in(rec);
    }
    pcode.pmst = c.pmst;
    EXPECT_EQ(os_api_proc1_pass(), c.expected) << int(c.pmst) << c.events;
  }
  // An OS event is handled first; the hand-over waits for an empty queue.
  pcode.pmst = 1;
  const uint8_t init[] = {0x01};
  ev2_fifo_in(init);
  ev_fifo_in(0x30);
  EXPECT_EQ(os_api_proc1_pass(), Proc1Pass::next);
  EXPECT_EQ(os_api_proc1_pass(), Proc1Pass::switch_vm);
}

TEST_F(Proc1Test, PendingInterruptDataBecomesOneVmEvent) {
  os_state.io_int_data = 0x21;
  os_api_proc1_pass();
  os_api_proc1_pass();
  const std::vector<std::vector<uint8_t>> expected = {{0x53, 0x21}};
  EXPECT_EQ(vm_records(), expected);
  EXPECT_EQ(os_state.io_int_data.load(), 0);
}

// The monitor's login and challenge lapse after their count of half-seconds.
TEST_F(Proc1Test, LoginTimersCountDownHalfSeconds) {
  os_state.login_status = 1;
  os_state.login_timer = 3;
  os_state.login_challenge_obtained = 1;
  os_state.login_challenge_timer = 1;
  half_seconds(1);
  EXPECT_EQ(os_state.login_challenge_obtained, 0);
  EXPECT_EQ(os_state.login_status, 1);
  half_seconds(1);
  EXPECT_EQ(os_state.login_status, 1);
  half_seconds(1);
  EXPECT_EQ(os_state.login_status, 0);
  os_state.login_status = 1;  // a timer of 0 never logs out
  half_seconds(5);
  EXPECT_EQ(os_state.login_status, 1);
  EXPECT_EQ(os_state.login_timer, 0);
}

// main_start loads the project and records why one cannot run.
TEST_F(Proc1Test, MainStartRecordsTheProjectLoadResult) {
  struct Case {
    const char* what;
    bool erased;
    uint32_t var_size;
    uint8_t appdataerr, appmemne;
  };
  const Case cases[] = {
      {"loadable", false, 252, 0, 0},
      {"erased image", true, 252, 1, 0},
      {"variables past the data memory", false, USER_BUFF_SIZE, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    os_state.appdataerr = 0;
    os_state.appmemne = 0;
    zelk::test::TestProject p;
    p.code = {31};  // ret
    p.var_size = c.var_size;
    if (c.erased)
      zelk::test::write_app_image(std::vector<uint8_t>{0xFF});  // erased
    else
      zelk::test::write_app_image(zelk::test::build_image(p));
    project.max_app_size = 8388608;
    main_start();
    EXPECT_EQ(os_state.appdataerr.load(), c.appdataerr);
    EXPECT_EQ(os_state.appmemne.load(), c.appmemne);
  }
}

TEST_F(Proc1Test, FreezeWithoutARunningLoopReturnsAtOnce) {
  proc1_freeze_request();
  EXPECT_EQ(os_state.proc1_freezerq.load(), 0);
  proc1_freeze_release();
}

// The VM side asks for a freeze while another thread runs the loop: the loop
// acknowledges, handles no OS event until released, then goes on.
TEST_F(Proc1Test, FreezeHandshakeStopsTheLoopUntilReleased) {
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load())
      if (os_api_proc1_pass() != Proc1Pass::next) zelk_api_idle();
  });
  for (int i = 0; i < 5000 && os_state.proc1_running.load() == 0; ++i) zelk_api_idle();
  ASSERT_EQ(os_state.proc1_running.load(), 1);

  for (int round = 0; round < 3; ++round) {
    const uint32_t before = os_state.sys_timercount.load();
    {
      Proc1Freeze freeze;
      EXPECT_EQ(os_state.proc1_freezeok.load(), 1);
      ASSERT_EQ(ev_fifo_in(OS_EV_HALF_SEC), 0);
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_EQ(os_state.sys_timercount.load(), before);  // frozen: nothing handled
    }
    EXPECT_EQ(os_state.proc1_freezeok.load(), 0);
    for (int i = 0; i < 5000 && os_state.sys_timercount.load() == before; ++i) zelk_api_idle();
    EXPECT_EQ(os_state.sys_timercount.load(), before + 1);
  }
  stop = true;
  loop.join();
}

// A socket that was open when the freeze began and is closed when it ends
// (the VM side's work closed it) is told with socket state event 17; others
// are not.
TEST_F(Proc1Test, SocketClosedDuringAFreezeGetsEvent17) {
  sock_init();
  struct Case {
    uint8_t socket, before, after;
    bool event;
  };
  const Case cases[] = {
      {2, SST_CONNECTED, SST_CLOSED, true},   {3, SST_SYN_SENT, SST_CLOSED, true},
      {4, SST_CONNECTED, SST_CONNECTED, false}, {5, SST_CLOSED, SST_CLOSED, false},
      {6, SST_IDLE, SST_CLOSED, false},
  };
  for (const Case& c : cases) sock_rec(c.socket).engine_state = c.before;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop.load())
      if (os_api_proc1_pass() != Proc1Pass::next) zelk_api_idle();
  });
  for (int i = 0; i < 5000 && os_state.proc1_running.load() == 0; ++i) zelk_api_idle();
  {
    Proc1Freeze freeze;
    GlobalLock lock;
    for (const Case& c : cases) sock_rec(c.socket).engine_state = c.after;
  }
  for (int i = 0; i < 5000 && os_state.proc1_freezeok.load() != 0; ++i) zelk_api_idle();
  stop = true;
  loop.join();
  std::vector<std::vector<uint8_t>> expected;
  for (const Case& c : cases)
    if (c.event) expected.push_back({0x85, c.socket, 17});
  std::vector<std::vector<uint8_t>> state_events;
  for (const auto& r : vm_records())
    if (r[0] == 0x85) state_events.push_back(r);
  EXPECT_EQ(state_events, expected);
  sock_init();
}

}  // namespace
