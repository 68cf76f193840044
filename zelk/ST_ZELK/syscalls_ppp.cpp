// The ppp, pppoe and gprs objects: the own stack's PPP and PPPoE interfaces
// (os_api_ppp) and the host-managed GPRS and PPPoE links (src/ppp). The
// start and stop calls block the VM thread while systemctl runs.
#include <string>

#include "src/ppp.h"
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/ST_ZELK/syscalls_net.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

std::string string_param(uint32_t k) { return std::string(StringParam(k).view()); }

void link_ip(const char* iface) {
  char ip[16];
  zelk_api_ppp_get_ip(ip, iface);
  store_vm_string(0, ip);
}

}  // namespace

// --- Own stack: PPP over a serial port

void p2_sc_ppp_enabled_g() { p2_get_param8(ppp_state.ppp_enabled); }
void p2_sc_ppp_enabled_s() {
  GlobalLock lock;
  p2_set_param8(&ppp_state.ppp_enabled, 1);
}
void p2_sc_ppp_portnum_g() { p2_get_param8(ppp_state.ppp_portnum); }
void p2_sc_ppp_portnum_s() {
  GlobalLock lock;
  p2_set_param8(&ppp_state.ppp_portnum, SER_PORTS - 1);
}
void p2_sc_ppp_buffsize_get() { p2_get_param32(static_cast<uint32_t>(buff_state.ppp_buff_size) * 256); }
void p2_sc_ppp_ip_g() { p2_ddstr(1, ppp_state.ppp_ip, 4); }
void p2_sc_ppp_ip_s() {
  GlobalLock lock;
  if (!ppp_state.ppp_enabled) p2_ip_set(ppp_state.ppp_ip);
}

// --- Own stack: PPPoE

void p2_sc_pppoe_sessionid_g() { p2_get_param16(ppp_state.pppoe_session_id); }
void p2_sc_pppoe_sessionid_s() {
  GlobalLock lock;
  p2_set_param16(&ppp_state.pppoe_session_id, 65535);
}
void p2_sc_pppoe_ip_g() { p2_ddstr(1, ppp_state.pppoe_ip, 4); }
void p2_sc_pppoe_ip_s() { p2_ip_set(ppp_state.pppoe_ip); }
void p2_sc_pppoe_acmac_g() { p2_ddstr(1, ppp_state.pppoe_acmac, 6); }
void p2_sc_pppoe_acmac_s() { p2_ddval(1, ppp_state.pppoe_acmac, 6); }

// --- Host-managed links

void p2_sc_gprs_start() {
  zelk_api_gprs_start(string_param(0), string_param(4), string_param(8), string_param(12), string_param(16),
                      string_param(20));
}
void p2_sc_gprs_stop() { zelk_api_gprs_stop(); }
void p2_sc_gprs_ip() { link_ip(PPP_GPRS_IFACE); }
void p2_sc_gprs_rx() { p2_get_param32(zelk_api_ppp_get_bytes(0, PPP_GPRS_IFACE)); }
void p2_sc_gprs_tx() { p2_get_param32(zelk_api_ppp_get_bytes(1, PPP_GPRS_IFACE)); }

void p2_sc_pppoe_start() {
  zelk_api_pppoe_start(string_param(0), string_param(4), os_api_user_buffer_get_u8(8));
}
void p2_sc_pppoe_stop() { zelk_api_pppoe_stop(); }
void p2_sc_pppoe_ip() { link_ip(PPP_PPPOE_IFACE); }
void p2_sc_pppoe_rx() { p2_get_param32(zelk_api_ppp_get_bytes(0, PPP_PPPOE_IFACE)); }
void p2_sc_pppoe_tx() { p2_get_param32(zelk_api_ppp_get_bytes(1, PPP_PPPOE_IFACE)); }
