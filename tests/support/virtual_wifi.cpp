// The virtual Wi-Fi layer of the tests: stand-in tools and the model of wlan0.
#include "tests/support/virtual_wifi.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>

#include "src/wifi.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {

namespace fs = std::filesystem;

const std::vector<std::string>& wifi_tool_paths() {
  static const std::vector<std::string> paths = {WIFI_IW,      WIFI_WPA_CLI,  WIFI_WPA_PASSPHRASE,
                                                 WIFI_IFCONFIG, WIFI_DNSMASQ,  WIFI_IPTABLES,
                                                 WIFI_SYSCTL,  WIFI_KILLALL,  WIFI_SYNC};
  return paths;
}

VirtualWifi::VirtualWifi(const std::string& host_root, bool present) : root_(host_root) {
  const std::string tool = std::string(ZELK_TEST_PROGRAMS_DIR) + "/wifi_tool";
  for (const std::string& p : wifi_tool_paths()) {
    const fs::path at = root_ + p;
    fs::create_directories(at.parent_path());
    std::error_code ignored;
    // create_symlink fails on an existing name, so a tool left by an earlier set-up or a copied
    // root is removed first.
    fs::remove(at, ignored);
    fs::create_symlink(tool, at);
  }
  for (const char* d : {"/etc/wpa_supplicant", "/etc/modprobe.d", "/tmp", "/run/virtual-wifi"})
    fs::create_directories(root_ + d);
  set_present(present);
}

void VirtualWifi::model_file(const char* name, const std::string& text) {
  write_file(model_dir() + "/" + name, text);
}

void VirtualWifi::set_present(bool present) {
  // Only the existence of the file counts; its content stays empty.
  if (present) model_file("present", "");
  else fs::remove(model_dir() + "/present");
}

void VirtualWifi::set_up(bool up) {
  if (up) model_file("up", "");
  else fs::remove(model_dir() + "/up");
}

void VirtualWifi::set_scan(const std::string& dump) { model_file("scan", dump); }

void VirtualWifi::set_link(const std::string& text) {
  if (text.empty()) fs::remove(model_dir() + "/link");
  else model_file("link", text);
}

// Used by the next simulated connect; a link text already written keeps its old value.
void VirtualWifi::set_signal(int dbm) { model_file("signal", std::to_string(dbm)); }
void VirtualWifi::set_networks(const std::string& listing) { model_file("networks", listing); }
void VirtualWifi::remove_tool(const std::string& name) {
  for (const std::string& p : wifi_tool_paths())
    if (fs::path(p).filename() == name) fs::remove(root_ + p);
}

std::vector<std::string> VirtualWifi::runs() const {
  std::vector<std::string> lines;
  std::ifstream in(model_dir() + "/tools.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void VirtualWifi::clear_runs() { fs::remove(model_dir() + "/tools.log"); }

std::string VirtualWifi::file(const std::string& absolute_path) const { return read_file(root_ + absolute_path); }

// Without ZELK_ROOT it neither logs nor sleeps. The division drops fractions: 250 ms becomes a
// sleep of 12 ms, and less than 20 ms becomes 0.
void VirtualWifi::record_waits(uint32_t ms) {
  const char* root = std::getenv("ZELK_ROOT");
  if (root == nullptr) return;
  std::ofstream(std::string(root) + "/run/virtual-wifi/tools.log", std::ios::app) << "wait " << ms << "\n";
  // A twentieth of the time: the link monitor does not spin.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms / 20));
}

}  // namespace zelk::test
