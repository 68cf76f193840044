// The wln object's calls: the busy rules, the requests that become tasks
// and those that complete at once, the stored settings and their limits,
// and the task dispatch of the OS loop against the stand-in tools.
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/packet_if.h"
#include "net/sock_table.h"
#include "src/wifi.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_wifi.h"
#include "vm/event_codes.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_wln.h"

namespace zelk::test {
namespace {

using Records = std::vector<std::vector<uint8_t>>;

class WlnCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_runtime();
    setenv("ZELK_ROOT", root_.path().c_str(), 1);
    wifi_host.wait_ms = VirtualWifi::record_waits;
    zelk_api_wifi_allow();
    zelk_api_wifi_report_to(&wln_wifi_reports);  // as start-up wires it
    wln_state.wln_enabled.store(1);
    sock_init();
  }
  void TearDown() override {
    if (wifi_host.monitor_running.load()) zelk_api_wifi_monitor_stop();
    wln_proc2_defaults();
    wifi_host.allowed.store(false);
    wifi_host.wait_ms = nullptr;
    unsetenv("ZELK_ROOT");
  }

  // Drains the event queue, keeping the first two bytes of each record: the event code and its
  // argument. Since reading removes the records, a second call returns just what was queued in
  // between, and an expected list covers everything since the last drain or ev2_fifo_init.
  static Records records() {
    Records out;
    uint8_t r[EV2_RECORD_MAX];
    while (ev2_fifo_out(r) == 0) out.push_back({r[0], r[1]});
    return out;
  }

  static int wait_task_event() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint8_t r[EV2_RECORD_MAX];
    while (std::chrono::steady_clock::now() < until) {
      if (ev2_fifo_out(r) == 0 && r[0] == ev2_record_byte(EV_WLN_TASK)) return r[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  TempDir root_;
  VirtualWifi wifi_{root_.path()};
};

// Each request laid out as the compiler does; returns its result byte.
struct Request {
  const char* name;
  bool association_type;
  uint8_t (*call)();
};

// k is the offset of the result's address in the parameter area, that is, the sum of the widths
// before it: 4 for a string, which is passed by address, and 1 for a byte. Scan has one string, so
// k is 4; associate has two strings and two bytes, so k is 4 + 4 + 1 + 1 = 10.
uint8_t result_at(SyscallCall& sc, uint32_t k, const char* name) {
  const uint32_t r = sc.var(k, 1, 0xEE);
  sc.call(name);
  return static_cast<uint8_t>(SyscallCall::load(r, 1));
}

uint8_t call_scan() {
  SyscallCall sc;
  sc.str(0, "net");
  return result_at(sc, 4, "p2_sc_wln_scan");
}
uint8_t call_activescan() {
  SyscallCall sc;
  sc.str(0, "");
  return result_at(sc, 4, "p2_sc_wln_activescan");
}
// The byte at offset 9 selects the mode: 0 is infrastructure, where the SSID is stored, and 1 is
// ad-hoc, as the associate test shows.
uint8_t call_associate() {
  SyscallCall sc;
  sc.str(0, "10.11.12.13.14.255");
  sc.str(4, "office");
  sc.u8(8, 6);
  sc.u8(9, 0);
  return result_at(sc, 10, "p2_sc_associate");
}
uint8_t call_no_params(const char* name) {
  SyscallCall sc;
  return result_at(sc, 0, name);
}
uint8_t call_disassociate() { return call_no_params("p2_sc_disassociate"); }
uint8_t call_networkstop() { return call_no_params("p2_sc_networkstop"); }
uint8_t call_updaterssi() { return call_no_params("p2_sc_wln_updaterssi"); }
uint8_t call_setwpa() {
  SyscallCall sc;
  sc.u8(0, 1);
  sc.u8(1, 0);
  sc.str(2, "passphrase");
  sc.u8(6, 0);
  return result_at(sc, 7, "p2_sc_setwpa");
}
uint8_t call_setwep() {
  SyscallCall sc;
  sc.str(0, "0123456789");
  sc.u8(4, 1);
  return result_at(sc, 5, "p2_sc_setwep");
}
uint8_t call_networkstart() {
  SyscallCall sc;
  sc.str(0, "kit");
  sc.u8(4, 6);
  return result_at(sc, 5, "p2_sc_networkstart");
}
uint8_t call_settxpower() {
  SyscallCall sc;
  sc.u8(0, 10);
  return result_at(sc, 1, "p2_sc_settxpower");
}
uint8_t call_eap_ttls() {
  SyscallCall sc;
  sc.str(0, "/tmp");
  sc.str(4, "me");
  sc.str(8, "pw");
  sc.u8(12, 1);
  return result_at(sc, 13, "p2_cs_wln_set_eap_ttls");
}

const Request REQUESTS[] = {
    {"scan", false, call_scan},
    {"activescan", false, call_activescan},
    {"associate", true, call_associate},
    {"disassociate", false, call_disassociate},
    {"networkstop", false, call_networkstop},
    {"updaterssi", false, call_updaterssi},
    {"setwpa", false, call_setwpa},
    {"setwep", true, call_setwep},
    {"networkstart", true, call_networkstart},
    {"settxpower", false, call_settxpower},
    {"eap_ttls", false, call_eap_ttls},
};

// Runs every request under each of the three conditions, with the state rebuilt for each pair so
// that one accepted request cannot make the next look busy.
TEST_F(WlnCalls, BusyRequestsAreRefusedWithoutAnEvent) {
  enum Condition { DISABLED, TASK_PENDING, ASSOCIATED };
  for (const Request& req : REQUESTS) {
    for (Condition c : {DISABLED, TASK_PENDING, ASSOCIATED}) {
      wln_proc2_defaults();
      wln_state.wln_enabled.store(c == DISABLED ? 0 : 1);
      wln_state.wln_task.store(c == TASK_PENDING ? WLN_TASK_NETWORK_STOP : WLN_TASK_NONE);
      wln_state.wln_associationstate.store(c == ASSOCIATED ? WLN_CONNECTED : WLN_NOT_CONNECTED);
      ev2_fifo_init();
      // A disabled object or a pending task refuses every request; an association refuses just the
      // marked ones. So with ASSOCIATED, scan must return 0 and setwep must return 1.
      const bool busy = c != ASSOCIATED || req.association_type;
      EXPECT_EQ(req.call(), busy ? 1 : 0) << req.name << " condition " << c;
      if (busy) {
        EXPECT_EQ(records(), Records{}) << req.name << " condition " << c;
        // A refusal must have no side effects: the pending task stays the one that was stored, and
        // the cipher stays open, which shows that setwpa, setwep and the EAP call check for busy
        // before they store their settings.
        EXPECT_EQ(wln_state.wln_task.load(), c == TASK_PENDING ? WLN_TASK_NETWORK_STOP : WLN_TASK_NONE) << req.name;
        EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_OPEN) << req.name;
      }
    }
  }
}

TEST_F(WlnCalls, AcceptedRequestsStartTheirTask) {
  const std::pair<uint8_t (*)(), uint8_t> cases[] = {
      {call_scan, WLN_TASK_SCAN},          {call_activescan, WLN_TASK_ACTIVE_SCAN},
      {call_associate, WLN_TASK_ASSOCIATE}, {call_disassociate, WLN_TASK_DISASSOCIATE},
      {call_networkstop, WLN_TASK_NETWORK_STOP}, {call_updaterssi, WLN_TASK_UPDATE_RSSI},
      {call_networkstart, WLN_TASK_NETWORK_START},
  };
  for (auto [call, task] : cases) {
    wln_state.wln_task.store(WLN_TASK_NONE);
    EXPECT_EQ(call(), 0);
    EXPECT_EQ(get_value("p2_sc_wln_task_g", 1, 0xEE), task);
  }
  EXPECT_EQ(records(), Records{}) << "the events come when the tasks end";
}

// Also checks how the stored keys are cut: a WPA passphrase of 70 characters keeps 63 and a WEP
// key of 30 keeps 26.
TEST_F(WlnCalls, ImmediateRequestsCompleteAtOnceAndLeaveNoTask) {
  EXPECT_EQ(call_settxpower(), 0);
  SyscallCall wpa;
  wpa.u8(0, 7);  // modes above 2 are 2
  wpa.str(2, std::string(70, 'k'));
  EXPECT_EQ(result_at(wpa, 7, "p2_sc_setwpa"), 0);
  EXPECT_EQ(wln_state.wln_wpa_mode, 2);
  EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_WPA);
  EXPECT_EQ(std::string(wln_state.wln_password), std::string(63, 'k'));

  SyscallCall wep;
  wep.str(0, std::string(30, 'a'));
  wep.u8(4, 2);
  EXPECT_EQ(result_at(wep, 5, "p2_sc_setwep"), 0);
  EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_WEP);
  EXPECT_EQ(std::string(wln_state.wln_password), std::string(26, 'a'));

  SyscallCall off;
  off.u8(0, 0);
  off.str(2, "ignored-key");
  EXPECT_EQ(result_at(off, 7, "p2_sc_setwpa"), 0);
  EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_OPEN);
  EXPECT_EQ(std::string(wln_state.wln_password), std::string(26, 'a')) << "mode 0 keeps the password";

  // One completion event for each of the four calls, in call order: transmit power (3), WPA (8),
  // WEP (4), then WPA again (8) for the call that switched ciphering off.
  EXPECT_EQ(records(), (Records{{0x56, 3}, {0x56, 8}, {0x56, 4}, {0x56, 8}}));
  EXPECT_EQ(wln_state.wln_task.load(), WLN_TASK_NONE);
}

// Manufacturing mode is never on: the transmit test is refused, enabled or
// not, and changes nothing.
TEST_F(WlnCalls, ManufacturingTransmitTestOnlyWritesResultOne) {
  for (const uint8_t enabled : {0, 1}) {
    wln_proc2_defaults();
    wln_state.wln_enabled.store(enabled);
    ev2_fifo_init();
    SyscallCall sc;
    for (uint32_t k = 0; k < 4; ++k) sc.u8(k, static_cast<uint8_t>(k + 1));
    EXPECT_EQ(result_at(sc, 4, "p2_sc_mfgtx"), 1) << "enabled " << int{enabled};
    EXPECT_EQ(records(), Records{});
    EXPECT_EQ(wln_state.wln_task.load(), WLN_TASK_NONE);
  }
}

// A channel outside the domain's range becomes 1 rather than the nearest allowed one: 13 in the US
// domain is stored as 1, while 11 is kept. Europe allows 13 but not 14, Japan allows 14, and 0 is
// out of range too.
TEST_F(WlnCalls, NetworkStartLimitsTheChannelByTheDomain) {
  struct Case {
    uint8_t domain, channel, stored;
  } cases[] = {{WLN_DOMAIN_US, 13, 1}, {WLN_DOMAIN_US, 11, 11}, {WLN_DOMAIN_EUROPE, 13, 13},
               {WLN_DOMAIN_EUROPE, 14, 1}, {WLN_DOMAIN_JAPAN, 14, 14}, {WLN_DOMAIN_TAIWAN, 0, 1}};
  for (const Case& c : cases) {
    wln_state.wln_task.store(WLN_TASK_NONE);
    wln_state.wln_domain = c.domain;
    SyscallCall sc;
    sc.str(0, std::string(40, 's'));
    sc.u8(4, c.channel);
    EXPECT_EQ(result_at(sc, 5, "p2_sc_networkstart"), 0);
    EXPECT_EQ(wln_state.wln_adhoc_channel, c.stored) << int(c.domain) << "/" << int(c.channel);
    EXPECT_EQ(std::string(wln_state.wln_adhoc_ssid), std::string(31, 's'));
  }
  // An empty network name is refused like a busy request, with result 1. The task is cleared
  // first, so the refusal can come from nothing but the name.
  wln_state.wln_task.store(WLN_TASK_NONE);
  SyscallCall empty;
  empty.str(0, "");
  empty.u8(4, 1);
  EXPECT_EQ(result_at(empty, 5, "p2_sc_networkstart"), 1);
  EXPECT_EQ(wln_state.wln_task.load(), WLN_TASK_NONE);
}

// The BSSID arrives as dotted decimal and is stored as lower-case hexadecimal with two digits a
// byte: 10 becomes 0a, 1 becomes 01 and 255 becomes ff.
TEST_F(WlnCalls, AssociateStoresTheBssidAsTextAndTheSsidInInfrastructureMode) {
  EXPECT_EQ(call_associate(), 0);
  EXPECT_EQ(std::string(wln_state.wln_bssid), "0a:0b:0c:0d:0e:ff");
  EXPECT_EQ(std::string(wln_state.wln_ssid), "office");

  wln_state.wln_task.store(WLN_TASK_NONE);
  SyscallCall adhoc;
  adhoc.str(0, "1.2.3.4.5.6");
  adhoc.str(4, "peer");
  adhoc.u8(9, 1);
  EXPECT_EQ(result_at(adhoc, 10, "p2_sc_associate"), 0);
  EXPECT_EQ(std::string(wln_state.wln_bssid), "01:02:03:04:05:06");
  EXPECT_EQ(std::string(wln_state.wln_ssid), "office") << "ad-hoc mode keeps the last infrastructure SSID";
}

TEST_F(WlnCalls, ScanRequestKeepsUpTo31CharactersOfItsSsid) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"lab", "lab"}, {std::string(31, 'x'), std::string(31, 'x')}, {std::string(40, 'y'), std::string(31, 'y')}};
  for (const auto& [given, stored] : cases) {
    wln_state.wln_task.store(WLN_TASK_NONE);
    SyscallCall sc;
    sc.str(0, given);
    EXPECT_EQ(result_at(sc, 4, "p2_sc_wln_scan"), 0);
    EXPECT_EQ(std::string(wln_state.wln_scan_ssid), stored);
    // An empty name asks for all networks, which the separate wln_scan_all flag records.
    EXPECT_EQ(wln_state.wln_scan_all, given.empty() ? 1 : 0);
  }
}

TEST_F(WlnCalls, EnterpriseSettingsAreTakenOnlyWithReadableFilesAndTheEventComesEitherWay) {
  const std::string ca = root_ / "ca.pem", cert = root_ / "me.pem", key = root_ / "me.key";
  for (const std::string& f : {ca, cert, key}) ASSERT_TRUE(write_file(f, "-----BEGIN-----\n"));
  auto tls = [&](const std::string& key_path, const std::string& identity) {
    SyscallCall sc;
    sc.str(0, ca);
    sc.str(4, cert);
    sc.str(8, key_path);
    sc.str(12, "kp");
    sc.str(16, identity);
    return result_at(sc, 20, "p2_cs_wln_set_eap_tls");
  };
  // The key file missing.key is never written, so this call must fail and leave the cipher open,
  // although the certificate files and the identity are good.
  EXPECT_EQ(tls(root_ / "missing.key", "me@corp"), 1);
  EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_OPEN);
  EXPECT_EQ(tls(key, "m"), 1) << "a one-character identity";
  EXPECT_EQ(tls(key, "me@corp"), 0);
  EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_EAP_TLS);
  EXPECT_EQ(wifi_host.eap.private_key, key);
  EXPECT_EQ(wifi_host.eap.identity, "me@corp");

  SyscallCall peap;
  peap.str(0, ca);
  peap.str(4, "user");
  peap.str(8, "secret");
  peap.u8(12, 1);
  peap.u8(13, 5);
  EXPECT_EQ(result_at(peap, 14, "p2_cs_wln_set_eap_peap"), 0);
  EXPECT_EQ(wln_state.wln_ciphering, WLN_CIPHER_EAP_PEAP);
  EXPECT_EQ(wifi_host.eap.password, "secret");
  EXPECT_EQ(wifi_host.eap.peap_label, 1);
  EXPECT_EQ(wifi_host.eap.inner_method, 5);

  // Three TLS calls and one PEAP call give four events. The two refused TLS calls are among them,
  // so a program waiting for the event must read the result byte to learn whether the settings
  // were taken.
  EXPECT_EQ(records(), (Records{{0x56, 11}, {0x56, 11}, {0x56, 11}, {0x56, 12}}));
  EXPECT_EQ(wln_state.wln_task.load(), WLN_TASK_NONE);
}

TEST_F(WlnCalls, PropertiesKeepTheirLimitsAndTheLineMapsWaitForADisabledObject) {
  EXPECT_EQ(get_value("p2_sc_wln_cs_g", 1, 0xEE), WLN_NO_LINE);
  set_u8("p2_sc_wln_cs_s", 5);
  EXPECT_EQ(get_value("p2_sc_wln_cs_g", 1, 0xEE), WLN_NO_LINE) << "enabled: ignored";
  wln_state.wln_enabled.store(0);
  const char* maps[][2] = {{"p2_sc_wln_cs_s", "p2_sc_wln_cs_g"}, {"p2_sc_wln_di_s", "p2_sc_wln_di_g"},
                           {"p2_sc_wln_do_s", "p2_sc_wln_do_g"}, {"p2_sc_wln_clk_s", "p2_sc_wln_clk_g"}};
  for (auto& m : maps) {
    set_u8(m[0], 200);
    EXPECT_EQ(get_value(m[1], 1, 0xEE), WLN_MAX_LINE) << m[0];
    set_u8(m[0], 7);
    EXPECT_EQ(get_value(m[1], 1, 0xEE), 7) << m[0];
  }
  set_u8("p2_sc_wln_scanfilter_s", 9);
  EXPECT_EQ(get_value("p2_sc_wln_scanfilter_g", 1, 0xEE), 2);
  EXPECT_EQ(get_value("p2_sc_wln_men_g", 1, 0xEE), 0);
  EXPECT_EQ(get_value("p2_sc_wln_en_g", 1, 0xEE), 0);
}

TEST_F(WlnCalls, AddressesReadAsDottedDecimalAndWaitForWifiSocketsToClose) {
  EXPECT_EQ(get_text("p2_sc_wln_mac_g", 40), "0.0.0.0.0.0");
  set_text("p2_sc_wln_mac_s", "2.0.0.0.0.171");
  EXPECT_EQ(get_text("p2_sc_wln_mac_g", 40), "0.0.0.0.0.0") << "enabled: ignored";
  wln_state.wln_enabled.store(0);
  set_text("p2_sc_wln_mac_s", "2.0.0.0.0.171");
  EXPECT_EQ(get_text("p2_sc_wln_mac_g", 40), "2.0.0.0.0.171");

  set_text("p2_sc_wln_gwip_s", "192.0.2.1");
  set_text("p2_sc_wln_nm_s", "255.255.255.0");
  EXPECT_EQ(get_text("p2_sc_wln_gwip_g", 40), "192.0.2.1");
  EXPECT_EQ(get_text("p2_sc_wln_nm_g", 40), "255.255.255.0");
  set_text("p2_sc_wln_ip_s", "192.0.2.20");
  EXPECT_EQ(std::vector<uint8_t>(wln_state.wln_ip, wln_state.wln_ip + 4), (std::vector<uint8_t>{192, 0, 2, 20}));
  EXPECT_EQ(get_text("p2_sc_wln_ip_g", 40), "0.0.0.0") << "the getter reads the interface, which has no address here";

  sock_rec(3).current_iface = NIC_WLN;
  sock_rec(3).engine_state = SST_SYN_RECEIVED;
  set_text("p2_sc_wln_gwip_s", "192.0.2.99");
  set_text("p2_sc_wln_mac_s", "1.1.1.1.1.1");
  EXPECT_EQ(get_text("p2_sc_wln_gwip_g", 40), "192.0.2.1");
  EXPECT_EQ(get_text("p2_sc_wln_mac_g", 40), "2.0.0.0.0.171");
  sock_rec(3).current_iface = NIC_ETHER;
  set_text("p2_sc_wln_gwip_s", "192.0.2.99");
  EXPECT_EQ(get_text("p2_sc_wln_gwip_g", 40), "192.0.2.99") << "a socket on Ethernet does not hold Wi-Fi's addresses";
}

TEST_F(WlnCalls, ScanResultGettersCopyAtMostTheResultsCapacity) {
  WlnScanResult r{};
  wifi_set_scan_ssid(r, "alpha, beta", 11);
  const uint8_t bssid[6] = {0, 17, 34, 51, 68, 255};
  std::memcpy(r.bssid, bssid, 6);
  r.channel = 6;
  r.rssi = 200;
  r.bssmode = 1;
  os_api_wifi_publish_scan_result(r);
  EXPECT_EQ(get_text("p2_sc_wln_srssid_g", 40), "alpha, beta");
  EXPECT_EQ(get_text("p2_sc_wln_srssid_g", 5), "alpha");
  EXPECT_EQ(get_text("p2_sc_wln_srbssid_g", 40), "0.17.34.51.68.255");
  EXPECT_EQ(get_text("p2_sc_wln_srwpa_g", 40), "");
  EXPECT_EQ(get_value("p2_sc_wln_srchan_g", 1, 0xEE), 6);
  EXPECT_EQ(get_value("p2_sc_wln_srrssi_g", 1, 0xEE), 200);
  EXPECT_EQ(get_value("p2_sc_wln_srbss_g", 1, 0xEE), 1);
}

TEST_F(WlnCalls, PollDispatchesOnlyWhileEnabledAndAllowed) {
  wifi_.set_link("Connected to 02:00:00:00:00:01 (on wlan0)\n\tsignal: -40 dBm\n");
  wln_state.wln_task.store(WLN_TASK_UPDATE_RSSI);
  wln_poll();  // polling not allowed yet
  wln_state.wln_enabled.store(0);
  wln_state.wln_polling_enabled.store(1);
  wln_poll();  // not enabled
  EXPECT_EQ(wln_state.wln_task.load(), WLN_TASK_UPDATE_RSSI);
  EXPECT_EQ(wifi_.runs(), std::vector<std::string>{});

  wln_state.wln_enabled.store(1);
  wln_poll();
  EXPECT_EQ(records(), (Records{{0x56, WLN_TASK_UPDATE_RSSI}}));
  EXPECT_EQ(get_value("p2_sc_wln_rssi_g", 1, 0xEE), 255);
  EXPECT_EQ(wln_state.wln_polling_enabled.load(), 1);

  for (uint8_t task : {WLN_TASK_TXPOWER, WLN_TASK_SETWEP, WLN_TASK_SETWPA, WLN_TASK_EAP_TLS}) {
    wln_state.wln_task.store(task);
    wln_poll();
    EXPECT_EQ(wln_state.wln_polling_enabled.load(), 1) << int(task);
    EXPECT_EQ(wln_state.wln_task.load(), task);
  }
}

TEST_F(WlnCalls, BootEnablesTheObjectAndAScanRunsToItsEvent) {
  wln_state.wln_enabled.store(0);
  SyscallCall boot;
  boot.call("p2_sc_wln_boot");
  EXPECT_EQ(get_value("p2_sc_wln_en_g", 1, 0xEE), 1);
  EXPECT_EQ(wln_state.wln_domain, WLN_DOMAIN_US);
  EXPECT_EQ(wifi_.file(WIFI_REGDOM_CONF), "options cfg80211 ieee80211_regdom=US\n");
  const std::vector<std::string> runs = wifi_.runs();
  ASSERT_GE(runs.size(), 5u);
  EXPECT_EQ(runs[0], "ifconfig wlan0 up");

  wifi_.set_scan("BSS 00:11:22:33:44:55(on wlan0)\n\tSSID: lab\n\tSSID: \n");
  EXPECT_EQ(call_scan(), 0);
  wln_poll();
  EXPECT_EQ(wln_state.wln_polling_enabled.load(), 0) << "one task at a time";
  EXPECT_EQ(wait_task_event(), WLN_TASK_SCAN);
  EXPECT_EQ(get_value("p2_sc_wln_task_g", 1, 0xEE), WLN_TASK_NONE);
}

TEST_F(WlnCalls, VmStartDefaults) {
  wln_state.wln_domain = 2;
  wln_state.wln_csmap = 3;
  WlnScanResult r{};
  wifi_set_scan_ssid(r, "x", 1);
  os_api_wifi_publish_scan_result(r);
  wln_proc2_defaults();
  EXPECT_EQ(get_value("p2_sc_wln_en_g", 1, 0xEE), 0);
  EXPECT_EQ(get_value("p2_sc_wln_cs_g", 1, 0xEE), WLN_NO_LINE);
  EXPECT_EQ(wln_state.wln_domain, WLN_DOMAIN_RESET);
  EXPECT_EQ(std::vector<uint8_t>(wln_state.wln_ip, wln_state.wln_ip + 4), (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(get_text("p2_sc_wln_srssid_g", 40), "");
  EXPECT_EQ(os_api_wln_enabled(), 0);
}

}  // namespace
}  // namespace zelk::test
