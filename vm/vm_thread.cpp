// The VM thread: the event loop that runs the application's handlers.
#include "vm/vm_thread.h"

#include <array>

#include "net/sock_events.h"
#include "src/zelk_api.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_proc1.h"

VmThreadState vm_thread;

namespace {

// The serial ports' line settings at VM start: enabled, baud rate (the
// ports' default index), parity, bits.
struct SerialDefault {
  uint16_t syscall;
  uint8_t value;
};
constexpr SerialDefault serial_defaults[] = {{103, 0}, {105, 5}, {107, 0}, {109, 1}};

constexpr uint8_t HTTP_OUTPUT_DONE = 0;
constexpr uint8_t HTTP_OUTPUT_WAIT = 1;

EvhRecord& evh(uint8_t code) { return project.evh[code & 0x3F]; }
const uint8_t* event_data() { return vm_thread.ev2_outbuff + 1; }

void resume(int reset, int check) {
  pcode.pmex.store(1);
  vm_thread.result = exec_pcode(reset, check);
}

void fetch_next() { vm_thread.result = VM_FETCH; }

void select_socket(uint8_t s) { ev_state.sock_num = ev_state.ev2_origin = s; }
void select_port(uint8_t p) { ev_state.ser_num = ev_state.ev2_origin = p; }

void service_monitor_request() {
  if (vm_thread.need_exec_syscall.load() == 0) return;
  p2_invoke_property(syscall_state.property_gs);
  vm_thread.need_exec_syscall.store(0);
}

// What the event's first data byte names.
enum class EvObject : uint8_t { none, socket, port, lsock, channel, count };
// The bytes a handler finds at its parameter address.
enum class EvParam : uint8_t { none, d0, d1, d0_d1, d1_d0, state };

// An event's enable flag: one per object of its kind, or one for all.
struct EnableFlags {
  ev_flag* first = nullptr;
  unsigned count = 0;
  bool per_object = false;
};
template <unsigned N>
constexpr EnableFlags flags_of(ev_flag (&f)[N]) {
  return {f, N, true};
}
constexpr EnableFlags flags_of(ev_flag& f) { return {&f, 1, false}; }
struct NoFlag {};
constexpr EnableFlags flags_of(NoFlag) { return {}; }
constexpr NoFlag none;

void enable_flag(const EnableFlags& f, uint8_t obj) {
  if (!f.per_object)
    f.first->store(EV_ENABLED);
  else if (obj < f.count)  // the count guards a restored origin
    f.first[obj].store(EV_ENABLED);
}

// Notify-sent calls made during a handler arm with 2; the handler's end
// turns them into 1.
void arm_notified(const EnableFlags& f) {
  for (unsigned i = 0; i < f.count; ++i) {
    uint8_t armed = EV_ARMED;
    f.first[i].compare_exchange_strong(armed, EV_ENABLED);
  }
}

// The table's hooks: `before` gets the record's data bytes, `after` and
// `drop` the event's flag and its object.
namespace before {
void none(const uint8_t*) {}
void sock_state(const uint8_t* d) { sock_store_state(d[0], d[1]); }
void lsock_data(const uint8_t* d) { os_api_lsock_on_arrival_event(d[0]); }
void lsock_state(const uint8_t* d) { os_api_lsock_on_state_event(d[0], d[1]); }
void lsock_sent(const uint8_t* d) { os_api_lsock_on_sent_event(d[0]); }
void lsock_overrun(const uint8_t* d) { os_api_lsock_on_overrun_event(d[0]); }
}  // namespace before

namespace after {
void none(const EnableFlags&, uint8_t) {}
void enable(const EnableFlags& f, uint8_t obj) { enable_flag(f, obj); }
void arm(const EnableFlags& f, uint8_t) { arm_notified(f); }
// The next datagram waiting is queued now rather than by the loop's next
// pass: the thread goes on to it without a round trip through the loop.
// One round of the lock for the three steps.
void sock_data(const EnableFlags& f, uint8_t obj) {
  GlobalLock lock;
  sock_data_event_done(obj);
  enable_flag(f, obj);
  sock_announce_arrival(obj);
}
void sock_state(const EnableFlags&, uint8_t obj) { sock_state_event_done(obj); }
void kp_overflow(const EnableFlags& f, uint8_t obj) {
  enable_flag(f, obj);
  kp_clear_overflow();
}
void lsock_data(const EnableFlags&, uint8_t) { os_api_lsock_on_arrival_event_finish(); }
}  // namespace after

namespace drop {
void none(const EnableFlags&, uint8_t) {}
void enable(const EnableFlags& f, uint8_t obj) { enable_flag(f, obj); }
void lsock_data(const EnableFlags&, uint8_t obj) { os_api_lsock_on_arrival_event_dropped(obj); }
}  // namespace drop

struct EventInfo {
  uint8_t byte = 0;  // the record code byte; 0: the code is not used
  EvObject object = EvObject::none;
  EnableFlags flags;
  void (*before)(const uint8_t* data) = before::none;
  void (*after)(const EnableFlags&, uint8_t obj) = after::none;
  void (*drop)(const EnableFlags&, uint8_t obj) = drop::none;
  EvParam param = EvParam::none;
  bool doevents_ignored = false;
};

namespace doevents {
constexpr bool ignore = true;
constexpr bool suspend = false;
}  // namespace doevents

constexpr std::array<EventInfo, EV_CODES> make_event_table() {
  std::array<EventInfo, EV_CODES> t{};
#define ZELK_EVENT(code, byte, name, id, object, flag, before_hook, after_rule, drop_rule, param, doev) \
  t[code] = {byte,          EvObject::object, flags_of(flag), before::before_hook, after::after_rule,        \
             drop::drop_rule, EvParam::param, doevents::doev};
#include "vm/event_codes.def"
#undef ZELK_EVENT
  return t;
}
constexpr std::array<EventInfo, EV_CODES> event_table = make_event_table();

const EventInfo& info(uint8_t code) { return event_table[code & 0x3F]; }

// What the thread re-enables when the handler of the current event has
// finished, or at once when the event has no handler.
void apply_after(uint8_t code) {
  const EventInfo& e = info(code);
  e.after(e.flags, ev_state.ev2_origin);
}

// A record dropped while a handler of its code waits in do events.
void apply_drop(uint8_t code, uint8_t obj) {
  const EventInfo& e = info(code);
  e.drop(e.flags, obj);
}

// The data bytes the handler finds at its parameter address.
void store_parameter(uint8_t code, uint32_t addr) {
  const uint8_t* d = event_data();
  uint8_t p[2];
  unsigned n = 0;
  switch (info(code).param) {
    case EvParam::none:
      return;
    case EvParam::d0:
      p[n++] = d[0];
      break;
    case EvParam::d1:
      p[n++] = d[1];
      break;
    case EvParam::d0_d1:
      p[n++] = d[0];
      p[n++] = d[1];
      break;
    case EvParam::d1_d0:
      p[n++] = d[1];
      p[n++] = d[0];
      break;
    case EvParam::state:
      p[n++] = d[1];
      p[n++] = static_cast<uint8_t>(d[1] >> 5);
      break;
  }
  if (uint8_t* dst = user_buffer_range(addr, n)) {
    for (unsigned i = 0; i < n; ++i) dst[i] = p[i];
  }
}

// The "before the handler" setup of the current event: its object is
// selected, then its hook runs.
void apply_before(uint8_t code) {
  const uint8_t* d = event_data();
  const EventInfo& e = info(code);
  switch (e.object) {
    case EvObject::socket:
      select_socket(d[0]);
      break;
    case EvObject::port:
      select_port(d[0]);
      break;
    case EvObject::lsock:
      ev_state.ev2_origin = d[0];
      break;
    case EvObject::channel:
      ev_state.pat_channel = d[0];
      break;
    case EvObject::count:
      ev_state.proc2_button_ctr = d[0];
      break;
    case EvObject::none:
      break;
  }
  e.before(d);
}

// The number of objects the event's first data byte selects from; 0 when
// it names none the VM thread indexes.
unsigned object_count(uint8_t code) {
  switch (info(code).object) {
    case EvObject::socket:
      return EV_SOCKETS;
    case EvObject::port:
      return EV_SERIAL_PORTS;
    default:
      return 0;
  }
}

// Runs the handler of `code`, or applies the after column at once when the
// application has none.
void start_handler(uint8_t code) {
  const EvhRecord& h = evh(code);
  if (!h.present) {
    apply_after(code);
    fetch_next();
    return;
  }
  store_parameter(code, h.param);
  pcode.pm_sc_start_lev = pcode.pm_sc;
  pcode.set_pc(h.handler);
  resume(1, 1);
}

// Data arrival: an HTTP socket's data goes to the request parser and never
// reaches the application; other sockets' events run the handler only when
// a received packet is there.
void on_sock_data(uint8_t s) {
  select_socket(s);
  if (sock_is_http(s)) {
    if (sock_http_serving(s))
      sock_rx_discard(s);
    else
      p2_proc_http_request();
    ev_state.en_ev2_sock_data[s].store(EV_ENABLED);
    return fetch_next();
  }
  if (sock_next_packet(s) == 0) {
    ev_state.en_ev2_sock_data[s].store(EV_ENABLED);
    return fetch_next();
  }
  start_handler(EV_SOCK_DATA);
}

// One step of an HTTP socket's page output, for a data-sent event or right
// after page code finished with the page-code lock held.
void http_output() {
  switch (sock_http_output()) {
    case HTTP_OUTPUT_DONE:
      return fetch_next();
    case HTTP_OUTPUT_WAIT:
      apply_after(EV_SOCK_SENT);
      return fetch_next();
    default: {  // page code to run
      const uint8_t s = ev_state.sock_num;
      ev_state.ev2_origin = s;
      resume(ev_state.http_lock == 0 ? 1 : 0, 1);
      ev_state.http_lock = 1;
      ev_state.http_lock_sock = s;
    }
  }
}

void on_sock_sent(uint8_t s) {
  const bool http = sock_is_http(s) != 0;
  if (http ? ev_state.sock_sent_suspended[s] != 0 : evh(EV_SOCK_SENT).suspended != 0) return fetch_next();
  select_socket(s);
  if (sock_established(s) == 0) {
    ev_state.http_lock = 0;
    return fetch_next();
  }
  if (!http) return start_handler(EV_SOCK_SENT);
  if (sock_http_serving(s) == 0) {
    sock_tx_abort_write(s);
    return fetch_next();
  }
  http_output();
}

// Page code may select other sockets; the event's own is ev2_origin.
bool http_page_code_running() {
  return ev_state.ev2_code == EV_SOCK_SENT && ev_state.http_lock != 0 &&
         ev_state.http_lock_sock == ev_state.ev2_origin && sock_is_http(ev_state.ev2_origin) != 0;
}

void handler_finished() {
  if (http_page_code_running()) {
    select_socket(ev_state.ev2_origin);
    return http_output();
  }
  apply_after(ev_state.ev2_code);
  fetch_next();
}

// False (nothing done) when the stop is called off by the time the lock is
// held: a release build whose monitor request gave up waiting for the stop
// (`release_goes_on`) has withdrawn it, and a run the monitor granted after
// the interpreter decided to stop (it found the machine stopped, as it is
// before the first stop after a start) stands.
bool take_stop_path(bool release_goes_on) {
  {
    GlobalLock lock;
    if (release_goes_on && pcode.pdm.load() == 0) return false;
    if (pcode.pmst.load() == 1 && pcode.pmrun.load() == 1) return false;
    pcode.cbs = 0;
    pcode.sbs = 0;
    ev_fifo_in(os_ev(OS_EV_MONITOR_STATUS));
    pcode.pmst.store(0);
  }
  vm_thread.stopped = true;
  return true;
}

// A stop or fault: a release build goes on at the saved program counter
// (skipping a faulting instruction); a debug build reports to the monitor.
void on_stop(int r) {
  if (pcode.pdm.load() == 0 && r != 5) return resume(0, 0);
  if (!take_stop_path(r != 5)) resume(0, 0);
}

void mark_suspended(bool on) {
  const uint8_t s = ev_state.ev2_origin;
  if (ev_state.ev2_code == EV_SOCK_SENT && s < EV_SOCKETS &&
      (on ? sock_is_http(s) != 0 : ev_state.sock_sent_suspended[s] != 0)) {
    ev_state.sock_sent_suspended[s] = on;
    if (!on) sock_sent_rearm_full(s);
    return;
  }
  evh(ev_state.ev2_code).suspended = on;
}

// Suspends the running handler one call level deeper and lets other events
// run until the end marker queued here comes back.
void do_events() {
  if (info(ev_state.ev2_code).doevents_ignored) return resume(0, 1);
  uint8_t* ret = user_buffer_range(pcode.pm_sp, PM_RET_SIZE);
  bool pushed = false;
  if (pcode.pm_sc < pcode.pm_st_size && vm_thread.doev_stack_ptr < DOEV_STACK_SIZE && ret) {
    GlobalLock lock;
    static const uint8_t end_marker[] = {ev2_record_byte(EV_DOEVENTS_END)};
    // Without its end marker the handler would never be resumed.
    if (ev2_fifo_in(end_marker) == 0) {
      vm_thread.doev_stack[vm_thread.doev_stack_ptr++] = {ev_state.ev2_code, ev_state.ev2_origin, ev_state.sock_num,
                                                          ev_state.ser_num, pcode.pm_sc_start_lev};
      pm_put_return(ret, pcode.pc());
      pcode.pm_sp += PM_RET_SIZE;
      pcode.pm_sc += 1;
      pushed = true;
    }
  }
  if (!pushed) {
    if (pcode.pdm.load() == 0) return resume(0, 0);
    pcode.pmrun.store(0);  // a stop, as the interpreter's stops are
    if (!take_stop_path(true)) resume(0, 0);
    return;
  }
  mark_suspended(true);
  fetch_next();
}

void doevents_end() {
  // A marker with nothing suspended (none is queued that way) is dropped.
  if (vm_thread.doev_stack_ptr == 0 || pcode.pm_sp < PM_RET_SIZE) return fetch_next();
  {
    GlobalLock lock;
    const DoevRecord& r = vm_thread.doev_stack[--vm_thread.doev_stack_ptr];
    ev_state.ev2_code = r.ev2_code;
    ev_state.ev2_origin = r.ev2_origin;
    ev_state.sock_num = r.sock_num;
    ev_state.ser_num = r.ser_num;
    pcode.pm_sc_start_lev = r.pm_sc_start_lev;
    pcode.pm_sp -= PM_RET_SIZE;
    pcode.set_pc(pm_get_return(user_buffer + pcode.pm_sp));
    pcode.pm_sc -= 1;
  }
  mark_suspended(false);
  resume(0, 1);
}

void dispatch_event() {
  const uint8_t byte = vm_thread.ev2_outbuff[0];
  const uint8_t code = ev2_event_code(byte);
  const uint8_t obj = event_data()[0];
  // Codes not in the table, records whose length does not match their code
  // and objects that do not exist are taken and dropped.
  if (info(code).byte != byte) return fetch_next();
  if (const unsigned count = object_count(code); count != 0 && obj >= count) return fetch_next();
  ev_state.ev2_code = code;
  if (code == EV_DOEVENTS_END) return doevents_end();
  if (code == EV_SOCK_SENT) return on_sock_sent(obj);
  if (evh(code).suspended) {
    apply_drop(code, obj);
    return fetch_next();
  }
  if (code == EV_SOCK_DATA) return on_sock_data(obj);
  apply_before(code);
  start_handler(code);
}

Proc2Step fetch_event() {
  // The queue has not been looked at: events may be waiting.
  if (vm_thread.need_exec_syscall.load() != 0) {
    service_monitor_request();
    return Proc2Step::busy;
  }
  // A stopped machine (halted, stopped by the monitor, or a new project
  // loaded for the restart that follows) starts no handler: its events wait
  // until the monitor lets it run.
  if (pcode.pmst.load() == 0) return Proc2Step::idle;
  pcode.pmex.store(0);
  vm_thread.ev2_outbuff[1] = vm_thread.ev2_outbuff[2] = vm_thread.ev2_outbuff[3] = 0;
  if (ev2_fifo_out(vm_thread.ev2_outbuff) != 0) {
    ev_state.ev2fl.store(0);
    return Proc2Step::idle;
  }
  dispatch_event();
  return Proc2Step::busy;
}

Proc2Step wait_stopped() {
  service_monitor_request();
  if (pcode.pmst.load() == 0) return Proc2Step::idle;
  vm_thread.stopped = false;
  resume(0, 0);
  return Proc2Step::busy;
}

void run_syscall() {
  syscall_state.syscall_num = pcode.pm_syscall_num;
  switch (p2_exe_syscall()) {
    case SYSCALL_CONTINUE:
      return resume(0, 1);
    case SYSCALL_DO_EVENTS:
      return do_events();
    default:
      return on_stop(PCODE_STOP);
  }
}

}  // namespace

void p2_proc2_start() {
  for (unsigned p = 0; p < EV_SERIAL_PORTS; ++p) {
    ev_state.en_ev2_ser_data[p].store(EV_ENABLED);
    ev_state.en_ev2_ser_overrun[p].store(EV_ENABLED);
    ev_state.en_ev2_ser_esc[p].store(EV_ENABLED);
    ev_state.en_ev2_ser_sent[p].store(EV_DISABLED);
  }
  ser_proc2_defaults();
  ev_state.en_ev2_io_int.store(EV_ENABLED);
  io_proc2_defaults();
  os_state.ether_prev_link_status.store(0);
  ev_state.en_ev2_nic_overflow.store(EV_ENABLED);
  net_proc2_defaults();
  ev_state.sock_num = 0;
  for (unsigned s = 0; s < EV_SOCKETS; ++s) {
    ev_state.en_ev2_sock_data[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_inband[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_overrun[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_sent[s].store(EV_DISABLED);
    ev_state.en_ev2_sock_postdata[s].store(EV_ARMED);
    ev_state.sock_sent_suspended[s] = 0;
  }
  sock_proc2_defaults();
  stor_proc2_defaults();
  vm_thread.doev_stack_ptr = 0;
  lcd_proc2_defaults();
  fd_proc2_defaults();
  ev_state.en_ev2_kp.store(EV_ENABLED);
  ev_state.en_ev2_kp_overflow.store(EV_ENABLED);
  kp_proc2_defaults();
  wln_proc2_defaults();
  ssi_proc2_defaults();
  ppp_proc2_defaults();
  pcode.set_pc(0);
  ev_state.en_ev2_tmr.store(EV_ENABLED);
  buffers_proc2_defaults();
  romfile_proc2_defaults();
}

void os_api_proc2_start() {
  p2_proc2_start();
  for (uint8_t p = 0; p < EV_SERIAL_PORTS; ++p) {
    ev_state.ser_num = p;
    for (const SerialDefault& d : serial_defaults) {
      user_buffer[0] = d.value;
      syscall_state.syscall_num = d.syscall;
      p2_exe_syscall();
    }
  }
  ev_state.ser_num = 0;
  ev_state.ev2_code = 0;  // the initialisation code is no event's handler
  vm_thread.stopped = false;
  pcode.pm_sc_start_lev = pcode.pm_sc;
  resume(1, 1);
}

Proc2Step os_api_proc2_step() {
  if (vm_thread.stopped) return wait_stopped();
  const int r = vm_thread.result;
  if (r == VM_FETCH) return fetch_event();
  if (r == PCODE_DONE)
    handler_finished();
  else if (r == PCODE_SYSCALL || r > 11)
    run_syscall();
  else if (r == SYSCALL_DO_EVENTS)
    do_events();
  else
    on_stop(r);
  return Proc2Step::busy;
}

// What a step has run may have given the OS loop work: committed transmit
// data, events enabled again. The calls that only compute on data memory
// give it none; they run inside the interpreter and never end a step, so
// they cost no wake (an atomic add shared with the OS thread and, while it
// sleeps, a write to its eventfd).
Proc2Step os_api_proc2_pass() {
  const Proc2Step step = os_api_proc2_step();
  if (step == Proc2Step::busy) proc1_wake();
  return step;
}

// The VM thread sleeps until an event is queued, the monitor asks for it or
// (a net under a wake-up that went missing) a second has passed.
void os_api_proc2() {
  constexpr int IDLE_LOOK_MS = 1000;
  os_api_proc2_start();
  for (;;) {
    const uint32_t seen = zelk_api_wake_count(proc2_wakeup);
    if (os_api_proc2_pass() == Proc2Step::idle) zelk_api_wait(proc2_wakeup, seen, IDLE_LOOK_MS);
  }
}
