// The virtual Wi-Fi layer of the tests: installs the stand-in tools
// (tests/support/wifi_tool) under a host root by the real tools' paths and
// gives the test the model of "wlan0" they answer from and the log of
// every run. Runs are logged one per line, "tool arg arg ..." (arguments
// with blanks, quotes or control characters quoted with C escapes); the
// waits of the host layer appear as "wait MS" when record_waits is in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::test {

class VirtualWifi {
 public:
  // Installs every tool under `host_root` and creates the directories the
  // host layer writes into; wlan0 exists (down) unless `present` is false.
  explicit VirtualWifi(const std::string& host_root, bool present = true);

  void set_present(bool present);
  void set_up(bool up);
  void set_scan(const std::string& dump);   // "iw dev wlan0 scan dump"
  void set_link(const std::string& text);   // "iw wlan0 link"; "" not connected
  void set_signal(int dbm);
  void set_networks(const std::string& listing);  // "wpa_cli list_networks"
  void remove_tool(const std::string& name);     // it can no longer be run

  std::vector<std::string> runs() const;  // the log, one entry per line
  void clear_runs();
  // A file under the host root ("/etc/wpa_supplicant/wlan0.conf"), "" when
  // there is none.
  std::string file(const std::string& absolute_path) const;
  std::string model_dir() const { return root_ + "/run/virtual-wifi"; }

  // For wifi_host.wait_ms: logs "wait MS" under $ZELK_ROOT and sleeps a
  // twentieth of it.
  static void record_waits(uint32_t ms);

 private:
  void model_file(const char* name, const std::string& text);
  std::string root_;
};

// The host paths of the tools the host layer runs.
const std::vector<std::string>& wifi_tool_paths();

}  // namespace zelk::test
