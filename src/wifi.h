// The Wi-Fi host layer: brings up "wlan0", scans, associates, runs an
// ad-hoc network with a DHCP server and reads the link, all through the
// standard tools (iw, wpa_cli, wpa_passphrase, ifconfig, dnsmasq, iptables,
// sysctl, killall, sync) run as child processes by absolute path with an
// argument vector, never through a shell. Tool paths and configuration
// files go through zelk::host_path, so that under ZELK_ROOT a test supplies
// its own stand-in tools.
//
// Each long operation runs in a detached thread of its own and ends with
// the task-complete report; a monitor thread polls the link every 2 s.
// Failures are logged ("[wifi] ..."); the task still completes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr const char* WIFI_IFACE = "wlan0";
inline constexpr const char* WIFI_SUPPLICANT_CONF = "/etc/wpa_supplicant/wlan0.conf";
inline constexpr const char* WIFI_DNSMASQ_DIR = "/tmp/dnsmasq";
inline constexpr const char* WIFI_DNSMASQ_CONF = "/tmp/dnsmasq/dnsmasq.conf";
inline constexpr const char* WIFI_REGDOM_CONF = "/etc/modprobe.d/cfg80211.conf";

inline constexpr const char* WIFI_IW = "/usr/sbin/iw";
inline constexpr const char* WIFI_WPA_CLI = "/usr/sbin/wpa_cli";
inline constexpr const char* WIFI_WPA_PASSPHRASE = "/usr/bin/wpa_passphrase";
inline constexpr const char* WIFI_IFCONFIG = "/usr/sbin/ifconfig";
inline constexpr const char* WIFI_DNSMASQ = "/usr/sbin/dnsmasq";
inline constexpr const char* WIFI_IPTABLES = "/usr/sbin/iptables";
inline constexpr const char* WIFI_SYSCTL = "/usr/sbin/sysctl";
inline constexpr const char* WIFI_KILLALL = "/usr/bin/killall";
inline constexpr const char* WIFI_SYNC = "/usr/bin/sync";

// wln_ciphering
inline constexpr uint8_t WLN_CIPHER_OPEN = 0;
inline constexpr uint8_t WLN_CIPHER_WEP = 1;
inline constexpr uint8_t WLN_CIPHER_WPA = 2;
inline constexpr uint8_t WLN_CIPHER_EAP_TLS = 3;
inline constexpr uint8_t WLN_CIPHER_EAP_PEAP = 4;
inline constexpr uint8_t WLN_CIPHER_EAP_TTLS = 5;

// wln_associationstate
inline constexpr uint8_t WLN_NOT_CONNECTED = 0;
inline constexpr uint8_t WLN_CONNECTED = 1;
inline constexpr uint8_t WLN_JOINED_IBSS = 2;

// wln_domain
inline constexpr uint8_t WLN_DOMAIN_US = 0;
inline constexpr uint8_t WLN_DOMAIN_EUROPE = 1;
inline constexpr uint8_t WLN_DOMAIN_JAPAN = 2;
inline constexpr uint8_t WLN_DOMAIN_TAIWAN = 3;
inline constexpr uint8_t WLN_DOMAIN_RESET = 16;  // before the first boot

// A scan result (the wln object holds the last one published).
inline constexpr uint32_t WLN_SCAN_SSID_MAX = 128;
struct WlnScanResult {
  uint8_t ssid_len;
  char ssid[WLN_SCAN_SSID_MAX];
  uint8_t bssid[6];
  uint8_t channel;
  uint8_t rssi;
  uint8_t bssmode;  // 1 ad-hoc
};

// Where the workers report, given by start-up (the wln object's entry
// points): the end of a task, the link the monitor found (`up` whether the
// interface is there, `state` the association state) and the scan results,
// published whole.
struct WifiReports {
  void (*task_complete)();
  void (*link)(uint8_t up, uint8_t state);
  void (*publish_scan_result)(const WlnScanResult& result);
  WlnScanResult (*get_scan_result)();
};
void zelk_api_wifi_report_to(const WifiReports* reports);

// The enterprise settings the next association with ciphering 3-5 uses.
struct WifiEapSettings {
  std::string ca_cert;
  std::string client_cert;
  std::string private_key;
  std::string private_key_password;
  std::string identity;
  std::string password;
  uint8_t peap_label = 0;
  uint8_t inner_method = 0;
};

struct WifiHostState {
  // The interlock: until the runtime allows it (zelk_api_run) no tool is
  // run, no file written and no interface read, so in-process tests of the
  // OS loop's start-up never touch the machine's Wi-Fi settings.
  std::atomic<bool> allowed{false};
  WifiEapSettings eap;  // written by the VM thread only while no task runs
  // Every wait between tool runs; tests shorten (and record) them.
  void (*wait_ms)(uint32_t ms) = nullptr;
  std::atomic<const WifiReports*> reports{nullptr};
  std::atomic<bool> monitor_running{false};
  std::atomic<bool> monitor_stop{false};
};
extern WifiHostState wifi_host;

void zelk_api_wifi_allow();

// Boot: "ifconfig wlan0 up", 1 s, the link reported,
// then the monitor thread (one for the life of the process).
void zelk_api_wifi_init();
// The long operations, each in a detached thread.
void zelk_api_wifi_scan(const char* ssid, uint8_t all, uint8_t active);
void zelk_api_wifi_associate(const char* bssid, const char* ssid, const char* password, uint8_t ciphering);
void zelk_api_wifi_disassociate();
void zelk_api_wifi_network_start(const char* ssid, uint8_t channel);
void zelk_api_wifi_network_stop();
// Synchronous reads and settings.
uint8_t zelk_api_wifi_get_rssi();    // 0-255
uint8_t zelk_api_wifi_get_domain();  // 0 US, 1 Europe, 2 Japan, 3 Taiwan
void zelk_api_wifi_set_domain(uint8_t code);
void zelk_api_wifi_get_ip(uint8_t* ip);            // 4 bytes, 0.0.0.0 when none
uint8_t zelk_api_wifi_get_mac_address(uint8_t* mac);  // 6 bytes; 0 (zeros) on failure
void zelk_api_wifi_set_eap_tls(const char* ca_cert, const char* client_cert, const char* private_key,
                               const char* private_key_password, const char* identity);
void zelk_api_wifi_set_eap_peap(const char* ca_cert, const char* identity, const char* password, uint8_t label,
                                uint8_t inner_method);
void zelk_api_wifi_set_eap_ttls(const char* ca_cert, const char* identity, const char* password,
                                uint8_t inner_method);

// The own stack's frames on wlan0: a packet socket bound to the interface
// (opened only once the runtime allowed it). Frames the host sent and frames
// longer than 1500 bytes are not taken.
uint8_t zelk_api_wifi_net_open();  // 1 open
int zelk_api_wifi_frame_fd();  // the frame socket, -1 when closed
uint32_t zelk_api_wifi_get_packet(const uint8_t** frame, uint32_t* len);  // 0: none
int32_t zelk_api_wifi_send_packet(const uint8_t* frame, uint32_t len);

// Ends the monitor thread and waits for it (tests; the process never does).
void zelk_api_wifi_monitor_stop();

// The pieces the operations are made of.
uint8_t wifi_link_state();    // from "iw wlan0 link": 0, 1 connected, 2 joined IBSS
uint8_t wifi_interface_up();  // a line of "ifconfig" names wlan0
uint8_t wifi_rssi_from_dbm(int dbm);
uint32_t wifi_channel_frequency(uint8_t channel);  // MHz
// Sets the result's SSID text, cut to what the result holds.
void wifi_set_scan_ssid(WlnScanResult& result, const char* text, uint32_t len);
// A value for a quoted string of the supplicant file: "\"text\"" when that
// is safe, else the text's bytes in hexadecimal (which the supplicant also
// reads), so that no value can end its line or its quotes.
std::string wifi_supplicant_string(const std::string& text);
