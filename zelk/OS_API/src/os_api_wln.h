// The wln object's portable side: its properties, the request fields of the
// long operations, the task dispatch of the OS loop (wln_poll) and the
// entry points the host layer (src/wifi.h) reports back through, which
// start-up hands it as a table.
//
// A long operation is a numbered task: the system call stores its request
// and sets wln_task; wln_poll on the OS loop hands it to the host layer,
// whose worker thread ends it with os_api_wifi_task_complete (the
// task-complete event 0x56). The VM thread changes the request fields only
// while no task is pending, the worker reads them only while one runs, so
// they need no lock; wln_task orders the two sides.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/frame_cursor.h"
#include "src/wifi.h"

inline constexpr uint8_t WLN_TASK_NONE = 0;
inline constexpr uint8_t WLN_TASK_SCAN = 1;
inline constexpr uint8_t WLN_TASK_ASSOCIATE = 2;
inline constexpr uint8_t WLN_TASK_TXPOWER = 3;
inline constexpr uint8_t WLN_TASK_SETWEP = 4;
inline constexpr uint8_t WLN_TASK_DISASSOCIATE = 5;
inline constexpr uint8_t WLN_TASK_NETWORK_START = 6;
inline constexpr uint8_t WLN_TASK_NETWORK_STOP = 7;
inline constexpr uint8_t WLN_TASK_SETWPA = 8;
inline constexpr uint8_t WLN_TASK_ACTIVE_SCAN = 9;
inline constexpr uint8_t WLN_TASK_UPDATE_RSSI = 10;
inline constexpr uint8_t WLN_TASK_EAP_TLS = 11;
inline constexpr uint8_t WLN_TASK_EAP_PEAP = 12;
inline constexpr uint8_t WLN_TASK_EAP_TTLS = 13;

// The Wi-Fi event's data byte (EV_WLN_EVENT).
inline constexpr uint8_t WLN_STATE_GONE = 0;        // the interface went away
inline constexpr uint8_t WLN_STATE_ASSOC_LOST = 1;  // the association was lost

inline constexpr uint8_t WLN_NO_LINE = 60;  // line maps: no line
inline constexpr uint8_t WLN_MAX_LINE = 59;
inline constexpr uint32_t WLN_MAX_PACKET = 1500;  // largest packet the interface takes

// Texts with their zero terminator.
inline constexpr uint32_t WLN_SSID_MAX = 31;
inline constexpr uint32_t WLN_PASSWORD_MAX = 63;
inline constexpr uint32_t WLN_WEP_KEY_MAX = 26;
inline constexpr uint32_t WLN_BSSID_TEXT = 17;  // "00:11:22:33:44:55"


struct WlnState {
  // Shared between the VM thread, the OS loop and the worker threads.
  std::atomic<uint8_t> wln_enabled;
  std::atomic<uint8_t> wln_polling_enabled;
  std::atomic<uint8_t> wln_task;
  std::atomic<uint8_t> wln_associationstate;
  std::atomic<uint8_t> wln_rssi;  // from the last RSSI task (OS loop)

  uint8_t wln_mfgenabled;  // always 0 here
  uint8_t wln_ciphering;
  uint8_t wln_wpa_mode;
  uint8_t wln_wepmode;
  uint8_t wln_mac[6];
  uint8_t wln_ip[4];
  uint8_t wln_gateway_ip[4];
  uint8_t wln_netmask[4];
  uint8_t wln_domain;
  uint8_t wln_scanfilter;
  uint8_t wln_csmap, wln_dimap, wln_domap, wln_clkmap;  // stored only

  // Written by the scan worker, read by the getters once the task is done.
  WlnScanResult scan_result;

  // Association request.
  char wln_bssid[WLN_BSSID_TEXT + 1];
  char wln_ssid[WLN_SSID_MAX + 1];
  char wln_password[WLN_PASSWORD_MAX + 1];
  // Ad-hoc network request.
  char wln_adhoc_ssid[WLN_SSID_MAX + 1];
  uint8_t wln_adhoc_channel;
  // Scan request: one SSID, or every network (scan_all = 1).
  char wln_scan_ssid[WLN_SSID_MAX + 1];
  uint8_t wln_scan_all;
};
extern WlnState wln_state;

// wln_proc2_defaults (VM start) is in vm/object_defaults.h.

// The end of every task: queues the task-complete event with the task's
// number under the global lock, resets the task and allows polling again.
void os_api_wifi_task_complete();
// The link monitor's report: `up` whether the interface is there, `state`
// the association state it found.
void os_api_wifi_worker(uint8_t up, uint8_t state);
// The scan worker's results: it builds them on its own thread and publishes
// them whole under the global lock, under which the VM's getters read them.
void os_api_wifi_publish_scan_result(const WlnScanResult& result);
void os_api_wifi_clear_scan_result();
WlnScanResult os_api_wifi_get_scan_result();
// The four above as the table start-up gives the Wi-Fi workers.
extern const WifiReports wln_wifi_reports;

// Copies the first min(len, max) characters of text into dst (which holds
// max + 1) with a terminator: a text setting holds exactly the last value.
void wln_store_text(char* dst, uint32_t max, const char* text, uint32_t len);

// --- The own stack on Wi-Fi (interface 2 of the nic_ layer)
//
// While the object is enabled the stack also runs on "wlan0", with the Wi-Fi
// addresses (wln_ip, wln_mac, wln_gateway_ip, wln_netmask): sockets whose
// target interface is Wi-Fi connect through it, and incoming packets reach
// sockets that allow Wi-Fi. A received frame is presented the way the
// Wi-Fi chip delivers one: an 802.3 header (destination, source, length),
// an LLC/SNAP header that carries the Ethernet type, then the payload. A
// frame to send is assembled in the Wi-Fi transmit area (buffer slot 202)
// from byte WLN_TX_HEADROOM on, where the chip's transmit header went, and
// sent from there as an Ethernet frame; a frame that does not fit the area
// is dropped.

inline constexpr uint32_t WLN_TX_HEADROOM = 24;
inline constexpr uint32_t WLN_SNAP_LEN = 8;

struct WlnNetState {
  // The frame source and sink: the host's packet socket on wlan0 (src/wifi)
  // in the runtime, a fake in the tests. init opens it.
  uint8_t (*init)();
  uint32_t (*get_packet)(const uint8_t** frame, uint32_t* len);
  int32_t (*send_packet)(const uint8_t* frame, uint32_t len);
  std::atomic<uint8_t> open_requested;  // a boot (VM thread) asks the next input step to open it
  uint8_t opened;
  // The current frame as the chip presents it.
  uint8_t rx[1500 + WLN_SNAP_LEN];
  FrameCursor rx_frame;
  // No switch: the sender keeps Wi-Fi selected over several frames (the TCP
  // engine's sends, the processing of a received frame); without it wln_tx
  // selects Ethernet again after its frame.
  uint8_t wlnnosw;
};
extern WlnNetState wln_net;

// The host's packet socket on wlan0 as the frame source and sink.
void wln_net_use_host();

// Interface 2 of the interface switch (net/netif_wifi.cpp).
void select_nic_wln();
void wln_write(uint32_t offset, const uint8_t* src, uint32_t n);  // offset in the transmit area
void wln_tx(uint32_t len);        // sends len bytes from WLN_TX_HEADROOM
void wln_release();               // drops what is left of the current frame
uint32_t wln_max_packet_size();   // WLN_MAX_PACKET
// Where frame byte `offset` of the frame being assembled lies in the
// transmit area; null when `len` bytes from there do not fit.
const uint8_t* wln_frame_data(uint32_t offset, uint32_t len);
// The input step of the OS loop for Wi-Fi: at most one frame per pass.
void wln_net_input();
// Bit 1 of sock_availableinterfaces follows wln_enabled.
void wln_set_available(uint8_t on);

void wln_init();  // OS loop start
void wln_poll();  // OS loop, every pass
uint8_t os_api_wln_enabled();  // wln_enabled, for the buffer pool
