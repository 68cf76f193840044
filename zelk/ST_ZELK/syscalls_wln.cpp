// The wln object: Wi-Fi properties and the requests that become tasks
// (portable side in os_api_wln, host side in src/wifi).
//
// A request is busy while the object is not enabled or a task is pending;
// the association-type requests (associate, network start, WEP) also while
// associated. A busy request writes result 1 and changes nothing.
#include <cstdio>
#include <cstring>
#include <string>

#include "net/packet_if.h"
#include "src/lfd.h"
#include "src/wifi.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_wln.h"
#include "zelk/ST_ZELK/syscalls_net.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

WlnState& w = wln_state;

constexpr uint8_t ACCEPTED = 0;
constexpr uint8_t REFUSED = 1;

bool busy(bool association_type = false) {
  return w.wln_enabled.load() == 0 || w.wln_task.load() != WLN_TASK_NONE ||
         (association_type && w.wln_associationstate.load() != WLN_NOT_CONNECTED);
}

// Starts `task`: the OS loop's wln_poll hands it to the host layer.
void start_task(uint8_t task) { w.wln_task.store(task); }

// A request that completes at once: its task-complete event now.
void complete_at_once(uint8_t task) {
  const uint8_t record[] = {ev2_record_byte(EV_WLN_TASK), task};
  GlobalLock lock;
  ev2_fifo_in(record);
}

void store_text_param(uint32_t k, char* dst, uint32_t max) {
  const StringParam text(k);
  wln_store_text(dst, max, text.chars, text.len);
}

// The address setters wait while a socket of the own stack uses Wi-Fi.
void set_address(uint8_t* field) {
  if (p2_check_sock_closed(NIC_WLN) != 0) p2_ip_set(field);
}

void set_line_map(uint8_t* field) {
  if (w.wln_enabled.load() == 0) p2_set_param8(field, WLN_MAX_LINE);
}

void scan_request(uint8_t task) {
  if (busy()) {
    os_api_user_buffer_set_u8(4, REFUSED);
    return;
  }
  const StringParam ssid(0);
  wln_store_text(w.wln_scan_ssid, WLN_SSID_MAX, ssid.chars, ssid.len);
  w.wln_scan_all = ssid.len == 0 ? 1 : 0;
  start_task(task);
  os_api_user_buffer_set_u8(4, ACCEPTED);
}

// A plain task without parameters; the result at offset 0.
void simple_request(uint8_t task) {
  if (busy()) {
    os_api_user_buffer_set_u8(0, REFUSED);
    return;
  }
  start_task(task);
  os_api_user_buffer_set_u8(0, ACCEPTED);
}

bool long_enough(const StringParam& s) { return s.len > 1; }

// Zero-terminated copy of a string parameter.
std::string text_of(const StringParam& s) { return std::string(s.view()); }

bool readable(const StringParam& path) { return zelk_api_lfd_file_exists(text_of(path)) != 0; }

// The enterprise requests: result at `result_k`; the task-complete event
// comes at once whether the settings were taken or not.
template <typename Store>
void eap_request(uint32_t result_k, uint8_t task, uint8_t ciphering, bool accepted, Store&& store) {
  if (accepted) {
    store();
    w.wln_ciphering = ciphering;
  }
  os_api_user_buffer_set_u8(result_k, accepted ? ACCEPTED : REFUSED);
  start_task(task);
  os_api_wifi_task_complete();
}

uint8_t channel_limit() {
  switch (w.wln_domain) {
    case WLN_DOMAIN_EUROPE: return 13;
    case WLN_DOMAIN_JAPAN: return 14;
    default: return 11;
  }
}

}  // namespace

void p2_sc_wln_boot() {
  w.wln_enabled.store(1);
  w.wln_polling_enabled.store(1);
  wln_set_available(1);
  zelk_api_wifi_init();
  w.wln_domain = WLN_DOMAIN_US;
  zelk_api_wifi_set_domain(WLN_DOMAIN_US);
  zelk_api_wifi_get_mac_address(w.wln_mac);
  wln_net.open_requested = 1;  // the OS loop opens the frame socket
}
void p2_sc_wln_mfgboot() { p2_sc_wln_boot(); }

void p2_sc_wln_en_g() { p2_get_param8(w.wln_enabled.load()); }
void p2_sc_wln_men_g() { p2_get_param8(0); }
// The transmit test (mode, channel, data rate, power level: a byte each,
// docs/wifi.md) needs manufacturing mode, which is never on.
void p2_sc_mfgtx() { os_api_user_buffer_set_u8(4, REFUSED); }
void p2_sc_wln_astate_g() { p2_get_param8(w.wln_associationstate.load()); }
void p2_sc_wln_task_g() { p2_get_param8(w.wln_task.load()); }

// The level has no effect on this platform; the request completes at once.
void p2_sc_settxpower() {
  if (busy()) {
    os_api_user_buffer_set_u8(1, REFUSED);
    return;
  }
  os_api_user_buffer_set_u8(1, ACCEPTED);
  complete_at_once(WLN_TASK_TXPOWER);
}

void p2_sc_wln_mac_g() { p2_ddstr(1, w.wln_mac, 6); }
void p2_sc_wln_mac_s() {
  if (w.wln_enabled.load() == 0 && p2_check_sock_closed(NIC_WLN) != 0) p2_ddval(1, w.wln_mac, 6);
}
void p2_sc_wln_ip_g() {
  zelk_api_wifi_get_ip(w.wln_ip);
  p2_ddstr(1, w.wln_ip, 4);
}
void p2_sc_wln_ip_s() { set_address(w.wln_ip); }
void p2_sc_wln_gwip_g() { p2_ddstr(1, w.wln_gateway_ip, 4); }
void p2_sc_wln_gwip_s() { set_address(w.wln_gateway_ip); }
void p2_sc_wln_nm_g() { p2_ddstr(1, w.wln_netmask, 4); }
void p2_sc_wln_nm_s() { set_address(w.wln_netmask); }

void p2_sc_wln_rssi_g() { p2_get_param8(w.wln_rssi.load()); }

void p2_sc_wln_domain_g() {
  w.wln_domain = zelk_api_wifi_get_domain();
  p2_get_param8(w.wln_domain);
}
void p2_sc_wln_domain_s() { zelk_api_wifi_set_domain(os_api_user_buffer_get_u8(0)); }

void p2_sc_wln_scan() { scan_request(WLN_TASK_SCAN); }
void p2_sc_wln_activescan() { scan_request(WLN_TASK_ACTIVE_SCAN); }
void p2_sc_wln_updaterssi() { simple_request(WLN_TASK_UPDATE_RSSI); }
void p2_sc_disassociate() { simple_request(WLN_TASK_DISASSOCIATE); }
void p2_sc_networkstop() { simple_request(WLN_TASK_NETWORK_STOP); }

// The scan worker publishes its results under the global lock: a copy taken
// under it is one scan's whole.
void p2_sc_wln_srssid_g() {
  const WlnScanResult r = os_api_wifi_get_scan_result();
  store_vm_string(0, {r.ssid, r.ssid_len});
}
void p2_sc_wln_srchan_g() { p2_get_param8(os_api_wifi_get_scan_result().channel); }
void p2_sc_wln_srbssid_g() {
  const WlnScanResult r = os_api_wifi_get_scan_result();
  p2_ddstr(1, r.bssid, 6);
}
void p2_sc_wln_srwpa_g() { store_vm_string(0, {}); }  // no WPA information element here
void p2_sc_wln_srrssi_g() { p2_get_param8(os_api_wifi_get_scan_result().rssi); }
void p2_sc_wln_srbss_g() { p2_get_param8(os_api_wifi_get_scan_result().bssmode); }

// [0] BSSID (dotted decimal), [4] SSID, [8] channel, [9] BSS mode; result [10].
void p2_sc_associate() {
  if (busy(true)) {
    os_api_user_buffer_set_u8(10, REFUSED);
    return;
  }
  uint8_t bssid[6] = {};
  p2_ddval(1, bssid, 6);
  std::snprintf(w.wln_bssid, sizeof w.wln_bssid, "%02x:%02x:%02x:%02x:%02x:%02x", bssid[0], bssid[1], bssid[2],
                bssid[3], bssid[4], bssid[5]);
  // In ad-hoc mode the SSID of the last infrastructure request stays.
  if (os_api_user_buffer_get_u8(9) == 0) store_text_param(4, w.wln_ssid, WLN_SSID_MAX);
  start_task(WLN_TASK_ASSOCIATE);
  os_api_user_buffer_set_u8(10, ACCEPTED);
}

// [0] WPA mode, [1] algorithm, [2] key, [6] cast mode; result [7].
void p2_sc_setwpa() {
  if (busy()) {
    os_api_user_buffer_set_u8(7, REFUSED);
    return;
  }
  w.wln_wpa_mode = os_api_user_buffer_get_u8_max(0, 2);
  if (w.wln_wpa_mode == 0) {
    w.wln_ciphering = WLN_CIPHER_OPEN;
  } else {
    w.wln_ciphering = WLN_CIPHER_WPA;
    store_text_param(2, w.wln_password, WLN_PASSWORD_MAX);
  }
  os_api_user_buffer_set_u8(7, ACCEPTED);
  complete_at_once(WLN_TASK_SETWPA);
}

// [0] key, [4] WEP mode; result [5].
void p2_sc_setwep() {
  if (busy(true)) {
    os_api_user_buffer_set_u8(5, REFUSED);
    return;
  }
  w.wln_wepmode = os_api_user_buffer_get_u8_max(4, 2);
  w.wln_ciphering = w.wln_wepmode == 0 ? WLN_CIPHER_OPEN : WLN_CIPHER_WEP;
  store_text_param(0, w.wln_password, WLN_WEP_KEY_MAX);
  os_api_user_buffer_set_u8(5, ACCEPTED);
  complete_at_once(WLN_TASK_SETWEP);
}

// [0] SSID, [4] channel; result [5]. A channel the domain does not allow
// becomes channel 1.
void p2_sc_networkstart() {
  const StringParam ssid(0);
  if (busy(true) || ssid.len == 0) {
    os_api_user_buffer_set_u8(5, REFUSED);
    return;
  }
  wln_store_text(w.wln_adhoc_ssid, WLN_SSID_MAX, ssid.chars, ssid.len);
  const uint8_t channel = os_api_user_buffer_get_u8(4);
  w.wln_adhoc_channel = channel >= 1 && channel <= channel_limit() ? channel : 1;
  start_task(WLN_TASK_NETWORK_START);
  os_api_user_buffer_set_u8(5, ACCEPTED);
}

// [0] CA certificate, [4] client certificate, [8] private key, [12] its
// password, [16] identity; result [20].
void p2_cs_wln_set_eap_tls() {
  if (busy()) {
    os_api_user_buffer_set_u8(20, REFUSED);
    return;
  }
  const StringParam ca(0), cert(4), key(8), key_password(12), identity(16);
  const bool ok = long_enough(ca) && long_enough(cert) && long_enough(key) && long_enough(key_password) &&
                  long_enough(identity) && readable(ca) && readable(cert) && readable(key);
  eap_request(20, WLN_TASK_EAP_TLS, WLN_CIPHER_EAP_TLS, ok, [&] {
    zelk_api_wifi_set_eap_tls(text_of(ca).c_str(), text_of(cert).c_str(), text_of(key).c_str(),
                              text_of(key_password).c_str(), text_of(identity).c_str());
  });
}

// [0] CA certificate, [4] identity, [8] password, [12] PEAP label, [13]
// inner method; result [14].
void p2_cs_wln_set_eap_peap() {
  if (busy()) {
    os_api_user_buffer_set_u8(14, REFUSED);
    return;
  }
  const StringParam ca(0), identity(4), password(8);
  const bool ok = long_enough(ca) && long_enough(identity) && long_enough(password) && readable(ca);
  eap_request(14, WLN_TASK_EAP_PEAP, WLN_CIPHER_EAP_PEAP, ok, [&] {
    zelk_api_wifi_set_eap_peap(text_of(ca).c_str(), text_of(identity).c_str(), text_of(password).c_str(),
                               os_api_user_buffer_get_u8(12), os_api_user_buffer_get_u8(13));
  });
}

// [0] CA certificate, [4] identity, [8] password, [12] inner method;
// result [13].
void p2_cs_wln_set_eap_ttls() {
  if (busy()) {
    os_api_user_buffer_set_u8(13, REFUSED);
    return;
  }
  const StringParam ca(0), identity(4), password(8);
  const bool ok = long_enough(ca) && long_enough(identity) && long_enough(password) && readable(ca);
  eap_request(13, WLN_TASK_EAP_TTLS, WLN_CIPHER_EAP_TTLS, ok, [&] {
    zelk_api_wifi_set_eap_ttls(text_of(ca).c_str(), text_of(identity).c_str(), text_of(password).c_str(),
                               os_api_user_buffer_get_u8(12));
  });
}

void p2_sc_wln_scanfilter_g() { p2_get_param8(w.wln_scanfilter); }
void p2_sc_wln_scanfilter_s() { p2_set_param8(&w.wln_scanfilter, 2); }

void p2_sc_wln_cs_g() { p2_get_param8(w.wln_csmap); }
void p2_sc_wln_cs_s() { set_line_map(&w.wln_csmap); }
void p2_sc_wln_di_g() { p2_get_param8(w.wln_dimap); }
void p2_sc_wln_di_s() { set_line_map(&w.wln_dimap); }
void p2_sc_wln_do_g() { p2_get_param8(w.wln_domap); }
void p2_sc_wln_do_s() { set_line_map(&w.wln_domap); }
void p2_sc_wln_clk_g() { p2_get_param8(w.wln_clkmap); }
void p2_sc_wln_clk_s() { set_line_map(&w.wln_clkmap); }

// The Wi-Fi transmit area's size in bytes.
void p2_sc_wln_bs_g() { p2_get_param32(static_cast<uint32_t>(buff_state.wln_tx_buff_size) * 256); }
