// The buffer pool's system calls: requests, allocation, page counts and the
// request limit.
#include "vm/loader.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_serial.h"

namespace {

// Request methods: the page count at offset 0, the grant to the word
// variable whose address is at offset 2.
void buff_request(uint8_t kind, uint8_t number, uint8_t which) {
  uint16_t pages = os_api_user_buffer_get_u16(0);
  os_api_user_buffer_set_u16(2, p2_buff_rq(kind, number, which, pages));
}

void sock_buff_request(SockBuffKind kind) { buff_request(BUFF_RQ_SOCKET, ev_state.sock_num, kind); }

}  // namespace

void p2_sc_sys_buffalloc() {
  proc1_freeze_request();
  os_api_buffers_rearrange(os_api_buffers_conditions());
  proc1_freeze_release();
  os_api_serial_allocate_buffer_pages();
  os_api_lsock_allocate_buffer_pages();
}

void p2_sc_sys_totalbuffpages() { p2_get_param16(static_cast<uint16_t>(project.av_buff_pages)); }
void p2_sc_sys_freebuffpages() { p2_get_param16(p2_free_pages()); }
void p2_sc_sys_userbuffpages_g() { p2_get_param16(USER_BUFF_PAGES_REPORTED); }

void p2_sys_limitbuffersize_g() { p2_get_param8(buff_state.buffer_limiting_on); }
void p2_sys_limitbuffersize_s() { buff_state.buffer_limiting_on = os_api_user_buffer_get_u8(0) != 0 ? 1 : 0; }

// Slot (byte at 0); its base page and size in pages to the two 32-bit
// variables whose addresses are at 1 and 5.
void p2_get_buff_base_size() {
  uint8_t slot = os_api_user_buffer_get_u8(0);
  bool valid = slot < BUFF_SLOTS;
  os_api_user_buffer_set_u32(1, valid ? buff_state.slot_base[slot] : 0);
  os_api_user_buffer_set_u32(5, valid ? buff_state.slot_pages[slot] : 0);
}

void p2_sc_sock_rxbuffrq() { sock_buff_request(SOCK_BUFF_RX); }
void p2_sc_sock_txbuffrq() { sock_buff_request(SOCK_BUFF_TX); }
void p2_sc_sock_cmdbuffrq() { sock_buff_request(SOCK_BUFF_CMD); }
void p2_sc_sock_rplbuffrq() { sock_buff_request(SOCK_BUFF_RPL); }
void p2_sc_sock_varbuffrq() { sock_buff_request(SOCK_BUFF_VAR); }
void p2_sc_sock_tx2buffrq() { sock_buff_request(SOCK_BUFF_TX2); }
void p2_sc_wln_buffrq() { buff_request(BUFF_RQ_WLN, 0, 0); }
void p2_sc_ppp_buffrq() { buff_request(BUFF_RQ_PPP, 0, 0); }
