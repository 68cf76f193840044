// PPP links managed by the host ("ppp250" for GPRS, "ppp350" for PPPoE):
// the PPP daemon's peers, chat and secrets files are written from templates
// and its service units started and stopped with systemctl; a monitor thread
// looks at the host's interfaces every 2 s and reports each link that came
// up or went down to the function given to zelk_api_ppp_report_links (the
// portable side queues the application's connected and disconnected events).
//
// Every tool runs by its absolute path (under ZELK_ROOT when set) with an
// argument vector, never through a shell. Texts from the application go
// into the files as single words: a text that would end its line is
// refused, one with blanks, quotes or backslashes is quoted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

enum PppLink : uint8_t { PPP_LINK_GPRS, PPP_LINK_PPPOE };

struct PppHostState {
  std::atomic<uint8_t> gprs_up{0};   // "ppp250" present
  std::atomic<uint8_t> pppoe_up{0};  // "ppp350" present
  // Told of a link that went up (1) or down (0); returns 1 when it took
  // the change, 0 to be told again at the next look. Null: nobody is told.
  uint8_t (*report)(PppLink link, uint8_t up) = nullptr;
};
extern PppHostState ppp_host;

inline constexpr const char* PPP_GPRS_IFACE = "ppp250";
inline constexpr const char* PPP_PPPOE_IFACE = "ppp350";

// Takes the links' state as found now (a link already up gives no event)
// and starts the monitor. 0 only when the thread cannot be created.
int initialize_ppp();

// One look at the interfaces: reports each link that changed and updates
// its flag.
void ppp_monitor_pass();
// Where the monitor reports link changes (set before initialize_ppp).
void zelk_api_ppp_report_links(uint8_t (*report)(PppLink link, uint8_t up));

// Writes the GPRS peers file and chat script (and the secrets when both
// user and password are given) and starts "ppp@Plzelk". Refused, with
// nothing written or started, when a text holds a control character, the
// device path any character but letters, digits and "/._:+-", the dial
// number a blank or quote, the access point name a quote, or a password
// for the secrets starts with "@/" (pppd would read it from that file).
void zelk_api_gprs_start(const std::string& user, const std::string& password, const std::string& tty,
                         const std::string& init, const std::string& apn, const std::string& dial);
void zelk_api_gprs_stop();
// With user and password: the secrets, the PPPoE peers file and service
// unit ("wlan0" when `wifi`, else "eth0"), then "pppoe@lzelk" started.
void zelk_api_pppoe_start(const std::string& user, const std::string& password, uint8_t wifi);
void zelk_api_pppoe_stop();

// The IPv4 address of `iface` in dotted form into `buffer` (16 bytes),
// "0.0.0.0" when it has none.
void zelk_api_ppp_get_ip(char* buffer, const char* iface);
// Bytes received (direction 0) or sent (1) on `iface` from its PPP
// statistics; 0 when they cannot be read.
uint32_t zelk_api_ppp_get_bytes(uint8_t direction, const char* iface);

// The secrets line of `user` in "/etc/ppp/chap-secrets" and
// "/etc/ppp/pap-secrets": replaces the lines of that client, or is appended.
// A secrets file that does not exist is not created.
void set_ppp_secrets(const std::string& user, const std::string& password);

// Every occurrence of `pattern` in `line` replaced.
void replace_str(std::string& line, const std::string& pattern, const std::string& replacement);
