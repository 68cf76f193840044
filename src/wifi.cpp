// The Wi-Fi host layer: wlan0 driven through the standard tools, on worker threads.
#include "src/wifi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "src/exec.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/zelk_api.h"

WifiHostState wifi_host;

namespace {

// A wait_ms hook takes the place of the real sleep for the pauses of the operations and the
// monitor; zelk_api_wifi_monitor_stop sleeps for real regardless.
void wait(uint32_t ms) {
  if (wifi_host.wait_ms != nullptr) wifi_host.wait_ms(ms);
  else zelk_api_sleep(ms);
}

// A tool that ran and failed has started = true and a nonzero status, so callers that need success
// must check both.
struct ToolRun {
  bool started = false;
  int status = -1;
  std::string out;
};

// Runs the tool (its host path) with `args`, no shell; started = false when
// it could not be run at all.
ToolRun run_tool(const char* tool, std::initializer_list<std::string_view> args) {
  ToolRun run;
  // Callers see a run that is not allowed exactly as they see a missing tool: started stays false.
  if (!wifi_host.allowed.load()) return run;
  const std::string path = zelk::host_path(tool);
  if (access(path.c_str(), X_OK) != 0) return run;
  std::vector<std::string> words;
  // The tool's base name becomes argv[0], so the tool path must contain a slash.
  words.emplace_back(std::strrchr(tool, '/') + 1);
  for (std::string_view a : args) words.emplace_back(a);
  std::vector<char*> argv;
  // Pointers are taken only after words is complete, since a growing vector may move its strings;
  // words must then stay unchanged until the tool has run.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  run.status = zelk_api_exec_capture(path.c_str(), argv.data(), run.out);
  run.started = run.status >= 0 && run.status != 127;  // 127: the child could not exec
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool contains(const std::string& line, std::string_view what) { return line.find(what) != std::string::npos; }

// awk's $2: the second field separated by blanks, "" when there is none.
std::string second_field(const std::string& line) {
  std::istringstream in(line);
  std::string field;
  in >> field;
  // Without this, a line of one word would return that word, because a failed extraction at the
  // end of the input leaves the string as it was.
  field.clear();
  in >> field;
  return field;
}

// Writes the whole file with `mode` (also applied to an existing file),
// not following a symbolic link at its name; false logged.
bool write_file(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // Done before any content goes in, so keys are not written under an existing file's wider
  // rights. The mode given to open is cut by the umask and ignored for a file that already exists.
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    // A short write goes on from where it stopped; zero or an error ends the loop as a failure.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The close comes first in the condition so that the descriptor is released after a failed write
  // too; an error reported by close also counts as failure.
  return close(fd) == 0 && ok;
}

const WifiReports& reports() { return *wifi_host.reports.load(); }

void task_done() { reports().task_complete(); }

// --- Supplicant file

constexpr const char* SUPPLICANT_HEADER =
    "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=0\nupdate_config=1\n\n";

// The supplicant file holds keys and passwords: its owner alone reads it.
bool write_supplicant(const std::string& networks) {
  // Checked here as well because writing a file does not pass through run_tool. The file is
  // replaced as a whole: earlier networks are gone, and an empty string leaves just the header,
  // which is how leave_networks forgets them.
  if (!wifi_host.allowed.load()) return false;
  if (write_file(zelk::host_path(WIFI_SUPPLICANT_CONF), SUPPLICANT_HEADER + networks, 0600)) return true;
  ZLOG_ERR("[wifi] wlan0.conf file open error");
  return false;
}

// The numbering differs from ttls_inner's: 1 is TLS here but EAP-GTC there. Numbers outside the
// list, 0 included, give MSCHAPv2.
const char* peap_inner(uint8_t method) {
  switch (method) {
    case 1: return "TLS";
    case 2: return "GTC";
    case 3: return "OTP";
    case 4: return "MD5-Challenge";
    default: return "MSCHAPv2";
  }
}

const char* ttls_inner(uint8_t method) {
  switch (method) {
    case 1: return "EAP-GTC";
    case 2: return "EAP-OTP";
    case 3: return "EAP-MSCHAPv2";
    case 4: return "EAP-TLS";
    case 5: return "MSCHAPv2";
    case 6: return "MSCHAP";
    case 7: return "PAP";
    case 8: return "CHAP";
    default: return "EAP-MD5-Challenge";
  }
}

// Values pass through wifi_supplicant_string, so a quote or line end in one cannot close the
// string or start a new setting.
std::string quoted_line(const char* name, const std::string& value) {
  return std::string("\t") + name + "=" + wifi_supplicant_string(value) + "\n";
}

// Builds the network block from the stored EAP settings at the time the association thread runs.
// Any ciphering other than TLS and PEAP becomes TTLS. PEAP with label 0 and inner method 2, for
// example, ends in phase1="peaplabel=0" and phase2="auth=GTC".
std::string eap_block(const std::string& ssid, uint8_t ciphering) {
  const WifiEapSettings& e = wifi_host.eap;
  std::string b = "network={\n" + quoted_line("ssid", ssid);
  if (ciphering == WLN_CIPHER_EAP_TLS) {
    b += "\tkey_mgmt=WPA-EAP\n\tpairwise=CCMP TKIP\n\tgroup=CCMP TKIP\n\teap=TLS\n";
    b += quoted_line("ca_cert", e.ca_cert) + quoted_line("client_cert", e.client_cert) +
         quoted_line("private_key", e.private_key) + quoted_line("identity", e.identity) +
         quoted_line("private_key_passwd", e.private_key_password) + "}\n";
    return b;
  }
  const bool peap = ciphering == WLN_CIPHER_EAP_PEAP;
  b += peap ? "\tkey_mgmt=WPA-EAP\n\teap=PEAP\n" : "\tkey_mgmt=WPA-EAP\n\teap=TTLS\n";
  b += quoted_line("ca_cert", e.ca_cert) + quoted_line("identity", e.identity) + quoted_line("password", e.password);
  if (peap) b += "\tphase1=\"peaplabel=" + std::to_string(e.peap_label) + "\"\n";
  b += std::string("\tphase2=\"auth=") + (peap ? peap_inner(e.inner_method) : ttls_inner(e.inner_method)) + "\"\n}\n";
  return b;
}

// A derived key is 256 bits, hence 64 hexadecimal digits. The exact length also rejects a line
// with anything after the key.
bool is_psk(std::string_view hex) {
  if (hex.size() != 64) return false;
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The network block of a WPA passphrase: the key wpa_passphrase derives,
// under an SSID line of our own (the tool copies the SSID as it stands,
// quotes and line ends included) and without the tool's comment line that
// repeats the passphrase in the clear.
std::string wpa_block(const std::string& ssid, const std::string& passphrase) {
  const ToolRun run = run_tool(WIFI_WPA_PASSPHRASE, {ssid, passphrase});
  if (!run.started) {
    ZLOG_ERR("[wifi] Associate wpa_passphrase popen error");
    return "";
  }
  for (const std::string& line : lines_of(run.out)) {
    const size_t at = line.find("psk=");
    // Passes over a commented "#psk=" line. Without a '#' find gives npos, the largest value,
    // which is not below at, so the line is kept.
    if (at == std::string::npos || line.find('#') < at) continue;
    const std::string hex = line.substr(at + 4);
    // The key stands without quotes, as the supplicant would take a quoted psk for a passphrase.
    if (is_psk(hex)) return "network={\n" + quoted_line("ssid", ssid) + "\tpsk=" + hex + "\n}\n";
  }
  ZLOG_ERR("[wifi] wpa_passphrase gave no key");
  return "";
}

// "wpa_cli reconfigure && wpa_cli list_networks", then select_network with
// the id of the first listed network of `bssid`.
void select_network(const std::string& bssid) {
  const ToolRun reconfigure = run_tool(WIFI_WPA_CLI, {"reconfigure"});
  // Ends without a log line when wpa_cli ran but refused, like the && of the command; a tool that
  // could not run falls through to the error below.
  if (reconfigure.started && reconfigure.status != 0) return;
  const ToolRun list = reconfigure.started ? run_tool(WIFI_WPA_CLI, {"list_networks"}) : ToolRun{};
  if (!list.started) {
    ZLOG_ERR("[wifi] Associate wpa_passphrase popen error");
    return;
  }
  // The columns of list_networks are separated by tabs, so the tabs on both sides make the whole
  // BSSID column match, not a part of another one.
  const std::string key = "\t" + bssid + "\t";
  for (const std::string& line : lines_of(list.out)) {
    if (!contains(line, key)) continue;
    // The id is the text before the first tab, at most 4 characters: with bssid "any", the line
    // "0\thome\tany\t[CURRENT]" gives "0".
    const std::string id = line.substr(0, std::min<size_t>(line.find('\t'), 4));
    run_tool(WIFI_WPA_CLI, {"select_network", id});
    return;
  }
}

// Call only after the supplicant file is written: the reconfigure in select_network makes the
// supplicant read it again.
void sync_and_select(const std::string& bssid) {
  run_tool(WIFI_SYNC, {});
  wait(1000);
  select_network(bssid);
}

// --- Threads

// Runs `op` in a detached thread; when no thread can be made the operation
// is dropped and its task completed at once, so the application still gets
// its event.
template <typename F>
void detach(const char* what, F&& op) {
  try {
    std::thread(std::forward<F>(op)).detach();
  } catch (const std::system_error& e) {
    ZLOG_ERR("[wifi] %s thread: %s", what, e.what());
    task_done();
  }
}

// Joins the network names of the last scan with ", ", in the order listed, and leaves *result
// empty when iw cannot run.
void scan_all(std::string* result) {
  const ToolRun run = run_tool(WIFI_IW, {"dev", WIFI_IFACE, "scan", "dump"});
  if (!run.started) {
    ZLOG_ERR("[wifi] Scan iw popen error");
    return;
  }
  std::string& text = *result;
  for (const std::string& line : lines_of(run.out)) {
    if (!contains(line, "SSID")) continue;
    const std::string name = second_field(line);
    const std::string sep = text.empty() ? "" : ", ";
    // Stops at the first name that does not fit, even if a later one would. At 120 characters a
    // 4-letter name fits (120 + 2 + 4 = 126) and a 5-letter one ends the list. A nameless network
    // adds 5 characters with its separator and is taken up to 123, so the text never passes 128.
    if (name.empty() ? text.size() >= 124 : text.size() + sep.size() + name.size() > 126) break;
    text += sep + (name.empty() ? "..." : name);
  }
}

// The number between the line's first and second spaces.
int number_after_first_space(const std::string& line) {
  // atoi stops at the first character that is not part of the number, so "signal: -57.00 dBm"
  // gives -57.
  const size_t at = line.find(' ');
  return at == std::string::npos ? 0 : std::atoi(line.c_str() + at + 1);
}

// "BSS 00:11:22:33:44:55(on wlan0)": the address before the "(".
bool station_address(const std::string& line, uint8_t* bssid) {
  const size_t paren = line.find('(');
  // The last space before the parenthesis starts the address, whatever precedes it. bssid is
  // written only when all six bytes parse, so otherwise the caller's zeros stay.
  const size_t space = line.rfind(' ', paren);
  if (paren == std::string::npos || space == std::string::npos) return false;
  unsigned b[6];
  if (std::sscanf(line.substr(space + 1, paren - space - 1).c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) bssid[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The station is read into a result of its own; only the one that carries
// the SSID is published.
void scan_one(const std::string& ssid) {
  const ToolRun run = run_tool(WIFI_IW, {"dev", WIFI_IFACE, "scan", "dump"});
  if (!run.started) {
    ZLOG_ERR("[wifi] Scan iw popen error");
    return;
  }
  WlnScanResult found{};
  int matches = 0;
  for (const std::string& line : lines_of(run.out)) {
    if (contains(line, "(on wlan0)")) {
      std::memset(found.bssid, 0, sizeof found.bssid);
      station_address(line, found.bssid);
      matches = 0;
    }
    if (contains(line, ssid)) ++matches;
    if (contains(line, "capability:")) found.bssmode = contains(line, "IBSS") ? 1 : 0;
    if (contains(line, "signal:")) found.rssi = wifi_rssi_from_dbm(number_after_first_space(line));
    if (contains(line, "set: channel")) {
      found.channel = static_cast<uint8_t>(std::atoi(line.c_str() + line.rfind(' ') + 1));
      ++matches;
    }
    if (matches >= 2) {
      wifi_set_scan_ssid(found, ssid.data(), static_cast<uint32_t>(ssid.size()));
      reports().publish_scan_result(found);
      return;
    }
  }
  reports().publish_scan_result(WlnScanResult{});
}

void scan_thread(std::string ssid, bool all, bool active) {
  if (all && !active) run_tool(WIFI_IW, {"dev", WIFI_IFACE, "scan", "trigger", "passive"});
  else run_tool(WIFI_IW, {"dev", WIFI_IFACE, "scan", "trigger"});
  wait(5000);
  if (all) {
    std::string joined;
    scan_all(&joined);
    WlnScanResult names = reports().get_scan_result();
    wifi_set_scan_ssid(names, joined.data(), static_cast<uint32_t>(joined.size()));
    reports().publish_scan_result(names);
  } else {
    scan_one(ssid);
  }
  wait(1000);
  task_done();
}

// Open and WEP networks are joined directly by iw, the others through the supplicant file. The
// cases leave by break, not return, so that the task is completed on failure too.
void associate_thread(std::string bssid, std::string ssid, std::string password, uint8_t ciphering) {
  switch (ciphering) {
    case WLN_CIPHER_OPEN:
      run_tool(WIFI_IW, {"dev", WIFI_IFACE, "connect", ssid});
      break;
    case WLN_CIPHER_WEP:
      // The "0:" tells iw that this is the key with index 0.
      run_tool(WIFI_IW, {"dev", WIFI_IFACE, "connect", ssid, "key", "0:" + password});
      break;
    case WLN_CIPHER_WPA:
      if (password.size() < 8) {
        ZLOG_ERR("[wifi] WPA passphrase must be 8..63 characters");
        break;
      }
      if (write_supplicant(wpa_block(ssid, password))) sync_and_select(bssid);
      break;
    default:
      if (write_supplicant(eap_block(ssid, ciphering))) sync_and_select(bssid);
      break;
  }
  task_done();
}

void leave_networks() {
  write_supplicant("");
  run_tool(WIFI_IW, {"dev", WIFI_IFACE, "ibss", "leave"});
  wait(1000);
  run_tool(WIFI_WPA_CLI, {"reconfigure"});
  reports().link(wifi_interface_up(), WLN_NOT_CONNECTED);
}

void disassociate_thread() {
  leave_networks();
  task_done();
}

// /tmp is everyone's: the DHCP server's directory is used only when it is
// ours alone (dnsmasq reads every file in it as root).
bool private_dnsmasq_dir() {
  const std::string dir = zelk::host_path(WIFI_DNSMASQ_DIR);
  // The result is ignored because the directory may well exist already; the check below decides
  // either way. lstat does not follow a symbolic link, so a link there fails S_ISDIR. Mode 0700
  // passes, while 0755 leaves 055 under the mask and is refused.
  mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return true;
  ZLOG_ERR("[wifi] %s is not a private directory", WIFI_DNSMASQ_DIR);
  return false;
}

// Sets up an ad hoc network that shares the eth0 connection: any old network is left first, then
// the interface joins the new one, gets its address and serves DHCP. A step that fails does not
// stop the later ones.
void network_start_thread(std::string ssid, uint8_t channel) {
  const std::string freq = std::to_string(wifi_channel_frequency(channel));
  leave_networks();
  run_tool(WIFI_IW, {"dev", WIFI_IFACE, "set", "type", "ibss"});
  run_tool(WIFI_IW, {"dev", WIFI_IFACE, "ibss", "join", ssid, freq});
  wait(1000);
  // This address lies outside the DHCP range written below, which has 11 addresses, .10 to .20.
  run_tool(WIFI_IFCONFIG, {WIFI_IFACE, "192.168.2.1"});
  wait(1000);
  run_tool(WIFI_KILLALL, {"dnsmasq"});
  wait(1000);
  // Permission is tested here because making the directory and writing the file bypass run_tool.
  // The order matters: the file is written only once the directory has passed its check, and
  // without both dnsmasq is not started.
  const bool dhcp = wifi_host.allowed.load() && private_dnsmasq_dir() &&
                    write_file(zelk::host_path(WIFI_DNSMASQ_CONF),
                               "port=5353\ninterface=wlan0\ndhcp-range=192.168.2.10,192.168.2.20,12h\n"
                               "no-dhcp-interface=eth0\ndhcp-option=6,8.8.8.8,8.8.4.4\n",
                               0644);
  run_tool(WIFI_SYSCTL, {"net.ipv4.ip_forward=1"});
  // network_stop_thread deletes this rule by repeating its arguments, so the two lists must stay
  // the same.
  run_tool(WIFI_IPTABLES, {"-t", "nat", "-A", "POSTROUTING", "-o", "eth0", "-j", "MASQUERADE"});
  run_tool(WIFI_SYNC, {});
  wait(1000);
  if (dhcp) run_tool(WIFI_DNSMASQ, {"--conf-dir=/tmp/dnsmasq"});
  wait(1000);
  task_done();
}

void network_stop_thread() {
  run_tool(WIFI_IW, {"dev", WIFI_IFACE, "ibss", "leave"});
  wait(1000);
  run_tool(WIFI_KILLALL, {"dnsmasq"});
  run_tool(WIFI_SYSCTL, {"net.ipv4.ip_forward=0"});
  run_tool(WIFI_IPTABLES, {"-t", "nat", "-D", "POSTROUTING", "-o", "eth0", "-j", "MASQUERADE"});
  run_tool(WIFI_SYNC, {});
  wait(1000);
  task_done();
}

void monitor_thread() {
  while (!wifi_host.monitor_stop.load()) {
    const uint8_t state = wifi_link_state();
    reports().link(wifi_interface_up(), state);
    wait(2000);
  }
  wifi_host.monitor_running.store(false);
}

// --- Domain

constexpr const char* DOMAIN_CODES[4] = {"US", "DE", "JP", "TW"};
constexpr const char* EUROPEAN_CODES[] = {"BE", "BG", "CZ", "DK", "DE", "EE", "IE", "EL", "ES", "FR",
                                          "HR", "IT", "CY", "LV", "LT", "LU", "HU", "MT", "NL", "AT",
                                          "PL", "PT", "RO", "SI", "SK", "FI", "SE", "UK"};

// Gives -1 for a code outside the four domains, such as the world domain "00", so the caller can
// go on to the next line.
int domain_of(std::string_view code) {
  if (code == "US") return WLN_DOMAIN_US;
  if (code == "JP") return WLN_DOMAIN_JAPAN;
  if (code == "TW") return WLN_DOMAIN_TAIWAN;
  for (const char* eu : EUROPEAN_CODES)
    if (code == eu) return WLN_DOMAIN_EUROPE;
  return -1;
}

}  // namespace

void zelk_api_wifi_allow() { wifi_host.allowed.store(true); }

void zelk_api_wifi_report_to(const WifiReports* reports) { wifi_host.reports.store(reports); }

// Printable ASCII without a double quote is put in quotes; any other text becomes bare
// hexadecimal, which the supplicant reads as raw bytes. Home gives "Home" with its quotes, while
// a"b gives 612262.
std::string wifi_supplicant_string(const std::string& text) {
  bool plain = true;
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7E || c == '"') plain = false;
  if (plain) return "\"" + text + "\"";
  static constexpr char HEX[] = "0123456789abcdef";
  std::string hex;
  // The bytes are taken unsigned so that those from 0x80 up give an index of 0 to 15: 0xe9 becomes
  // "e9".
  for (unsigned char c : text) {
    hex += HEX[c >> 4];
    hex += HEX[c & 15];
  }
  return hex;
}

void wifi_set_scan_ssid(WlnScanResult& result, const char* text, uint32_t len) {
  if (len > sizeof result.ssid) len = sizeof result.ssid;
  std::memcpy(result.ssid, text, len);
  result.ssid_len = static_cast<uint8_t>(len);
}

// Maps -100..-50 dBm to 0..255 at 5.1 per dB: -75 gives 25 * 51 / 10 = 127. The two limits come
// first so that the result fits in a byte.
uint8_t wifi_rssi_from_dbm(int dbm) {
  if (dbm < -100) return 0;
  if (dbm >= -49) return 255;
  return static_cast<uint8_t>((dbm + 100) * 51 / 10);
}

// Channels 1 to 13 lie 5 MHz apart, so channel 6 gives 2412 + 25 = 2437. Channel 14 stands apart,
// and any other number falls back to channel 1.
uint32_t wifi_channel_frequency(uint8_t channel) {
  if (channel >= 1 && channel <= 13) return 2412 + 5 * (channel - 1u);
  if (channel == 14) return 2484;
  return 2412;
}

uint8_t wifi_link_state() {
  const ToolRun run = run_tool(WIFI_IW, {WIFI_IFACE, "link"});
  if (!run.started) {
    ZLOG_ERR("[wifi] Scan iw popen error");
    return WLN_NOT_CONNECTED;
  }
  for (const std::string& line : lines_of(run.out)) {
    if (contains(line, "Not connected")) return WLN_NOT_CONNECTED;
    if (contains(line, "Connected to")) return WLN_CONNECTED;
    if (contains(line, "Joined IBSS")) return WLN_JOINED_IBSS;
  }
  return WLN_NOT_CONNECTED;
}

// Without arguments ifconfig lists only interfaces that are up, so finding the name is enough.
uint8_t wifi_interface_up() {
  const ToolRun run = run_tool(WIFI_IFCONFIG, {});
  if (!run.started) {
    ZLOG_ERR("[wifi] Scan ifconfig popen error");
    return 0;
  }
  for (const std::string& line : lines_of(run.out))
    if (contains(line, WIFI_IFACE)) return 1;
  return 0;
}

void zelk_api_wifi_init() {
  run_tool(WIFI_IFCONFIG, {WIFI_IFACE, "up"});
  wait(1000);
  const uint8_t state = wifi_link_state();
  reports().link(wifi_interface_up(), state);
  if (wifi_host.monitor_running.exchange(true)) return;
  wifi_host.monitor_stop.store(false);
  try {
    std::thread(monitor_thread).detach();
  } catch (const std::system_error& e) {
    wifi_host.monitor_running.store(false);
    ZLOG_ERR("[wifi] monitor thread: %s", e.what());
  }
}

// Blocks until the monitor has left its loop and returns at once when none runs. It must not be
// called from the monitor thread itself, for instance from within os_api_wifi_worker, as it would
// wait for itself.
void zelk_api_wifi_monitor_stop() {
  wifi_host.monitor_stop.store(true);
  while (wifi_host.monitor_running.load()) zelk_api_sleep(1);
  wifi_host.monitor_stop.store(false);
}

// The name is copied into the thread, so the caller's buffer may go once this returns. ssid must
// not be null even when all networks are wanted.
void zelk_api_wifi_scan(const char* ssid, uint8_t all, uint8_t active) {
  detach("scan", [s = std::string(ssid), all, active] { scan_thread(s, all != 0, active != 0); });
}

// None of the strings may be null, the password of an open network included, since each is copied
// before the thread starts.
void zelk_api_wifi_associate(const char* bssid, const char* ssid, const char* password, uint8_t ciphering) {
  detach("associate", [b = std::string(bssid), s = std::string(ssid), p = std::string(password), ciphering] {
    associate_thread(b, s, p, ciphering);
  });
}

void zelk_api_wifi_disassociate() { detach("disassociate", disassociate_thread); }

void zelk_api_wifi_network_start(const char* ssid, uint8_t channel) {
  detach("network start", [s = std::string(ssid), channel] { network_start_thread(s, channel); });
}

void zelk_api_wifi_network_stop() { detach("network stop", network_stop_thread); }

// Gives 0 both without a signal line, as when not connected, and for a signal below -100 dBm.
uint8_t zelk_api_wifi_get_rssi() {
  const ToolRun run = run_tool(WIFI_IW, {"dev", WIFI_IFACE, "link"});
  if (!run.started) {
    ZLOG_ERR("[wifi] Update RSSI iw popen error");
    return 0;
  }
  for (const std::string& line : lines_of(run.out))
    if (contains(line, "signal")) return wifi_rssi_from_dbm(std::atoi(second_field(line).c_str()));
  return 0;
}

uint8_t zelk_api_wifi_get_domain() {
  const ToolRun run = run_tool(WIFI_IW, {"reg", "get"});
  if (!run.started) {
    ZLOG_ERR("[wifi] Domain iw popen error");
    return WLN_DOMAIN_US;
  }
  for (const std::string& line : lines_of(run.out)) {
    if (!contains(line, "country")) continue;
    const size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    // The two characters after the first space are the code: "country DE: DFS-ETSI" gives "DE" and
    // so Europe. An unknown code moves on to the next country line, and US is the answer when none
    // is known.
    const int domain = domain_of(std::string_view(line).substr(at + 1, 2));
    if (domain >= 0) return static_cast<uint8_t>(domain);
  }
  return WLN_DOMAIN_US;
}

void zelk_api_wifi_set_domain(uint8_t code) {
  const char* country = DOMAIN_CODES[code < 4 ? code : 0];
  run_tool(WIFI_IW, {"reg", "set", country});
  if (!wifi_host.allowed.load()) return;
  const std::string path = zelk::host_path(WIFI_REGDOM_CONF);
  if (write_file(path, std::string("options cfg80211 ieee80211_regdom=") + country + "\n", 0644)) return;
  // Without a Wi-Fi interface the module option has nothing to serve (a
  // host without Wi-Fi need not have the directory): no error then.
  const int error = errno;
  const bool no_wifi = if_nametoindex(WIFI_IFACE) == 0;
  errno = error;
  if (no_wifi) ZLOG_DEBUG("[wifi] no %s: '%s' not written: %m", WIFI_IFACE, path.c_str());
  else ZLOG_ERR("[wifi] write '%s': %m", path.c_str());
}

void zelk_api_wifi_get_ip(uint8_t* ip) {
  std::memset(ip, 0, 4);
  ifaddrs* list = nullptr;
  if (!wifi_host.allowed.load() || getifaddrs(&list) != 0) return;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // The null test comes first because getifaddrs also lists interfaces without an address.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || std::strcmp(a->ifa_name, WIFI_IFACE) != 0)
      continue;
    std::memcpy(ip, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    break;
  }
  freeifaddrs(list);
}

uint8_t zelk_api_wifi_get_mac_address(uint8_t* mac) {
  std::memset(mac, 0, 6);
  // The socket carries no traffic; it only gives the ioctl a descriptor to work on.
  const int fd = wifi_host.allowed.load() ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
  ifreq req{};
  // req is zeroed and the copy leaves out its last byte, so the name is always terminated.
  std::strncpy(req.ifr_name, WIFI_IFACE, IFNAMSIZ - 1);
  const bool ok = fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &req) == 0;
  if (fd >= 0) close(fd);
  if (!ok) {
    ZLOG_ERR("[network] Failed to get MAC address");
    return 0;
  }
  std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 1;
}

// Only stores the settings; eap_block reads them at the next association with an EAP ciphering.
// The three setters share these fields, so the CA certificate and identity are those of the last
// call, whichever method it was for.
void zelk_api_wifi_set_eap_tls(const char* ca_cert, const char* client_cert, const char* private_key,
                               const char* private_key_password, const char* identity) {
  WifiEapSettings& e = wifi_host.eap;
  e.ca_cert = ca_cert;
  e.client_cert = client_cert;
  e.private_key = private_key;
  e.private_key_password = private_key_password;
  e.identity = identity;
}

// The inner method is numbered as in peap_inner.
void zelk_api_wifi_set_eap_peap(const char* ca_cert, const char* identity, const char* password, uint8_t label,
                                uint8_t inner_method) {
  WifiEapSettings& e = wifi_host.eap;
  e.ca_cert = ca_cert;
  e.identity = identity;
  e.password = password;
  e.peap_label = label;
  e.inner_method = inner_method;
}

// The inner method is numbered as in ttls_inner. The PEAP label keeps its old value, which a TTLS
// block does not use.
void zelk_api_wifi_set_eap_ttls(const char* ca_cert, const char* identity, const char* password,
                                uint8_t inner_method) {
  WifiEapSettings& e = wifi_host.eap;
  e.ca_cert = ca_cert;
  e.identity = identity;
  e.password = password;
  e.inner_method = inner_method;
}
