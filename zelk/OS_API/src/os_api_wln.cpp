// The wln object's portable side and the Wi-Fi host layer's reports.
#include "zelk/OS_API/src/os_api_wln.h"

#include <cstring>

#include "src/wifi.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_events.h"

WlnState wln_state;

namespace {

constexpr uint8_t START_IP[4] = {1, 0, 0, 1};

void queue_record(EventCode code, uint8_t data) {
  const uint8_t record[] = {ev2_record_byte(code), data};
  GlobalLock lock;
  ev2_fifo_in(record);
}

}  // namespace

void wln_store_text(char* dst, uint32_t max, const char* text, uint32_t len) {
  if (len > max) len = max;
  std::memcpy(dst, text, len);
  dst[len] = '\0';
}

void wln_init() {
  wln_state.wln_ciphering = WLN_CIPHER_OPEN;
  zelk_api_wifi_set_domain(WLN_DOMAIN_US);
}

void wln_proc2_defaults() {
  WlnState& w = wln_state;
  w.wln_enabled.store(0);
  w.wln_polling_enabled.store(0);
  w.wln_task.store(WLN_TASK_NONE);
  w.wln_associationstate.store(WLN_NOT_CONNECTED);
  w.wln_mfgenabled = 0;
  w.wln_ciphering = WLN_CIPHER_OPEN;
  w.wln_wpa_mode = 0;
  w.wln_wepmode = 0;
  std::memset(w.wln_mac, 0, sizeof w.wln_mac);
  std::memcpy(w.wln_ip, START_IP, 4);
  std::memset(w.wln_gateway_ip, 0, 4);
  std::memset(w.wln_netmask, 0, 4);
  w.wln_domain = WLN_DOMAIN_RESET;
  w.wln_rssi.store(0);
  w.wln_scanfilter = 0;
  w.wln_csmap = w.wln_dimap = w.wln_domap = w.wln_clkmap = WLN_NO_LINE;
  os_api_wifi_clear_scan_result();
  w.wln_bssid[0] = w.wln_ssid[0] = w.wln_password[0] = '\0';
  w.wln_adhoc_ssid[0] = w.wln_scan_ssid[0] = '\0';
  w.wln_adhoc_channel = 0;
  w.wln_scan_all = 1;
  wln_set_available(0);
}

uint8_t os_api_wln_enabled() { return wln_state.wln_enabled.load(); }

namespace {

// Hands the pending task to the host layer, one at a time.
void dispatch_task() {
  WlnState& w = wln_state;
  if (w.wln_enabled.load() == 0 || w.wln_polling_enabled.load() == 0) return;
  // Read once, so that the case chosen and the active-scan test below use the same value.
  const uint8_t task = w.wln_task.load();
  switch (task) {
    case WLN_TASK_SCAN:
    case WLN_TASK_ACTIVE_SCAN:
      // Cleared before the host call: completion sets it to 1, and clearing it afterwards could
      // overwrite that and block later dispatch.
      w.wln_polling_enabled.store(0);
      zelk_api_wifi_scan(w.wln_scan_ssid, w.wln_scan_all, task == WLN_TASK_ACTIVE_SCAN);
      break;
    case WLN_TASK_ASSOCIATE:
      w.wln_polling_enabled.store(0);
      zelk_api_wifi_associate(w.wln_bssid, w.wln_ssid, w.wln_password, w.wln_ciphering);
      break;
    case WLN_TASK_DISASSOCIATE:
      w.wln_polling_enabled.store(0);
      zelk_api_wifi_disassociate();
      break;
    case WLN_TASK_NETWORK_START:
      w.wln_polling_enabled.store(0);
      zelk_api_wifi_network_start(w.wln_adhoc_ssid, w.wln_adhoc_channel);
      break;
    case WLN_TASK_NETWORK_STOP:
      w.wln_polling_enabled.store(0);
      zelk_api_wifi_network_stop();
      break;
    case WLN_TASK_UPDATE_RSSI:
      w.wln_polling_enabled.store(0);
      // The value is fetched directly on this thread, so this case reports its own completion.
      w.wln_rssi.store(zelk_api_wifi_get_rssi());
      os_api_wifi_task_complete();
      break;
    default:
      break;  // idle, or a task that completes at once
  }
}

}  // namespace

void wln_poll() {
  dispatch_task();
  wln_net_input();
}

void os_api_wifi_task_complete() {
  GlobalLock lock;
  queue_record(EV_WLN_TASK, wln_state.wln_task.load());
  wln_state.wln_task.store(WLN_TASK_NONE);
  wln_state.wln_polling_enabled.store(1);
}

void os_api_wifi_worker(uint8_t up, uint8_t state) {
  GlobalLock lock;
  WlnState& w = wln_state;
  if (w.wln_enabled.load() != 0 && up == 0) {
    w.wln_enabled.store(0);
    wln_set_available(0);
    queue_record(EV_WLN_EVENT, WLN_STATE_GONE);
  }
  if (w.wln_associationstate.load() != WLN_NOT_CONNECTED && state == WLN_NOT_CONNECTED)
    queue_record(EV_WLN_EVENT, WLN_STATE_ASSOC_LOST);
  w.wln_associationstate.store(state);
}

void os_api_wifi_publish_scan_result(const WlnScanResult& result) {
  GlobalLock lock;
  wln_state.scan_result = result;
}

void os_api_wifi_clear_scan_result() { os_api_wifi_publish_scan_result(WlnScanResult{}); }

WlnScanResult os_api_wifi_get_scan_result() {
  GlobalLock lock;
  return wln_state.scan_result;
}

const WifiReports wln_wifi_reports = {os_api_wifi_task_complete, os_api_wifi_worker, os_api_wifi_publish_scan_result,
                                      os_api_wifi_get_scan_result};
