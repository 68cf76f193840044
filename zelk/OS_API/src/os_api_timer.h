// The 10 ms timer service: a thread that runs timer() every 10 ms (the
// millisecond counter, the LED, button, keypad and buzzer services, the VM's
// run-time counter, the system-timer event and the OS loop's ticks) and
// refreshes the LEDs after each pass.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t TIMER_PERIOD_MS = 10;
inline constexpr uint8_t HALF_SEC_TICKS = 50;
inline constexpr uint8_t EV2_TMR_PERIOD_DEFAULT = 50;  // 0.5 s
inline constexpr uint16_t PROC2_TMR_MAX = 65535;

// Written by the timer thread (and by the application's or the monitor's
// explicit writes), read elsewhere without the lock.
struct TimerState {
  std::atomic<uint32_t> sys_timercountms{0};  // milliseconds since start, wraps
  std::atomic<uint8_t> half_sec_ctr{0};       // ticks to the next half-second tick
  // Period of the application's system-timer event in ticks; 0 counts 256.
  std::atomic<uint8_t> ev2_tmr_period{0};
  std::atomic<uint8_t> var_per_ctr{0};     // ticks to the next system-timer event
  std::atomic<uint8_t> en_ev_tmr_10ms{0};  // the OS loop's 10 ms tick may be raised
  std::atomic<uint16_t> proc2_tmr{0};      // ticks while the VM runs, saturating
};
extern TimerState timer_state;

// Initial values of the timer and the pattern services; the OS loop calls it
// first thing.
void init_asm();
// One pass of timer() on the calling thread (start-up, before init_asm).
void os_api_timer_init();
// Creates the timer thread; 1 or 0 (logged; the system then runs without
// ticks).
int os_api_start_timer();
// One 10 ms tick.
void timer();
// The timer thread: never returns.
void os_api_proc_timer();
// Completes a period begun at start_ms: sleeps the rest of the 10 ms, or not
// at all when the pass overran (the period slips, nothing is made up).
void adjust_timer_interval(uint32_t start_ms);
// The VM run-time counter's step and the system-timer event / OS ticks step
// of timer(), in its order.
void serv_proc2_tmr();
void serv_event_timer();
