// The OS main loop.
#include "zelk/OS_API/src/os_api_proc1.h"

#include "net/http.h"
#include "net/packet_if.h"
#include "net/sock_table.h"
#include "src/flash.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_dbg_comm.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/OS_API/src/os_api_timer.h"
#include "zelk/OS_API/src/os_api_wln.h"

OsState os_state;

namespace {

void queue_vm_event(EventCode code, uint8_t data = 0) {
  const uint8_t record[] = {ev2_record_byte(code), data};
  ev2_fifo_in(record);
}

void load_project() {
  switch (init_tb_proj()) {
    case PROJ_DAMAGED:
      os_state.appdataerr.store(1);
      break;
    case PROJ_NO_MEMORY:
      os_state.appmemne.store(1);
      break;
    default:
      break;
  }
}

void count_down_login_timers() {
  // A timer at 0 is stopped, so its state is cleared only on the step from 1 to 0. A login_timer
  // of 4 ends the login on the fourth half-second.
  if (os_state.login_timer != 0 && --os_state.login_timer == 0) os_state.login_status = 0;
  if (os_state.login_challenge_timer != 0 && --os_state.login_challenge_timer == 0)
    os_state.login_challenge_obtained = 0;
}

void check_link() {
  uint8_t link = ether_chk_link();
  os_state.ether_link_status.store(link);
  if (link == os_state.ether_prev_link_status.load()) return;
  if (os_state.ether_prev_link_status.load() == 0) {
    ether_init();  // the link came up: the interface starts afresh
    link = ether_chk_link();
    os_state.ether_link_status.store(link);
  }
  os_state.ether_prev_link_status.store(link);
  queue_vm_event(EV_NET_LINK_CHANGE);
}

void on_half_second() {
  os_state.sys_timercount.fetch_add(1);
  check_link();
  if (os_state.button_ctr < 255 && pcode.pmst.load() == 1) ++os_state.button_ctr;
  sock_periodic_halfsec();
  count_down_login_timers();
}

void on_tick_10ms() {
  sock_periodic_10ms();
  os_api_serial_check();
  os_api_lsock_check();
  timer_state.en_ev_tmr_10ms.store(1);
}

void on_button(EventCode code) {
  queue_vm_event(code, os_state.button_ctr);
  os_state.button_ctr = 0;
}

void freeze_begin() {
  for (uint8_t s = 0; s < EV_SOCKETS; ++s) os_state.freeze_sock_state[s] = sock_engine_state(s);
  os_state.frozen = true;
  os_state.proc1_freezeok.store(1);
  os_state.proc1_freezeok.notify_all();
}

void freeze_end() {
  os_state.proc1_freezeok.store(0);
  os_state.proc1_freezeok.notify_all();
  os_state.frozen = false;
  for (uint8_t s = 0; s < EV_SOCKETS; ++s)
    if (os_state.freeze_sock_state[s] > SST_CLOSED && sock_engine_state(s) == SST_CLOSED)
      gen_sock_ev(s, SCODE_CLOSED_BY_APP);
}

// True while the loop stays frozen.
bool check_freeze() {
  if (os_state.frozen) {
    if (os_state.proc1_freezerq.load() != 0) return true;
    freeze_end();
    return false;
  }
  if (os_state.proc1_freezerq.load() == 0) return false;
  freeze_begin();
  return true;
}

}  // namespace

void init_login_state() {
  os_state.login_status = 0;
  os_state.login_timer = 0;
  os_state.login_challenge_obtained = 0;
  os_state.login_challenge_timer = 0;
  os_state.login_password_set = 0;
  for (uint8_t& b : os_state.login_mac) b = 0;
  monitor_login_init();  // login_password_set from the stored password
}

void main_start() {
  wln_init();
  os_api_buffers_reset();
  sock_init();
  init_pcode();
  ev2_fifo_init();
  // A damaged project or a failed network start only sets a flag, and start-up goes on.
  load_project();
  if (net_start() != 0) os_state.ether_fail.store(1);
  ev_fifo_init();
  init_login_state();
}

void check_sockets_uarts() {
  sock_service();
  kp_check_events();
}

void check_interrupts() {
  const uint8_t data = os_state.io_int_data.exchange(0);
  if (data != 0) queue_vm_event(EV_IO_INT, data);
}

void os_api_proc1_handle_event(uint16_t entry) {
  const uint8_t type = entry & 0xF0;
  const uint8_t arg = static_cast<uint8_t>(entry >> 8);
  switch (type) {
    case OS_EV_HALF_SEC:
      on_half_second();
      break;
    case OS_EV_TICK_10MS:
      on_tick_10ms();
      break;
    case OS_EV_BUTTON_PRESSED:
      on_button(EV_BUTTON_PRESSED);
      break;
    case OS_EV_BUTTON_RELEASED:
      on_button(EV_BUTTON_RELEASED);
      break;
    case OS_EV_SOCK_RESOLVED:
      sock_resolved(arg);
      break;
    case OS_EV_NIC_OVERFLOW: {
      static const uint8_t record[] = {ev2_record_byte(EV_NET_OVERRUN)};
      ev2_raise(ev_state.en_ev2_nic_overflow, record);
      break;
    }
    case OS_EV_SOCK_SEND:
      sock_send(arg);
      break;
    case OS_EV_SOCK_CONNECT:
    case OS_EV_SOCK_CLOSE:
    case OS_EV_SOCK_RESET:
    case OS_EV_SOCK_DISCARD:
      sock_action(type, arg);
      break;
    case OS_EV_MONITOR_STATUS:
      monitor_send_status_notification();
      break;
    default:
      break;  // taken and ignored
  }
}

Proc1Pass os_api_proc1_pass() {
  os_state.proc1_running.store(1);
  if (check_freeze()) return Proc1Pass::frozen;
  // A monitor request may have acknowledged a freeze while it waited.
  const bool frames_left = os_api_net_input();
  if (os_state.frozen) return Proc1Pass::frozen;
  os_api_dbg_comm_serve();
  if (os_state.frozen) return Proc1Pass::frozen;
  wln_poll();
  check_sockets_uarts();
  check_interrupts();
  uint16_t entry = 0;
  if (ev_fifo_out(&entry) == 0) {
    os_api_proc1_handle_event(entry);
    return Proc1Pass::next;
  }
  if (frames_left) return Proc1Pass::next;
  const bool vm_has_work = ev_state.ev2fl.load() == 1 && pcode.pmst.load() == 1;
  return vm_has_work ? Proc1Pass::switch_vm : Proc1Pass::idle;
}

void os_api_proc1() {
  os_state.proc1_freezerq.store(0);
  os_state.proc1_freezeok.store(0);
  init_asm();  // the EEPROM initialisation has nothing to do on this platform
  project.max_app_size = zelk_api_flash_get_size();
  main_start();
  timer_state.en_ev_tmr_10ms.store(1);
  queue_vm_event(EV_SYS_INIT);
  select_nic_ethernet();
  os_api_start_timer();  // a failure is logged; the system then runs without ticks
  for (;;) {
    const uint32_t seen = zelk_api_wake_count(proc1_wakeup);
    const Proc1Pass pass = os_api_proc1_pass();
    if (pass == Proc1Pass::next) continue;
    if (pass == Proc1Pass::switch_vm) proc2_start();
    // Frozen, the loop touches nothing but the freeze flags: waiting for
    // frames would only wake it for frames it must leave alone.
    int fds[NET_WAIT_FDS];
    const unsigned n = pass == Proc1Pass::frozen ? 0 : os_api_net_wait_fds(fds);
    // Only the loop gives itself 10 ms work while it runs; the other threads
    // wake it when they give it some. Work that waits for a deadline (a
    // connection waiting for a socket, a held relayed copy) wakes it then.
    const int32_t due = pass == Proc1Pass::frozen ? 0 : proc1_tick_due_ms();
    if (due != 0) os_state.proc1_tick_wanted.store(0);
    // A page output that holds the VM thread waits for the peer's ACK, which
    // a relay on lo sends within microseconds: the loop looks for it awake.
    const unsigned spin_us = http_output_waiting() ? HTTP_ACK_SPIN_US : 0;
    zelk_api_wait_spinning(proc1_wakeup, seen, spin_us, due == 0 ? -1 : due, fds, n);
    // Against the timer's queue-then-look, both read-modify-writes of the one
    // flag: either the timer's comes later and sees the 1 (it wakes the
    // loop), or it comes first and the exchange reads it, so the next pass
    // finds the tick queued before it.
    os_state.proc1_tick_wanted.exchange(1, std::memory_order_acq_rel);
  }
}

int32_t proc1_tick_due_ms() {
  if (os_api_serial_check_due() || os_api_lsock_check_due()) return 0;
  return sock_periodic_10ms_due_ms();
}

void proc1_tick_queued() {
  if (os_state.proc1_tick_wanted.fetch_or(0, std::memory_order_acq_rel) != 0) proc1_wake();
}

void proc1_serve_while_waiting() { check_freeze(); }

void proc1_freeze_request() {
  if (os_state.proc1_running.load() == 0) return;
  os_state.proc1_freezerq.store(1);
  proc1_wake();
  os_state.proc1_freezeok.wait(0);
}

void proc1_freeze_release() {
  if (os_state.proc1_running.load() == 0) return;
  os_state.proc1_freezerq.store(0);
  proc1_wake();
  // A new request must not find the old acknowledgement still standing.
  os_state.proc1_freezeok.wait(1);
}
