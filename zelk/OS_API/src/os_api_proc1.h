// The OS main loop: runs on the main thread after start-up, takes in network
// frames, polls Wi-Fi, sockets and the keypad, and handles one entry of the
// OS event queue per pass (timer ticks, button edges, socket work, monitor
// status). It hands the processor to the VM thread when the application has
// events waiting and freezes on the VM thread's request.
#pragma once

#include <atomic>
#include <cstdint>

#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_events.h"

struct OsState {
  // Project load results: image damaged, not enough VM memory.
  std::atomic<uint8_t> appdataerr{0};
  std::atomic<uint8_t> appmemne{0};
  std::atomic<uint32_t> ether_fail{0};       // the Ethernet interface failed to start
  std::atomic<uint32_t> sys_timercount{0};   // half-seconds since start
  uint8_t button_ctr = 0;  // half-seconds since the last button event (VM running), max 255
  std::atomic<uint8_t> ether_link_status{0};
  std::atomic<uint8_t> ether_prev_link_status{0};  // the VM start clears it
  std::atomic<uint8_t> io_int_data{0};  // pending I/O line interrupt; no producer here

  // Freeze handshake: the VM thread's request and the loop's acknowledgement.
  std::atomic<uint8_t> proc1_freezerq{0};
  std::atomic<uint8_t> proc1_freezeok{0};
  // 1 from the loop's first pass on: before it nobody needs freezing.
  std::atomic<uint8_t> proc1_running{0};
  std::atomic<uint8_t> proc2_started{0};  // proc_switch has created the VM thread
  // 0 while the loop sleeps with no 10 ms work: a tick queued meanwhile does
  // not wake it and waits for the next wake-up (a frame, an event, the
  // half-second tick), as it would behind a busy loop.
  std::atomic<uint8_t> proc1_tick_wanted{1};

  // The monitor's login state; the two timers count half-seconds.
  uint8_t login_status = 0;
  uint8_t login_timer = 0;
  uint8_t login_challenge_obtained = 0;
  uint8_t login_challenge_timer = 0;
  uint8_t login_password_set = 0;
  uint8_t login_mac[6] = {};

  // While frozen: each socket's state when the freeze began.
  bool frozen = false;
  uint8_t freeze_sock_state[EV_SOCKETS] = {};
};
extern OsState os_state;

// Never returns: start-up (main_start, the init event, the timer thread),
// then os_api_proc1_pass for ever.
void os_api_proc1();
// Runtime initialisation and project load.
void main_start();
// Its login step: nobody logged in, no challenge, the stored password read.
void init_login_state();

// What one pass asks of the loop around it.
enum class Proc1Pass {
  next,       // work was done: start the next pass at once
  idle,       // nothing to do: wait for a frame, a wake-up or a timer tick
  switch_vm,  // the VM runs with events waiting: start it if need be, then wait
  frozen,     // frozen on the VM thread's request: wait for its release
};
Proc1Pass os_api_proc1_pass();
// One OS event entry (type in bits 4-7 of the low byte, argument high byte).
void os_api_proc1_handle_event(uint16_t entry);

// The socket service pass, then the keypad events.
void check_sockets_uarts();
// Queues the I/O interrupt event when io_int_data is set.
void check_interrupts();

// The VM thread's side of the freeze: request waits until the loop has
// stopped touching shared buffers (at once when the loop is not running);
// release lets it go on and waits for it to leave the freeze. Proc1Freeze
// holds the freeze for its scope. Never request it with the global lock
// held: the loop may be waiting for the lock and would never acknowledge.
void proc1_freeze_request();
void proc1_freeze_release();
struct Proc1Freeze {
  Proc1Freeze() { proc1_freeze_request(); }
  ~Proc1Freeze() { proc1_freeze_release(); }
  Proc1Freeze(const Proc1Freeze&) = delete;
  Proc1Freeze& operator=(const Proc1Freeze&) = delete;
};

// For the monitor while it waits inside a request for the VM thread: serves
// the VM thread's freeze handshake as a pass would, so that a system call
// freezing the loop is not left waiting for it. A freeze begun here holds
// until the pass, which stops after the monitor while the loop is frozen.
void proc1_serve_while_waiting();

// The timer thread has queued the 10 ms tick: wakes the loop if it wants it.
void proc1_tick_queued();
// Milliseconds until a 10 ms tick has work for the loop (sockets, serial
// ports, kernel sockets): 0 the next one, -1 none.
int32_t proc1_tick_due_ms();

// Where the monitor waits for the VM thread: the first call starts the VM
// thread (os_api_proc2); every call sleeps 1 ms.
void proc_switch();
// Starts the VM thread the first time it is called.
void proc2_start();

// The OS loop and the VM thread sleep until there is work for them. Whoever
// gives one of them work wakes it: queueing an OS or VM event does so
// itself; the VM thread wakes the OS loop when it has run (its system calls
// fill transmit buffers and its handlers re-enable events); the monitor
// wakes the VM thread when it asks for a property call or resumes it.
extern ZelkWake proc1_wakeup;
extern ZelkWake proc2_wakeup;
void proc1_wake();
void proc2_wake();
// The OS loop sleeps (or is about to): no pass of its own is near.
inline bool proc1_sleeping() { return proc1_wakeup.sleeping.load(std::memory_order_relaxed) != 0; }
