// The VM thread: takes event records out of ev2_fifo one at a time and runs
// the application's handler for each to completion, performing its system
// calls, do events and debugger stops on the way.
//
// The thread body is a state machine advanced by os_api_proc2_step, so that
// the thread itself is only "start, then step for ever, sleeping whenever a
// step found nothing to do" (until an event is queued or the monitor asks).
#pragma once

#include <atomic>
#include <cstdint>

#include "vm/event_codes.h"

inline constexpr unsigned DOEV_STACK_SIZE = 96;

// What a do-events call suspended.
struct DoevRecord {
  uint8_t ev2_code;
  uint8_t ev2_origin;
  uint8_t sock_num;
  uint8_t ser_num;
  uint8_t pm_sc_start_lev;
};

// The result slot holds the interpreter's last result, or VM_FETCH when the
// thread is to fetch the next event.
inline constexpr int VM_FETCH = -1;

struct VmThreadState {
  // Set by the monitor to run a property call (syscall_state.exec_syscall_num,
  // direction property_gs) on this thread while it is idle or stopped;
  // cleared when done.
  std::atomic<uint8_t> need_exec_syscall{0};
  uint8_t ev2_outbuff[16] = {};  // the record being handled
  DoevRecord doev_stack[DOEV_STACK_SIZE] = {};
  uint8_t doev_stack_ptr = 0;
  int result = VM_FETCH;
  bool stopped = false;  // waiting on the stop path for the monitor
};
extern VmThreadState vm_thread;

// Every object's defaults at VM start.
void p2_proc2_start();
// The start of the thread: defaults, the serial ports' line settings, then
// the application's initialisation code from code address 0.
void os_api_proc2_start();

enum class Proc2Step {
  busy,  // did something; step again
  idle,  // nothing to do now (no event, stopped): sleep until woken
};
Proc2Step os_api_proc2_step();
// A step, then the OS loop woken when the step may have given it work.
Proc2Step os_api_proc2_pass();

// The thread's entry (started by the first proc_switch); never returns.
void os_api_proc2();
