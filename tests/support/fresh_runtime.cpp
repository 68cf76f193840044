// A fresh runtime for in-process tests.
#include "tests/support/fresh_runtime.h"

#include <cstring>
#include <memory>

#include "net/http.h"
#include "net/sock_table.h"
#include "src/lsock.h"
#include "vm/object_defaults.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_beep.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_button.h"
#include "zelk/OS_API/src/os_api_eeprom.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_fd.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_lcd_bmp.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_ssi.h"
#include "zelk/OS_API/src/os_api_str.h"
#include "zelk/OS_API/src/os_api_timer.h"
#include "zelk/OS_API/src/os_api_wln.h"
#include "zelk/ST_ZELK/syscalls_lfd.h"
#include "zelk/ST_ZELK/syscalls_romfile.h"
#include "zelk/ST_ZELK/syscalls_sys.h"

namespace zelk::test {
namespace {

// What static initialisation gives a new process (the state structs hold
// atomics, so they are built again rather than assigned).
template <typename State>
void renew(State& s) {
  std::destroy_at(&s);
  std::construct_at(&s);
}

// The kernel sockets: their descriptors closed, their records as at
// start-up with empty stream-mode buffers (the buffers live as long as the
// process).
void fresh_kernel_sockets() {
  zelk_api_lsock_close_all();
  os_api_lsock_initialize_buffers();
  for (LsockRecord& r : lsock_state.socks) *r.io = IoBuffer{};
  os_api_lsock_initialize_properties();
}

}  // namespace

void fresh_runtime() {
  renew(ev_state);
  renew(os_state);
  renew(timer_state);
  renew(vm_thread);
  renew(pcode);
  renew(syscall_state);
  renew(pat_state);
  renew(beep_state);
  renew(button_state);
  renew(kp_state);
  renew(io_state);
  renew(ppp_state);
  renew(sys_state);
  renew(monitor);
  renew(monitor_link);
  lcd_proc2_defaults();
  renew(lcd_window);
  renew(bmp_state);
  fd_proc2_defaults();
  ssi_proc2_defaults();
  renew(stor_state);
  renew(romfile);
  renew(lfd_state);
  fresh_kernel_sockets();
  renew(buff_state);
  os_api_buffers_reset();
  sock_init();
  renew(http_state);
  wln_proc2_defaults();
  std::memset(user_buffer, 0, sizeof user_buffer);
  init_asm();
}

}  // namespace zelk::test
