// Stand-in for the Wi-Fi tools (iw, ifconfig, wpa_passphrase, wpa_cli,
// dnsmasq, killall, sysctl, iptables, sync), installed under a host root
// by the name of each tool (tests/support/virtual_wifi.h). Every run
// appends its argument vector to "$ZELK_ROOT/run/virtual-wifi/tools.log"
// and answers in the real tool's format from a small model of "wlan0"
// kept in files of the same directory:
//
//   present   wlan0 exists          up      it was brought up
//   link      what "iw wlan0 link" prints (absent: "Not connected.")
//   signal    dBm of a new association (default -60)
//   scan      what "iw dev wlan0 scan dump" prints
//   reg       the regulatory country (default "00")
//   networks  what "wpa_cli list_networks" prints (absent: one line per
//             network of the supplicant file, BSSID "any")
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string dir;

std::string path(const char* name) { return dir + "/" + name; }
bool exists(const char* name) { return access(path(name).c_str(), F_OK) == 0; }

std::string read(const char* name) {
  std::ifstream in(path(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const char* name, const std::string& text) { std::ofstream(path(name), std::ios::binary) << text; }

// One argument as the log shows it: bare, or quoted with C escapes when it
// is empty or holds a blank, a quote, a backslash or a control character.
std::string logged(const std::string& a) {
  bool plain = !a.empty();
  for (unsigned char c : a)
    if (c <= ' ' || c == '"' || c == '\\' || c == 0x7F) plain = false;
  if (plain) return a;
  std::string q = "\"";
  for (unsigned char c : a) {
    if (c == '"' || c == '\\') q += {'\\', static_cast<char>(c)};
    else if (c == '\n') q += "\\n";
    else if (c == '\t') q += "\\t";
    else if (c < ' ' || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      q += hex;
    } else {
      q += static_cast<char>(c);
    }
  }
  return q + "\"";
}

bool is(const std::vector<std::string>& args, std::initializer_list<const char*> words) {
  if (args.size() < words.size()) return false;
  size_t i = 0;
  for (const char* w : words)
    if (args[i++] != w) return false;
  return true;
}

int iw(std::vector<std::string> a) {
  if (is(a, {"reg", "set"}) && a.size() == 3) {
    write("reg", a[2]);
    return 0;
  }
  if (is(a, {"reg", "get"})) {
    const std::string reg = exists("reg") ? read("reg") : "00";
    std::printf("global\ncountry %s: DFS-FCC\n\t(2400 - 2472 @ 40), (N/A, 30), (N/A)\n", reg.c_str());
    return 0;
  }
  if (!a.empty() && a[0] == "dev") a.erase(a.begin());
  if (a.empty() || a[0] != "wlan0") return 1;
  if (!exists("present")) {
    std::fprintf(stderr, "command failed: No such device (-19)\n");
    return 237;
  }
  a.erase(a.begin());
  if (is(a, {"link"})) {
    std::fputs(exists("link") ? read("link").c_str() : "Not connected.\n", stdout);
  } else if (is(a, {"connect"}) && a.size() >= 2) {
    const std::string signal = exists("signal") ? read("signal") : "-60";
    write("link", "Connected to 02:00:00:00:00:01 (on wlan0)\n\tSSID: " + a[1] + "\n\tfreq: 2412\n\tsignal: " + signal +
                      " dBm\n\ttx bitrate: 54.0 MBit/s\n");
  } else if (is(a, {"ibss", "join"}) && a.size() >= 4) {
    write("link", "Joined IBSS 02:00:00:00:00:02 (on wlan0)\n\tSSID: " + a[2] + "\n\tfreq: " + a[3] + "\n");
  } else if (is(a, {"ibss", "leave"})) {
    unlink(path("link").c_str());
  } else if (is(a, {"scan", "dump"})) {
    std::fputs(read("scan").c_str(), stdout);
  }
  return 0;
}

int ifconfig(const std::vector<std::string>& a) {
  if (a.empty()) {
    std::printf("eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n        inet 192.0.2.2  netmask "
                "255.255.255.0  broadcast 0.0.0.0\n\nlo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n        inet "
                "127.0.0.1  netmask 255.0.0.0\n\n");
    if (exists("present") && exists("up"))
      std::printf("wlan0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n        ether 02:00:00:00:00:10  "
                  "txqueuelen 1000  (Ethernet)\n\n");
    return 0;
  }
  if (a[0] != "wlan0" || a.size() < 2) return 1;
  if (!exists("present")) {
    std::fprintf(stderr, "wlan0: ERROR while getting interface flags: No such device\n");
    return 1;
  }
  if (a[1] == "up") write("up", "");
  else write("ip", a[1]);
  return 0;
}

// Not the real key derivation: 64 hexadecimal digits that depend on both.
int wpa_passphrase(const std::vector<std::string>& a) {
  if (a.size() != 2) return 1;
  if (a[1].size() < 8 || a[1].size() > 63) {
    std::printf("Passphrase must be 8..63 characters\n");
    return 1;
  }
  uint64_t h = 1469598103934665603ull;
  std::string psk;
  for (int round = 0; round < 4; ++round) {
    for (char c : a[0] + '\0' + a[1]) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char part[17];
    std::snprintf(part, sizeof part, "%016llx", static_cast<unsigned long long>(h));
    psk += part;
  }
  std::printf("network={\n\tssid=\"%s\"\n\t#psk=\"%s\"\n\tpsk=%s\n}\n", a[0].c_str(), a[1].c_str(), psk.c_str());
  return 0;
}

int wpa_cli(const std::vector<std::string>& a, const std::string& root) {
  if (is(a, {"list_networks"})) {
    if (exists("networks")) {
      std::fputs(read("networks").c_str(), stdout);
      return 0;
    }
    std::printf("network id / ssid / bssid / flags\n");
    std::ifstream conf(root + "/etc/wpa_supplicant/wlan0.conf");
    int id = 0;
    for (std::string line; std::getline(conf, line);) {
      const size_t at = line.find("ssid=");
      if (at != std::string::npos) std::printf("%d\t%s\tany\t\n", id++, line.substr(at + 5).c_str());
    }
    return 0;
  }
  std::printf("OK\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("ZELK_ROOT");
  if (root == nullptr) return 2;
  dir = std::string(root) + "/run/virtual-wifi";
  const char* slash = std::strrchr(argv[0], '/');
  const std::string tool = slash != nullptr ? slash + 1 : argv[0];
  std::vector<std::string> args(argv + 1, argv + argc);

  std::string line = tool;
  for (const std::string& a : args) line += " " + logged(a);
  std::ofstream(path("tools.log"), std::ios::app) << line << "\n";

  if (tool == "iw") return iw(args);
  if (tool == "ifconfig") return ifconfig(args);
  if (tool == "wpa_passphrase") return wpa_passphrase(args);
  if (tool == "wpa_cli") return wpa_cli(args, root);
  if (tool == "sysctl" && !args.empty()) std::printf("%s\n", args[0].c_str());
  return 0;
}
