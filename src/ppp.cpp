// Host-managed PPP links (GPRS, PPPoE): configuration files, services and the link monitor thread.
#include "src/ppp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/ppp_defs.h>
#include <linux/if_ppp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <vector>
#include <string>

#include "src/exec.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/zelk_api.h"

// The link flags are set by initialize_ppp before the monitor thread exists and from then on by
// report, on whichever thread runs ppp_monitor_pass.
PppHostState ppp_host;

namespace {

// A link change is thus noticed up to about two seconds late, and a link that drops and returns
// between two looks goes unnoticed.
constexpr unsigned kMonitorPeriodMs = 2000;
constexpr unsigned kDaemonReloadMs = 1000;

constexpr const char* IFCONFIG_TOOL = "/sbin/ifconfig";
constexpr const char* SYSTEMCTL_TOOL = "/usr/bin/systemctl";

// Placeholders such as {T.TTY} in these templates are matched literally, so a renamed one must
// change here and in the template together.
constexpr const char* GPRS_TEMPLATE = "/opt/kzp-shared/gprs-tpl/gprs.template";
constexpr const char* USB3G_TEMPLATE = "/opt/kzp-shared/gprs-tpl/usb3g.template";
constexpr const char* CHAT_TEMPLATE = "/opt/kzp-shared/gprs-tpl/chat.template";
constexpr const char* PPPOE_TEMPLATE = "/opt/kzp-shared/gprs-tpl/pppoe.template";
constexpr const char* PPPOE_SERVICE_TEMPLATE = "/opt/kzp-shared/gprs-tpl/pppoe@.service";

constexpr const char* GPRS_PEERS = "/etc/ppp/peers/Plzelk";
constexpr const char* GPRS_CHAT = "/etc/chatscripts/Plzelk.chat";
constexpr const char* PPPOE_PEERS = "/etc/ppp/peers/pppoe-lzelk";
constexpr const char* PPPOE_SERVICE = "/lib/systemd/system/pppoe@.service";
constexpr const char* CHAP_SECRETS = "/etc/ppp/chap-secrets";
constexpr const char* PAP_SECRETS = "/etc/ppp/pap-secrets";
// Shared by both secrets files, which are therefore updated one after the other. It lies in their
// directory so that rename can replace the old file in one step.
constexpr const char* SECRETS_TMP = "/etc/ppp/secrets.tmp";

constexpr const char* GPRS_UNIT = "ppp@Plzelk";
constexpr const char* PPPOE_UNIT = "pppoe@lzelk";
constexpr const char* GPRS_PROFILE = "Plzelk";

// --- Link monitor

struct PppLinks {
  bool gprs = false;
  bool pppoe = false;
};

// Both links count as down when the interface list cannot be read.
PppLinks read_links() {
  // The string has to outlive the call, as argv only points into it.
  const std::string tool = zelk::host_path(IFCONFIG_TOOL);
  char* const argv[] = {const_cast<char*>(tool.c_str()), nullptr};
  std::string out;
  zelk_api_exec_capture(tool.c_str(), argv, out);
  PppLinks links;
  size_t from = 0;
  while (from < out.size()) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + from, end - from);
    // A plain substring search per line: one line of the output holding the interface name is
    // enough for the link to count as up, and later lines cannot reset it.
    links.gprs = links.gprs || line.find(PPP_GPRS_IFACE) != std::string_view::npos;
    links.pppoe = links.pppoe || line.find(PPP_PPPOE_IFACE) != std::string_view::npos;
    from = end + 1;
  }
  return links;
}

// The flag follows the link once the change is taken: when it is not (the
// event queue is full) the next look tells it again, so that no change goes
// unreported.
void report(std::atomic<uint8_t>& flag, bool up, PppLink link) {
  const uint8_t state = up ? 1 : 0;
  if (flag.load() == state || ppp_host.report == nullptr) return;
  if (ppp_host.report(link, state) != 0) flag = state;
}

// initialize_ppp has taken the first look.
void ppp_monitor() {
  for (;;) {
    zelk_api_sleep(kMonitorPeriodMs);
    ppp_monitor_pass();
  }
}

// --- Tools

void systemctl(std::initializer_list<const char*> args) {
  // Builds an argument vector ending in a null pointer, without a shell, so the arguments need no
  // quoting. A failure is only logged, and callers carry on.
  const std::string tool = zelk::host_path(SYSTEMCTL_TOOL);
  std::string shown;
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const char* a : args) {
    argv.push_back(const_cast<char*>(a));
    shown += shown.empty() ? a : std::string(" ") + a;
  }
  argv.push_back(nullptr);
  ZLOG_INFO("[ppp] systemctl %s", shown.c_str());
  if (zelk_api_exec(tool.c_str(), argv.data(), nullptr) < 0) ZLOG_ERR("[ppp] systemctl %s: %m", shown.c_str());
}

// --- Texts from the application

bool has_control(const std::string& text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
  // signed and being taken for control characters.
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

bool has_quote(const std::string& text) { return text.find_first_of("\"'\\") != std::string::npos; }
bool has_blank_or_quote(const std::string& text) {
  return has_quote(text) || text.find_first_of(" \t") != std::string::npos;
}

// The device path may end up in the daemon's init or connect command, which
// it runs through a shell: letters, digits and "/._:+-" only.
bool plain_path(const std::string& text) {
  // strchr also finds the terminating zero, so a zero byte would pass here; the caller has already
  // refused control characters. An empty text passes too.
  for (const char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && std::strchr("/._:+-", c) == nullptr) return false;
  return true;
}

// pppd reads a secret of the form "@/file" from that file, quoted or not.
bool names_a_file(const std::string& secret) { return secret.starts_with("@/"); }

// The user name and password: no line breaks, and a password that goes into
// the secrets names no file.
bool secrets_ok(const std::string& user, const std::string& password, const char* link) {
  // A line break in either text would end the entry early and begin another line in the secrets
  // file.
  if (has_control(user) || has_control(password)) {
    ZLOG_WARNING("[ppp] %s start refused: the user name or password holds a control character", link);
    return false;
  }
  // Without a user name the callers write no secrets entry, so the password's form does not matter
  // then.
  if (!user.empty() && names_a_file(password)) {
    ZLOG_WARNING("[ppp] %s start refused: a password starting with \"@/\" would be read from a file", link);
    return false;
  }
  return true;
}

// A text as one word of a pppd options or secrets file: as it stands when
// it is plain, else in double quotes with '"' and '\' escaped.
std::string ppp_word(const std::string& text) {
  // An empty text has to become a pair of quotes, or the word would vanish and the next one take
  // its place. For example, a"b becomes "a\"b", while a plain name stays unquoted.
  if (!text.empty() && text.find_first_of(" \t\"'\\#") == std::string::npos) return text;
  std::string word = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') word += '\\';
    word += c;
  }
  return word + "\"";
}

// The first word of a secrets line (quotes and escapes undone); "" for a
// blank or comment line.
std::string first_word(const std::string& line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] == '#' || line[i] == '\n') return "";
  std::string word;
  char quote = 0;
  // A quoted word ends only at the same kind of quote, so blanks inside it belong to the word.
  if (line[i] == '"' || line[i] == '\'') quote = line[i++];
  for (; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0 ? c == quote : (c == ' ' || c == '\t' || c == '\n')) break;
    // Taking the escaped character here keeps it from the end test above: "a\"b" gives a"b, which
    // undoes ppp_word.
    if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      continue;
    }
    word += c;
  }
  return word;
}

// --- Files

bool read_line(FILE* in, std::string& line) {
  // The line keeps its '\n'; a last line without one is still returned. False comes only when
  // nothing is left, so a line handed out is never empty.
  line.clear();
  for (int c; (c = std::fgetc(in)) != EOF;) {
    line += static_cast<char>(c);
    if (c == '\n') break;
  }
  return !line.empty();
}

// An output file truncated, with `mode` whatever mode an old one had.
FILE* create_file(const std::string& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    ZLOG_WARNING("[ppp] Failed to open %s: %m", path.c_str());
    return nullptr;
  }
  // The mode given to open applies only to a new file and is cut by the umask; fchmod sets it
  // exactly in both cases.
  fchmod(fd, mode);
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) ::close(fd);
  return out;
}

// Closes the file in every case. Buffered text may reach the disk only in fclose, so its result
// counts as well as the earlier error flag, which must be read before the stream is gone.
bool finish_file(FILE* out, const std::string& path) {
  const bool ok = std::ferror(out) == 0;
  if (std::fclose(out) != 0 || !ok) {
    ZLOG_WARNING("[ppp] Failed to write %s: %m", path.c_str());
    return false;
  }
  return true;
}

// Writes `out_path` from the template, each line through `edit` (which may
// replace it with other lines or with "" to leave it out). A template or
// output file that cannot be opened leaves the output as it was.
void write_from_template(const char* template_path, const char* out_path, mode_t mode,
                         const std::function<void(std::string&)>& edit) {
  const std::string tpl = zelk::host_path(template_path);
  FILE* in = std::fopen(tpl.c_str(), "re");
  if (in == nullptr) {
    ZLOG_WARNING("[ppp] Failed to open %s: %m", tpl.c_str());
    return;
  }
  // The output is opened only after the template, since opening truncates it.
  const std::string path = zelk::host_path(out_path);
  FILE* out = create_file(path, mode);
  if (out != nullptr) {
    for (std::string line; read_line(in, line);) {
      edit(line);
      std::fputs(line.c_str(), out);
    }
    finish_file(out, path);
  }
  std::fclose(in);
}

// Copies the file to a temporary one, putting `entry` in place of every line whose first word is
// `user`, or at the end if there was none, then renames it over the old file. Until the rename the
// old file stays whole. The user name must not be empty: blank and comment lines also give "" as
// first word and would be overwritten.
void update_secrets_file(const char* secrets_path, const std::string& user, const std::string& entry) {
  const std::string path = zelk::host_path(secrets_path);
  FILE* in = std::fopen(path.c_str(), "re");
  if (in == nullptr) return;  // a secrets file is never created here
  const std::string tmp = zelk::host_path(SECRETS_TMP);
  // Mode 0600, because the renamed file keeps it and holds passwords.
  FILE* out = create_file(tmp, 0600);
  if (out == nullptr) {
    std::fclose(in);
    return;
  }
  bool replaced = false;
  std::string line;
  char last = '\n';
  while (read_line(in, line)) {
    if (first_word(line) == user) {
      line = entry;
      replaced = true;
    }
    std::fputs(line.c_str(), out);
    // Safe on back(), as neither a line read nor the entry is empty.
    last = line.back();
  }
  std::fclose(in);
  if (!replaced) {
    if (last != '\n') std::fputc('\n', out);  // never joined to a last line without its end
    std::fputs(entry.c_str(), out);
  }
  if (!finish_file(out, tmp) || std::rename(tmp.c_str(), path.c_str()) != 0) {
    ZLOG_WARNING("[ppp] Failed to update %s: %m", path.c_str());
    ::unlink(tmp.c_str());
  }
}

// --- GPRS

const char* modem_control_line(const std::string& tty) {
  if (tty.find("ttyO0") != std::string::npos) return "S19";
  if (tty.find("ttyO3") != std::string::npos) return "S7";
  if (tty.find("ttyO4") != std::string::npos) return "S15";
  if (tty.find("ttyO5") != std::string::npos) return "S11";
  return "S3";
}

// A path containing "USB", such as /dev/ttyUSB0, selects the USB template. With an empty user word
// the lines asking for a user are dropped instead of being left with a bare option.
void write_gprs_peers(const std::string& user_word, const std::string& tty) {
  const bool usb = tty.find("USB") != std::string::npos;
  write_from_template(usb ? USB3G_TEMPLATE : GPRS_TEMPLATE, GPRS_PEERS, 0644, [&](std::string& line) {
    if (line.find("{T.DEBUG}") != std::string::npos ||
        (user_word.empty() && line.find("{T.user}") != std::string::npos)) {
      line.clear();
      return;
    }
    replace_str(line, "{T.user}", "user " + user_word);
    replace_str(line, "{T.TTY}", tty);
    replace_str(line, "{T.UNIT}", "unit 250");
    // Must run before {T.GPI} is replaced below, since without USB the profile is filled in only
    // on lines that still hold that placeholder.
    if (usb || line.find("{T.GPI}") != std::string::npos) replace_str(line, "{T.PROFILE}", GPRS_PROFILE);
    if (!usb) replace_str(line, "{T.GPI}", modem_control_line(tty));
  });
}

// Replaces each {T.CHAT} line with pairs of expected reply and command. An empty init gets no
// pair, because an "OK" without a command would shift the pairing of all later words. With APN
// "internet" and number "*99#" the last two commands are AT+cgdcont=1, "IP", "internet" and
// ATD*99#.
void write_gprs_chat(const std::string& init, const std::string& apn, const std::string& dial) {
  write_from_template(CHAT_TEMPLATE, GPRS_CHAT, 0600, [&](std::string& line) {
    if (line.find("{T.CHAT}") == std::string::npos) return;
    line = "OK\t\tATE0\n";
    if (!init.empty()) line += "OK\t\t" + init + "\n";
    line += "OK\t\t'AT+cgdcont=1, \"IP\", \"" + apn + "\"'\n";
    line += "OK\t\tATD" + dial + "\n";
  });
}

}  // namespace

// The search resumes behind the inserted text, so a replacement containing the pattern is not
// expanded again. An empty pattern would match everywhere and never finish.
void replace_str(std::string& line, const std::string& pattern, const std::string& replacement) {
  if (pattern.empty()) return;
  for (size_t at = line.find(pattern); at != std::string::npos; at = line.find(pattern, at + replacement.size()))
    line.replace(at, pattern.size(), replacement);
}

void set_ppp_secrets(const std::string& user, const std::string& password) {
  // Four fields: client, any server, secret, any address. The entry holds the quoted user name,
  // but the raw one is passed on for the search, as first_word removes quoting.
  const std::string entry = ppp_word(user) + "\t*\t" + ppp_word(password) + "\t*\n";
  update_secrets_file(CHAP_SECRETS, user, entry);
  update_secrets_file(PAP_SECRETS, user, entry);
}

void zelk_api_gprs_start(const std::string& user, const std::string& password, const std::string& tty,
                         const std::string& init, const std::string& apn, const std::string& dial) {
  // All checks come before the first write, so a refused start leaves files and unit untouched.
  if (!secrets_ok(user, password, "GPRS")) return;
  for (const std::string* text : {&tty, &init, &apn, &dial}) {
    if (has_control(*text)) {
      ZLOG_WARNING("[ppp] GPRS start refused: a setting holds a control character");
      return;
    }
  }
  // The number stands as a word of its own, the access point name inside
  // quotes.
  if (!plain_path(tty) || has_blank_or_quote(dial) || has_quote(apn)) {
    ZLOG_WARNING("[ppp] GPRS start refused: the device is no plain path, or a blank or quote in the number or APN");
    return;
  }
  // Credentials count only as a pair: if either is empty, the secrets stay as they are and the
  // peers file names no user.
  const bool with_user = !user.empty() && !password.empty();
  if (with_user) set_ppp_secrets(user, password);
  write_gprs_peers(with_user ? ppp_word(user) : "", tty);
  write_gprs_chat(init, apn, dial);
  systemctl({"start", GPRS_UNIT});
}

void zelk_api_gprs_stop() { systemctl({"stop", GPRS_UNIT}); }

// An empty user name or password ends the call without a log line. The call otherwise blocks for
// the reload pause of one second.
void zelk_api_pppoe_start(const std::string& user, const std::string& password, uint8_t wifi) {
  if (user.empty() || password.empty() || !secrets_ok(user, password, "PPPoE")) return;
  set_ppp_secrets(user, password);
  const std::string device = wifi != 0 ? "wlan0" : "eth0";
  const std::string user_line = "user " + ppp_word(user);
  write_from_template(PPPOE_TEMPLATE, PPPOE_PEERS, 0644, [&](std::string& line) {
    if (line.find("{T.DEBUG}") != std::string::npos) return line.clear();
    replace_str(line, "{T.user}", user_line);
    replace_str(line, "{T.TTY}", device);
    replace_str(line, "{T.UNIT}", "unit 350");
  });
  write_from_template(PPPOE_SERVICE_TEMPLATE, PPPOE_SERVICE, 0644,
                      [&](std::string& line) { replace_str(line, "{T.TTY}", device); });
  // systemd works from its loaded copy of a unit, so the rewritten service file takes effect only
  // after a reload.
  systemctl({"daemon-reload"});
  zelk_api_sleep(kDaemonReloadMs);
  systemctl({"start", PPPOE_UNIT});
}

void zelk_api_pppoe_stop() { systemctl({"stop", PPPOE_UNIT}); }

void zelk_api_ppp_get_ip(char* buffer, const char* iface) {
  std::strcpy(buffer, "0.0.0.0");
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    ZLOG_WARNING("[ppp] Failed to read the interface addresses: %m");
    return;
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // ifa_addr may be null for an interface without an address, so that test has to come first.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || std::strcmp(a->ifa_name, iface) != 0) continue;
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buffer, INET_ADDRSTRLEN);
    break;
  }
  freeifaddrs(list);
}

// Direction 0 gives the bytes received, any other value those sent. A result of 0 can also mean
// that the interface is absent or the query failed; the counters are 32 bits wide and wrap.
uint32_t zelk_api_ppp_get_bytes(uint8_t direction, const char* iface) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ppp_stats stats{};
  ifreq request{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated; a longer one is
  // cut.
  std::strncpy(request.ifr_name, iface, IFNAMSIZ - 1);
  request.ifr_data = reinterpret_cast<char*>(&stats);
  const int result = ioctl(fd, SIOCGPPPSTATS, &request);
  ::close(fd);
  if (result != 0) return 0;
  return direction == 0 ? stats.p.ppp_ibytes : stats.p.ppp_obytes;
}

void ppp_monitor_pass() {
  const PppLinks links = read_links();
  report(ppp_host.gprs_up, links.gprs, PPP_LINK_GPRS);
  report(ppp_host.pppoe_up, links.pppoe, PPP_LINK_PPPOE);
}

void zelk_api_ppp_report_links(uint8_t (*report)(PppLink link, uint8_t up)) { ppp_host.report = report; }

// Sets the flags without queueing events, so a link already up at start-up is not reported as
// newly connected. This has to precede the thread, which compares against them. The result is that
// of the thread creation.
int initialize_ppp() {
  const PppLinks links = read_links();
  ppp_host.gprs_up = links.gprs ? 1 : 0;
  ppp_host.pppoe_up = links.pppoe ? 1 : 0;
  return zelk_api_create_thread(ppp_monitor);
}
