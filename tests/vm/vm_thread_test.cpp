// The VM thread's event loop driven step by step on the test's thread, with
// real project images loaded through the loader.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/fresh_runtime.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/test_image.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_timer.h"

namespace {

using zelk::test::PcodeAsm;
using zelk::test::TestHandler;
using zelk::test::TestProject;

// Variables of the test programs (inside the image's variable area 4-255).
constexpr uint32_t SEQ = 0x10;  // sequence counter shared by the marks
constexpr uint32_t VAR = 0x20;  // counters and marks from here, 4 bytes each
constexpr uint32_t PARAM = 0xC0;  // handler parameter areas from here
constexpr uint16_t SYS_EMPTY = 17;

uint32_t var(unsigned i) { return VAR + 4 * i; }
uint32_t load32(uint32_t addr) { return user_buffer_load(addr, 4); }

// Builds the code of a test program: the initialisation code at address 0,
// then the handlers.
struct Program {
  PcodeAsm a;
  std::vector<TestHandler> handlers;

  Program& count(uint32_t addr) {
    a.mem("lda.32", addr).imm("ldb.u8", 1).op("add").mem("sta.32", addr);
    return *this;
  }
  // SEQ += 1; addr = SEQ: records when the handler got here.
  Program& mark(uint32_t addr) {
    count(SEQ);
    a.mem("sta.32", addr);
    return *this;
  }
  Program& sys(uint16_t n) {
    a.sys(n);
    return *this;
  }
  Program& ret() {
    a.op("ret");
    return *this;
  }
  Program& handler(uint8_t event, uint32_t param = 0) {
    handlers.push_back({event, a.here(), param});
    return *this;
  }
  TestProject project(bool debug = false) const {
    TestProject p;
    p.code = a.code;
    p.handlers = handlers;
    p.debug = debug;
    return p;
  }
};

class VmThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { zelk::test::fresh_runtime(); }

  // Loads the program, queues the system-init event as the OS loop does,
  // and starts the thread (defaults, initialisation code).
  void start(const TestProject& p) {
    ASSERT_EQ(zelk::test::load_test_project(p), PROJ_LOADED);
    if (p.debug) {  // the monitor's start command
      pcode.pmst = 1;
      pcode.pmrun = 1;
    }
    queue({0x01});
    os_api_proc2_start();
  }
  static void queue(std::vector<uint8_t> record) { ASSERT_EQ(ev2_fifo_in(record.data()), 0); }
  // Steps until the thread has nothing to do; the number of steps.
  static int run_until_idle() {
    for (int i = 1; i < 100000; ++i)
      if (os_api_proc2_step() == Proc2Step::idle) return i;
    ADD_FAILURE() << "the VM thread never went idle";
    return 0;
  }
  static std::vector<uint16_t> os_events() {
    std::vector<uint16_t> out;
    uint16_t v;
    while (ev_fifo_out(&v) == 0) out.push_back(v);
    return out;
  }
};

TEST_F(VmThreadTest, RunsInitialisationThenSystemInitAndTimerHandlers) {
  Program prog;
  prog.count(var(0)).ret();
  prog.handler(1).count(var(1)).ret();
  prog.handler(2).count(var(2)).ret();
  start(prog.project());
  run_until_idle();
  EXPECT_EQ(load32(var(0)), 1u);
  EXPECT_EQ(load32(var(1)), 1u);
  EXPECT_EQ(pcode.pmex.load(), 0u);

  for (int period = 1; period <= 3; ++period) {
    for (int t = 0; t < EV2_TMR_PERIOD_DEFAULT; ++t) timer();
    run_until_idle();
    EXPECT_EQ(load32(var(2)), static_cast<uint32_t>(period));
    EXPECT_EQ(ev_state.en_ev2_tmr.load(), 1u);
  }
  EXPECT_EQ(load32(var(0)), 1u);  // the initialisation code ran once
}

// The next system-timer period counts from the end of the previous handler:
// a handler that spans several ticks holds the countdown, and with period 1
// the next event comes one tick after the handler finished.
TEST_F(VmThreadTest, SlowTimerHandlerDelaysTheNextPeriod) {
  Program prog;
  prog.ret();
  prog.handler(2).count(var(0)).sys(SYS_EMPTY).sys(SYS_EMPTY).sys(SYS_EMPTY).ret();
  start(prog.project());
  run_until_idle();
  timer_state.ev2_tmr_period = 1;
  timer_state.var_per_ctr = 1;

  int raised = 0, finished_at = -1;
  for (int tick = 0; tick < 60; ++tick) {
    timer();
    if (ev_state.ev2_fifo[ev_state.ev2_fifo_out_ptr.load()].load() != 0) {
      ++raised;
      if (finished_at >= 0) {
        EXPECT_EQ(tick, finished_at + 1);
      }
    }
    const bool was_enabled = ev_state.en_ev2_tmr.load() != 0;
    os_api_proc2_step();
    if (!was_enabled && ev_state.en_ev2_tmr.load() != 0) finished_at = tick;
  }
  EXPECT_GE(raised, 5);
  EXPECT_LE(raised, 20);  // the handler's ticks were not counted
  EXPECT_NEAR(load32(var(0)), raised, 1);
}

// Events whose object has no handler are dropped and their enable flag is
// set again at once, so the producer raises the next one.
TEST_F(VmThreadTest, EventWithoutHandlerReenablesItsFlagAtOnce) {
  struct Case {
    std::vector<uint8_t> record;
    ev_flag* flag;
  };
  const Case cases[] = {
      {{0x43, 5}, &ev_state.en_ev2_sock_inband[5]},
      {{0x44, 2}, &ev_state.en_ev2_sock_data[2]},  // also: no received packet
      {{0x46, 31}, &ev_state.en_ev2_sock_overrun[31]},
      {{0x58, 0}, &ev_state.en_ev2_sock_postdata[0]},
      {{0x49, 1}, &ev_state.en_ev2_ser_esc[1]},
      {{0x4A, 3}, &ev_state.en_ev2_ser_data[3]},
      {{0x4C, 0}, &ev_state.en_ev2_ser_overrun[0]},
      {{0x0E}, &ev_state.en_ev2_nic_overflow},
      {{0x53, 9}, &ev_state.en_ev2_io_int},
      {{0x94, 1, 65}, &ev_state.en_ev2_kp},
      {{0x15}, &ev_state.en_ev2_kp_overflow},
  };
  Program prog;
  prog.ret();
  start(prog.project());
  run_until_idle();
  for (const Case& c : cases) {
    c.flag->store(EV_DISABLED);
    queue(c.record);
    run_until_idle();
    EXPECT_EQ(c.flag->load(), EV_ENABLED) << "record " << int(c.record[0]);
  }
  ev_state.en_ev2_tmr = 0;
  queue({0x02});
  run_until_idle();
  EXPECT_EQ(ev_state.en_ev2_tmr.load(), 1u);
}

TEST_F(VmThreadTest, HandlerGetsItsParameterAndSelectedObject) {
  struct Case {
    uint8_t event;
    std::vector<uint8_t> record;
    std::vector<uint8_t> param;
  };
  const Case cases[] = {
      {5, {0x85, 4, 0x63}, {0x63, 0x63 >> 5}},
      {18, {0x92, 0x12, 0x34}, {0x34, 0x12}},
      {19, {0x53, 0x81}, {0x81}},
      {20, {0x94, 2, 0x41}, {2, 0x41}},
      {22, {0x56, 7}, {7}},
      {23, {0x57, 9}, {9}},
      {26, {0x9A, 1, 3}, {3}},
  };
  Program prog;
  prog.ret();
  for (unsigned i = 0; i < std::size(cases); ++i) prog.handler(cases[i].event, PARAM + 4 * i).count(var(i)).ret();
  prog.handler(8).ret();
  prog.handler(9).ret();
  prog.handler(31).ret();
  start(prog.project());
  run_until_idle();
  for (unsigned i = 0; i < std::size(cases); ++i) {
    queue(cases[i].record);
    run_until_idle();
    EXPECT_EQ(load32(var(i)), 1u) << int(cases[i].event);
    for (unsigned k = 0; k < cases[i].param.size(); ++k)
      EXPECT_EQ(user_buffer[PARAM + 4 * i + k], cases[i].param[k]) << int(cases[i].event) << " byte " << k;
  }
  EXPECT_EQ(ev_state.sock_num, 4);  // event 5 selected its socket

  queue({0x48, 3});
  queue({0x49, 2});
  queue({0x5F, 20});
  run_until_idle();
  EXPECT_EQ(ev_state.pat_channel, 3);
  EXPECT_EQ(ev_state.ser_num, 2);
  EXPECT_EQ(ev_state.ev2_origin, 2);
  EXPECT_EQ(ev_state.proc2_button_ctr, 20);
}

TEST_F(VmThreadTest, UnusedCodesAndMalformedRecordsAreDropped) {
  Program prog;
  prog.ret();
  prog.handler(10).count(var(0)).ret();
  prog.handler(4).count(var(1)).ret();
  start(prog.project());
  run_until_idle();
  queue({0x1D});        // code 29: not used
  queue({0x0A});        // serial data arrival without its port byte
  queue({0x4A, 4});     // port 4 does not exist
  queue({0x44, 32});    // nor socket 32
  queue({0x4A, 1});
  run_until_idle();
  EXPECT_EQ(load32(var(0)), 1u);
  EXPECT_EQ(load32(var(1)), 0u);
  EXPECT_EQ(ev_state.ser_num, 1);
}

// A handler waiting in do events lets others run, nested two deep; a second
// event of a suspended handler's code is dropped and its flag set again;
// the handlers resume innermost first.
TEST_F(VmThreadTest, DoEventsNestsAndResumesInnermostFirst) {
  constexpr uint16_t DOEVENTS = 135;
  Program prog;
  prog.ret();
  prog.handler(10).mark(var(0)).sys(DOEVENTS).mark(var(1)).ret();
  prog.handler(2).mark(var(2)).sys(DOEVENTS).mark(var(3)).ret();
  prog.handler(20).mark(var(4)).ret();
  start(prog.project());
  run_until_idle();
  const uint32_t sp0 = pcode.pm_sp;

  for (auto& f : ev_state.en_ev2_ser_data) f = EV_DISABLED;
  ev_state.en_ev2_tmr = 0;
  ev_state.en_ev2_kp = 0;
  queue({0x4A, 1});
  queue({0x02});
  queue({0x4A, 2});
  queue({0x94, 1, 2});
  run_until_idle();

  EXPECT_EQ(load32(var(0)), 1u);  // serial handler, before do events
  EXPECT_EQ(load32(var(2)), 2u);  // timer handler inside it
  EXPECT_EQ(load32(var(4)), 3u);  // keypad handler inside both
  EXPECT_EQ(load32(var(3)), 4u);  // the timer handler resumes first
  EXPECT_EQ(load32(var(1)), 5u);  // then the serial handler
  EXPECT_EQ(load32(SEQ), 5u);
  EXPECT_EQ(ev_state.en_ev2_ser_data[2].load(), EV_ENABLED);  // dropped, re-enabled
  EXPECT_EQ(ev_state.en_ev2_ser_data[1].load(), EV_ENABLED);  // after its handler
  EXPECT_EQ(ev_state.en_ev2_tmr.load(), 1u);
  EXPECT_EQ(vm_thread.doev_stack_ptr, 0);
  EXPECT_EQ(pcode.pm_sc, 0);
  EXPECT_EQ(pcode.pm_sp, sp0);
  EXPECT_EQ(project.evh[10].suspended, 0);
  EXPECT_EQ(project.evh[2].suspended, 0);
  EXPECT_EQ(ev_state.ser_num, 1);  // the serial handler's port restored
}

// A record dropped because a handler of its code waits in do events sets
// its object's flag back only for the codes whose producer must raise the
// event again; the others keep theirs as the drop left it.
TEST_F(VmThreadTest, RecordDroppedWhileItsCodeWaitsReenablesOnlyItsProducers) {
  struct Case {
    uint8_t event, byte;
    ev_flag* flags;
    uint8_t after_drop;
  };
  const Case cases[] = {
      {3, 0x43, ev_state.en_ev2_sock_inband, EV_ENABLED},    {6, 0x46, ev_state.en_ev2_sock_overrun, EV_ENABLED},
      {9, 0x49, ev_state.en_ev2_ser_esc, EV_ENABLED},        {10, 0x4A, ev_state.en_ev2_ser_data, EV_ENABLED},
      {12, 0x4C, ev_state.en_ev2_ser_overrun, EV_ENABLED},   {11, 0x4B, ev_state.en_ev2_ser_sent, EV_DISABLED},
      {24, 0x58, ev_state.en_ev2_sock_postdata, EV_DISABLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.event));
    SetUp();
    Program prog;
    prog.ret();
    prog.handler(c.event).count(var(0)).sys(135).ret();
    start(prog.project());
    run_until_idle();
    c.flags[1] = EV_DISABLED;
    c.flags[2] = EV_DISABLED;
    queue({c.byte, 1});
    queue({c.byte, 2});
    run_until_idle();
    EXPECT_EQ(load32(var(0)), 1u);  // the second record ran no handler
    EXPECT_EQ(c.flags[2].load(), c.after_drop);
    EXPECT_EQ(project.evh[c.event].suspended, 0);
  }
}

// Where do events cannot suspend the handler it returns at once: in the
// events that forbid it, and without call-stack room.
TEST_F(VmThreadTest, DoEventsIsIgnoredWhereItCannotSuspend) {
  struct Case {
    uint8_t event;
    std::vector<uint8_t> record;
    uint32_t stack_bytes;
  };
  const Case cases[] = {
      {23, {0x57, 1}, 48},  // Wi-Fi event
      {5, {0x85, 1, 2}, 48},  // socket state change
      {10, {0x4A, 0}, 0},  // no call-stack level left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.event));
    SetUp();
    Program prog;
    prog.ret();
    prog.handler(c.event).mark(var(0)).sys(135).mark(var(1)).ret();
    prog.handler(17).mark(var(2)).ret();
    TestProject p = prog.project();
    p.stack_bytes = c.stack_bytes;
    start(p);
    run_until_idle();
    queue(c.record);
    queue({0x11});
    run_until_idle();
    EXPECT_EQ(load32(var(0)), 1u);
    EXPECT_EQ(load32(var(1)), 2u);  // went on at once, before the next event
    EXPECT_EQ(load32(var(2)), 3u);
    EXPECT_EQ(vm_thread.doev_stack_ptr, 0);
  }
}

// Release build: a fault skips the faulting instruction, a halt stops the
// machine but lets the running handler finish.
TEST_F(VmThreadTest, ReleaseBuildGoesOnAfterFaultsAndHalt) {
  Program prog;
  prog.ret();
  prog.handler(1).count(var(0));
  prog.a.u8(46);  // invalid opcode
  prog.count(var(1)).sys(69).count(var(2)).ret();
  start(prog.project());
  run_until_idle();
  EXPECT_EQ(load32(var(0)), 1u);
  EXPECT_EQ(load32(var(1)), 1u);
  EXPECT_EQ(load32(var(2)), 1u);
  EXPECT_EQ(pcode.pmst.load(), 0);
  EXPECT_EQ(syscall_state.pm_stat, PM_STAT_HALT);
  EXPECT_TRUE(os_events().empty());  // nothing reported to the monitor
}

// Debug build: a breakpoint stops the handler and tells the monitor; a
// property read is served while stopped; a step runs one instruction; a
// resume runs the handler to its end.
TEST_F(VmThreadTest, DebugStopStepAndResume) {
  Program prog;
  prog.ret();
  prog.handler(1).count(var(0));
  const uint32_t bp = prog.a.here();
  prog.count(var(1)).count(var(2)).ret();
  const TestProject p = prog.project(true);
  ASSERT_EQ(zelk::test::load_test_project(p), PROJ_LOADED);
  EXPECT_EQ(pcode.pmst.load(), 0);  // a debug build waits for the monitor
  pcode.pm_bp_arr[0] = bp;
  pcode.pm_bp_num = 1;
  pcode.pmst = 1;
  pcode.pmrun = 1;
  queue({0x01});
  os_api_proc2_start();

  run_until_idle();
  EXPECT_TRUE(vm_thread.stopped);
  EXPECT_EQ(pcode.pmst.load(), 0);
  EXPECT_EQ(pcode.pc(), bp);
  EXPECT_EQ(load32(var(0)), 1u);
  EXPECT_EQ(load32(var(1)), 0u);
  EXPECT_EQ(os_events(), std::vector<uint16_t>{OS_EV_MONITOR_STATUS});

  syscall_state.exec_syscall_num = SYS_EMPTY;
  syscall_state.property_gs = 0;
  vm_thread.need_exec_syscall = 1;
  EXPECT_EQ(os_api_proc2_step(), Proc2Step::idle);
  EXPECT_EQ(vm_thread.need_exec_syscall.load(), 0);
  EXPECT_TRUE(vm_thread.stopped);

  // Single step: one instruction, then stopped again.
  pcode.pmst = 1;
  pcode.pmrun = 0;
  run_until_idle();
  EXPECT_TRUE(vm_thread.stopped);
  EXPECT_GT(pcode.pc(), bp);
  EXPECT_EQ(os_events(), std::vector<uint16_t>{OS_EV_MONITOR_STATUS});

  pcode.pm_bp_num = 0;
  pcode.pmst = 1;
  pcode.pmrun = 1;
  run_until_idle();
  EXPECT_FALSE(vm_thread.stopped);
  EXPECT_EQ(load32(var(1)), 1u);
  EXPECT_EQ(load32(var(2)), 1u);
  EXPECT_EQ(pcode.pmex.load(), 0u);
}

TEST_F(VmThreadTest, MonitorPropertyReadWhileIdleRunsNoHandler) {
  Program prog;
  prog.ret();
  prog.handler(2).count(var(0)).ret();
  start(prog.project());
  run_until_idle();
  syscall_state.exec_syscall_num = SYS_EMPTY;
  vm_thread.need_exec_syscall = 1;
  // Busy: the queue is looked at in the next step, not slept over.
  EXPECT_EQ(os_api_proc2_step(), Proc2Step::busy);
  EXPECT_EQ(vm_thread.need_exec_syscall.load(), 0);
  EXPECT_EQ(load32(var(0)), 0u);
  EXPECT_EQ(pcode.pmex.load(), 0u);
}

// After a call that only computes on data memory, and went on, the OS loop
// is left asleep; every other busy step wakes it. The interpreter runs such
// calls itself; code that leaves every call to the VM thread (here, a call
// number set as it would leave it) meets this.
TEST_F(VmThreadTest, OnlyStepsThatMayGiveTheOsLoopWorkWakeIt) {
  const uint16_t len = *syscall_number("p2_sc_len");
  ASSERT_TRUE(syscall_is_pure(len));
  ASSERT_FALSE(syscall_is_pure(*syscall_number("p2_sc_lsock_getdata")));
  ASSERT_FALSE(syscall_is_pure(*syscall_number("p2_sc_random")));
  ASSERT_FALSE(syscall_is_pure(SYS_EMPTY));
  ASSERT_FALSE(syscall_is_pure(SYSCALL_COUNT));
  Program prog;
  prog.a.ldi(var(0)).mem("sta.32", 0).ldi(var(1)).mem("sta.32", 4);
  prog.sys(len).sys(SYS_EMPTY).sys(len).ret();
  start(prog.project());
  // The pure call ran inside the interpreter: the step ended at the next call.
  ASSERT_EQ(vm_thread.result, PCODE_SYSCALL);
  ASSERT_EQ(pcode.pm_syscall_num, SYS_EMPTY);
  std::vector<int> woke;
  for (int pass = 0; pass < 2; ++pass) {
    const uint32_t before = zelk_api_wake_count(proc1_wakeup);
    ASSERT_EQ(os_api_proc2_pass(), Proc2Step::busy);
    woke.push_back(static_cast<int>(zelk_api_wake_count(proc1_wakeup) - before));
  }
  // The empty call (the second pure call runs on inside it), then the handler's end.
  EXPECT_EQ(woke, (std::vector<int>{1, 1}));
}

}  // namespace
