// The 10 ms timer thread and its services.
#include "zelk/OS_API/src/os_api_timer.h"

#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_beep.h"
#include "zelk/OS_API/src/os_api_button.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_proc1.h"

TimerState timer_state;

namespace {

void serv_timercountms() { timer_state.sys_timercountms.fetch_add(TIMER_PERIOD_MS); }

// Counts down only while en_ev2_tmr is set, that is from the end of the
// previous handler: the period runs from handler end to the next event.
void raise_system_timer_event() {
  if (ev_state.en_ev2_tmr.load() == 0) return;
  const uint8_t left = static_cast<uint8_t>(timer_state.var_per_ctr.load() - 1);
  timer_state.var_per_ctr.store(left);
  if (left != 0) return;
  timer_state.var_per_ctr.store(timer_state.ev2_tmr_period.load());
  static const uint8_t record[] = {ev2_record_byte(EV_SYS_TIMER)};
  // A refused event restores the flag: the next period tries again.
  ev2_raise(ev_state.en_ev2_tmr, record);
}

// The 10 ms tick has one outstanding at most; one the OS queue refused
// leaves the flag set, so the next tick is raised.
void raise_os_tick() {
  uint8_t expected = 1;
  if (!timer_state.en_ev_tmr_10ms.compare_exchange_strong(expected, 0)) return;
  if (ev_fifo_in(OS_EV_TICK_10MS, false) != 0) {
    timer_state.en_ev_tmr_10ms.store(1);
    return;
  }
  proc1_tick_queued();
}

// No enable flag: half-second ticks the OS loop has not taken accumulate.
void raise_half_second_tick() {
  const uint8_t left = static_cast<uint8_t>(timer_state.half_sec_ctr.load() - 1);
  if (left != 0) {
    timer_state.half_sec_ctr.store(left);
    return;
  }
  timer_state.half_sec_ctr.store(HALF_SEC_TICKS);
  ev_fifo_in(OS_EV_HALF_SEC);
}

}  // namespace

void init_asm() {
  timer_state.half_sec_ctr.store(HALF_SEC_TICKS);
  timer_state.ev2_tmr_period.store(EV2_TMR_PERIOD_DEFAULT);
  timer_state.var_per_ctr.store(EV2_TMR_PERIOD_DEFAULT);
  ev_state.pat_channel = 0;
  pat_init_asm();
}

void serv_proc2_tmr() {
  if (pcode.pmst.load() == 0) return;
  const uint16_t t = timer_state.proc2_tmr.load();
  if (t != PROC2_TMR_MAX) timer_state.proc2_tmr.store(static_cast<uint16_t>(t + 1));
}

void serv_event_timer() {
  raise_system_timer_event();
  raise_os_tick();
  raise_half_second_tick();
}

// The I/O lines raise no interrupts on this platform, so the interrupt-state
// check that would close the tick has nothing to do.
void timer() {
  serv_timercountms();
  serv_pat();
  serv_pat_e();
  serv_btn();
  serv_kp();
  serv_beep_pat();
  serv_proc2_tmr();
  serv_event_timer();
}

void os_api_timer_init() { timer(); }

void adjust_timer_interval(uint32_t start_ms) {
  const uint32_t spent = zelk_api_get_time() - start_ms;
  if (spent < TIMER_PERIOD_MS) zelk_api_sleep(TIMER_PERIOD_MS - spent);
}

void os_api_proc_timer() {
  for (;;) {
    const uint32_t t0 = zelk_api_get_time();
    timer();
    os_api_led_refresh();
    adjust_timer_interval(t0);
  }
}

int os_api_start_timer() { return zelk_api_create_thread(os_api_proc_timer); }
