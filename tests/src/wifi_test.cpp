// The Wi-Fi host layer against the stand-in tools of the virtual Wi-Fi
// layer: the argument vectors of each operation, the files it writes, what
// it makes of the tools' output, failures, and the link monitor.
#include "src/wifi.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

using zelk::test::SyscallCall;

// Log records reach standard error, where the tests read them.
const int log_to_stderr = setenv("ZELK_LOG_STDERR", "1", 1);

using Runs = std::vector<std::string>;

// The fixed start of the supplicant file. It is also the whole file after a disassociation, or
// when wpa_passphrase cannot run, so several tests compare against it alone.
constexpr const char* HEADER =
    "ctrl_interface=/var/run/wpa_supplicant\nctrl_interface_group=0\nupdate_config=1\n\n";

class WifiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_runtime();
    setenv("ZELK_ROOT", root_.path().c_str(), 1);
    wifi_host.wait_ms = VirtualWifi::record_waits;
    zelk_api_wifi_allow();
    zelk_api_wifi_report_to(&wln_wifi_reports);  // as start-up wires it
    wln_state.wln_enabled.store(1);
  }
  void TearDown() override {
    if (wifi_host.monitor_running.load()) zelk_api_wifi_monitor_stop();
    wln_proc2_defaults();
    wifi_host.allowed.store(false);
    wifi_host.wait_ms = nullptr;
    unsetenv("ZELK_ROOT");
  }

  // Starts `task` the way wln_poll does and waits for its task-complete
  // event; returns the event's task byte (-1 when none came).
  int run_task(uint8_t task) {
    // The task is stored before polling is enabled, so that the single wln_poll call below finds
    // both set.
    wln_state.wln_task.store(task);
    wln_state.wln_polling_enabled.store(1);
    wln_poll();
    return wait_task_event();
  }

  // Records before the task-complete event land in state_events_;
  // `meanwhile` runs while no record is there (the VM's own work).
  int wait_task_event(const std::function<void()>& meanwhile = {}) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint8_t record[EV2_RECORD_MAX];
    while (std::chrono::steady_clock::now() < until) {
      if (ev2_fifo_out(record) == 0) {
        if (record[0] == ev2_record_byte(EV_WLN_TASK)) return record[1];
        if (record[0] == ev2_record_byte(EV_WLN_EVENT)) state_events_.push_back(record[1]);
        continue;
      }
      if (meanwhile) {
        meanwhile();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return -1;
  }

  // Built from pointer and length, so the comparison covers exactly ssid_len bytes and does not
  // depend on a terminator.
  static std::string scan_ssid() { return {wln_state.scan_result.ssid, wln_state.scan_result.ssid_len}; }

  // Must stay declared before wifi_, whose initializer uses its path; members are initialized in
  // declaration order.
  TempDir root_;
  VirtualWifi wifi_{root_.path()};
  std::vector<uint8_t> state_events_;
};

// --- Scan

std::string station(const std::string& bssid, const std::string& ssid, int channel, int dbm, bool ibss = false) {
  // One station in the layout of an iw scan dump. The frequency is 2437 whatever the channel, so a
  // test that expects another channel, such as 9, proves that the channel is taken from the DS
  // Parameter set line.
  return "BSS " + bssid + "(on wlan0)\n\tTSF: 0 usec\n\tfreq: 2437\n\tcapability: " +
         (ibss ? "IBSS (0x0002)" : "ESS Privacy (0x0411)") + "\n\tsignal: " + std::to_string(dbm) +
         ".00 dBm\n\tSSID: " + ssid + "\n\tDS Parameter set: channel " + std::to_string(channel) + "\n";
}

TEST_F(WifiHost, ScanOfAllNetworksJoinsTheNamesAndShowsAHiddenOneAsDots) {
  wifi_.set_scan(station("00:11:22:33:44:01", "alpha", 1, -40) + station("00:11:22:33:44:02", "", 6, -50) +
                 station("00:11:22:33:44:03", "beta", 6, -60) + station("00:11:22:33:44:04", "gamma", 11, -70));
  wln_state.wln_scan_all = 1;
  EXPECT_EQ(run_task(WLN_TASK_SCAN), WLN_TASK_SCAN);
  EXPECT_EQ(scan_ssid(), "alpha, ..., beta, gamma");
  // Only a scan for all networks is triggered as passive; the scans for a single SSID below expect
  // the same command without that word.
  EXPECT_EQ(wifi_.runs(), (Runs{"iw dev wlan0 scan trigger passive", "wait 5000", "iw dev wlan0 scan dump", "wait 1000"}));
  // Completion frees the task slot and turns polling on again, which is what allows run_task to be
  // called repeatedly within one test.
  EXPECT_EQ(wln_state.wln_task.load(), WLN_TASK_NONE);
  EXPECT_EQ(wln_state.wln_polling_enabled.load(), 1);
}

TEST_F(WifiHost, JoinedScanNamesStopBeforeTheTextPassesItsLimit) {
  // The expected lengths put the limit at 128 characters, with each separator counting two. After
  // 126, ", x" would make 129, and after 124, ", ..." would make 129, so both stop; after 123, ",
  // ..." makes exactly 128 and is still added.
  const std::string n30(30, 'n');
  struct Case {
    std::vector<std::string> names;
    size_t expected_len;
  } cases[] = {
      {{n30, n30, n30, n30, "x"}, 126},             // 4 x 30 + 3 separators: the fifth does not fit
      {{n30, n30, n30, std::string(28, 'm'), ""}, 124},  // 124 characters: a hidden one stops
      {{n30, n30, n30, std::string(27, 'm'), ""}, 128},  // 123: ", ..." still goes on
  };
  for (const Case& c : cases) {
    std::string dump;
    // The stations share one BSSID, and several share a name as well, yet each adds its own entry
    // to the joined text: equal stations are not merged.
    for (const std::string& n : c.names) dump += station("00:11:22:33:44:01", n, 1, -40);
    wifi_.set_scan(dump);
    wln_state.wln_scan_all = 1;
    ASSERT_EQ(run_task(WLN_TASK_SCAN), WLN_TASK_SCAN);
    EXPECT_EQ(scan_ssid().size(), c.expected_len) << scan_ssid();
  }
}

TEST_F(WifiHost, ScanForOneSsidTakesTheStationThatCarriesIt) {
  wifi_.set_scan(station("00:11:22:33:44:01", "alpha", 1, -40) + station("0a:1b:2c:3d:4e:5f", "office", 9, -75, true) +
                 station("00:11:22:33:44:03", "beta", 6, -60));
  wln_store_text(wln_state.wln_scan_ssid, WLN_SSID_MAX, "office", 6);
  wln_state.wln_scan_all = 0;
  // The application reads the results while the scan's thread sets them:
  // each getter sees no result or the station's (never another station's
  // value on the way; the thread sanitizer watches the rest).
  wln_state.wln_task.store(WLN_TASK_ACTIVE_SCAN);
  wln_state.wln_polling_enabled.store(1);
  wln_poll();
  std::string seen_while_scanning;
  EXPECT_EQ(wait_task_event([&] {
              SyscallCall c;
              const uint32_t ssid = c.str(0, "", 255);
              c.call("p2_sc_wln_srssid_g");
              const std::string name = SyscallCall::text(ssid);
              SyscallCall chan;
              const uint32_t ch = chan.var(0, 1);
              chan.call("p2_sc_wln_srchan_g");
              const uint32_t channel = SyscallCall::load(ch, 1);
              if (name != "" && name != "office") seen_while_scanning = name;
              if (channel != 0 && channel != 9) seen_while_scanning = "channel " + std::to_string(channel);
            }),
            WLN_TASK_ACTIVE_SCAN);
  EXPECT_EQ(seen_while_scanning, "") << "a result in the making";
  const WlnScanResult& r = wln_state.scan_result;
  EXPECT_EQ(scan_ssid(), "office");
  EXPECT_EQ(std::vector<uint8_t>(r.bssid, r.bssid + 6), (std::vector<uint8_t>{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}));
  EXPECT_EQ(r.channel, 9);
  EXPECT_EQ(r.rssi, 127);
  EXPECT_EQ(r.bssmode, 1);
  EXPECT_EQ(wifi_.runs(), (Runs{"iw dev wlan0 scan trigger", "wait 5000", "iw dev wlan0 scan dump", "wait 1000"}));
}

TEST_F(WifiHost, ScanForAnAbsentSsidClearsEveryResult) {
  wifi_.set_scan(station("00:11:22:33:44:01", "alpha", 1, -40));
  WlnScanResult old{};
  wifi_set_scan_ssid(old, "old", 3);
  old.channel = 4;
  os_api_wifi_publish_scan_result(old);
  wln_store_text(wln_state.wln_scan_ssid, WLN_SSID_MAX, "missing", 7);
  wln_state.wln_scan_all = 0;
  EXPECT_EQ(run_task(WLN_TASK_SCAN), WLN_TASK_SCAN);
  const WlnScanResult& r = wln_state.scan_result;
  EXPECT_EQ(r.ssid_len, 0);
  EXPECT_EQ(r.channel, 0);
  EXPECT_EQ(r.rssi, 0);
  EXPECT_EQ(r.bssmode, 0);
  EXPECT_EQ(std::vector<uint8_t>(r.bssid, r.bssid + 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(wifi_.runs().front(), "iw dev wlan0 scan trigger") << "one SSID: not passive";
}

// With iw gone, both the trigger and the dump fail, but the two waits still take place and the
// completion event is still sent, so whoever waits for the task is not left hanging.
TEST_F(WifiHost, ScanWithoutTheToolIsLoggedAndStillCompletes) {
  wifi_.remove_tool("iw");
  wln_state.wln_scan_all = 1;
  // Capturing has to begin before the task runs, because the record is written to standard error
  // during the run.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_task(WLN_TASK_SCAN), WLN_TASK_SCAN);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("<3> [wifi] Scan iw popen error"), std::string::npos);
  EXPECT_EQ(wifi_.runs(), (Runs{"wait 5000", "wait 1000"}));
}

// --- Associate

void request(const char* ssid, const char* password, uint8_t ciphering, const char* bssid = "02:00:00:00:00:01") {
  // Fills in what an association reads from wln_state. The default BSSID is the one that the
  // network listing in the WPA test carries, which is how a listed network gets matched.
  wln_store_text(wln_state.wln_ssid, WLN_SSID_MAX, ssid, static_cast<uint32_t>(strlen(ssid)));
  wln_store_text(wln_state.wln_password, WLN_PASSWORD_MAX, password, static_cast<uint32_t>(strlen(password)));
  wln_store_text(wln_state.wln_bssid, WLN_BSSID_TEXT, bssid, static_cast<uint32_t>(strlen(bssid)));
  wln_state.wln_ciphering = ciphering;
}

TEST_F(WifiHost, OpenAndWepAssociationsConnectWithTheSsidAsOneArgument) {
  request("my net", "", WLN_CIPHER_OPEN);
  EXPECT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  request("lab", "0123456789", WLN_CIPHER_WEP);
  EXPECT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  // The quotes in the record show that an SSID with a space arrived as a single argument. The WEP
  // key follows "0:", its key index, and neither kind of association touches the supplicant.
  EXPECT_EQ(wifi_.runs(), (Runs{"iw dev wlan0 connect \"my net\"", "iw dev wlan0 connect lab key 0:0123456789"}));
}

TEST_F(WifiHost, WpaAssociationWritesThePrivateSupplicantFileAndSelectsTheNetwork) {
  // Network 0 has "any" as its BSSID, while network 12 carries the requested one, so
  // select_network must be given 12. That number is also neither the first id nor a line position.
  wifi_.set_networks("network id / ssid / bssid / flags\n0\tother\tany\t\n12\thome\t02:00:00:00:00:01\t[CURRENT]\n");
  request("home", "correct horse", WLN_CIPHER_WPA);
  EXPECT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);

  const std::string conf = wifi_.file(WIFI_SUPPLICANT_CONF);
  ASSERT_EQ(conf.rfind(std::string(HEADER) + "network={\n\tssid=\"home\"\n\tpsk=", 0), 0u) << conf;
  // 28 characters from "network={" through "psk=" (10 + 13 + 5), 64 hex digits of the derived key,
  // and 3 for the closing newline, brace and newline. A different length would mean extra lines,
  // such as a commented passphrase.
  EXPECT_EQ(conf.size(), std::string(HEADER).size() + 28 + 64 + 3) << conf;
  EXPECT_EQ(conf.find("correct horse"), std::string::npos) << "the passphrase is not kept in the clear";
  struct stat st {};
  ASSERT_EQ(stat((root_.path() + WIFI_SUPPLICANT_CONF).c_str(), &st), 0);
  // The file holds the network key, so only its owner may read or write it. The mask drops the
  // file type bits that stat also reports.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(wifi_.runs(), (Runs{"wpa_passphrase home \"correct horse\"", "sync", "wait 1000", "wpa_cli reconfigure",
                                "wpa_cli list_networks", "wpa_cli select_network 12"}));
}

TEST_F(WifiHost, ShortWpaPassphraseEndsTheTaskWithoutTouchingTheSupplicantFile) {
  ASSERT_TRUE(write_file(root_.path() + WIFI_SUPPLICANT_CONF, "previous\n"));
  // Seven characters, one below the minimum. The length is checked before any file or tool is
  // used, so the earlier file survives and no run is recorded, while the task still completes.
  request("home", "1234567", WLN_CIPHER_WPA);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("<3> [wifi] WPA passphrase must be 8..63 characters"),
            std::string::npos);
  EXPECT_EQ(wifi_.file(WIFI_SUPPLICANT_CONF), "previous\n");
  EXPECT_EQ(wifi_.runs(), Runs{});
}

TEST_F(WifiHost, SsidsThatCouldBreakTheSupplicantFileAreWrittenInHex) {
  // Inside a quoted string, the quote and the newline would end the ssid line and let the rest be
  // read as a setting of its own. In hex, each byte becomes two digits (x is 78, the quote 22, the
  // newline 0a, the tab 09), and nothing can break out.
  request("x\"\n\tkey_mgmt=NONE", "long enough", WLN_CIPHER_WPA);
  EXPECT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  const std::string conf = wifi_.file(WIFI_SUPPLICANT_CONF);
  EXPECT_NE(conf.find("\tssid=78220a096b65795f6d676d743d4e4f4e45\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("key_mgmt=NONE"), std::string::npos) << conf;
  // Harmless text keeps the readable quoted form.
  EXPECT_EQ(wifi_supplicant_string("plain text"), "\"plain text\"");
}

TEST_F(WifiHost, WpaPassphraseToolThatCannotRunLeavesTheHeaderOnly) {
  wifi_.remove_tool("wpa_passphrase");
  request("home", "long enough", WLN_CIPHER_WPA);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("<3> [wifi] Associate wpa_passphrase popen error"),
            std::string::npos);
  // The header is written before the tool's output is added, so a tool that cannot start leaves a
  // valid file without any network block.
  EXPECT_EQ(wifi_.file(WIFI_SUPPLICANT_CONF), HEADER);
}

TEST_F(WifiHost, EnterpriseAssociationsWriteTheirNetworkBlocks) {
  // The inner number selects the phase2 method, and its meaning depends on the outer one: 2 gives
  // GTC under PEAP, while 4 gives EAP-TLS and 0 EAP-MD5-Challenge under TTLS. Only PEAP has a
  // phase1 line, and the TLS block alone names ciphers and a client certificate.
  struct Case {
    uint8_t ciphering;
    uint8_t inner;
    const char* block;
  } cases[] = {
      {WLN_CIPHER_EAP_TLS, 0,
       "network={\n\tssid=\"corp\"\n\tkey_mgmt=WPA-EAP\n\tpairwise=CCMP TKIP\n\tgroup=CCMP TKIP\n\teap=TLS\n"
       "\tca_cert=\"/certs/ca.pem\"\n\tclient_cert=\"/certs/me.pem\"\n\tprivate_key=\"/certs/me.key\"\n"
       "\tidentity=\"me@corp\"\n\tprivate_key_passwd=\"s3cret\"\n}\n"},
      {WLN_CIPHER_EAP_PEAP, 9,
       "network={\n\tssid=\"corp\"\n\tkey_mgmt=WPA-EAP\n\teap=PEAP\n\tca_cert=\"/certs/ca.pem\"\n"
       "\tidentity=\"me@corp\"\n\tpassword=\"pw\"\n\tphase1=\"peaplabel=1\"\n\tphase2=\"auth=MSCHAPv2\"\n}\n"},
      {WLN_CIPHER_EAP_PEAP, 2,
       "network={\n\tssid=\"corp\"\n\tkey_mgmt=WPA-EAP\n\teap=PEAP\n\tca_cert=\"/certs/ca.pem\"\n"
       "\tidentity=\"me@corp\"\n\tpassword=\"pw\"\n\tphase1=\"peaplabel=1\"\n\tphase2=\"auth=GTC\"\n}\n"},
      {WLN_CIPHER_EAP_TTLS, 4,
       "network={\n\tssid=\"corp\"\n\tkey_mgmt=WPA-EAP\n\teap=TTLS\n\tca_cert=\"/certs/ca.pem\"\n"
       "\tidentity=\"me@corp\"\n\tpassword=\"pw\"\n\tphase2=\"auth=EAP-TLS\"\n}\n"},
      {WLN_CIPHER_EAP_TTLS, 0,
       "network={\n\tssid=\"corp\"\n\tkey_mgmt=WPA-EAP\n\teap=TTLS\n\tca_cert=\"/certs/ca.pem\"\n"
       "\tidentity=\"me@corp\"\n\tpassword=\"pw\"\n\tphase2=\"auth=EAP-MD5-Challenge\"\n}\n"},
  };
  for (const Case& c : cases) {
    if (c.ciphering == WLN_CIPHER_EAP_TLS)
      zelk_api_wifi_set_eap_tls("/certs/ca.pem", "/certs/me.pem", "/certs/me.key", "s3cret", "me@corp");
    else if (c.ciphering == WLN_CIPHER_EAP_PEAP)
      zelk_api_wifi_set_eap_peap("/certs/ca.pem", "me@corp", "pw", 1, c.inner);
    else
      zelk_api_wifi_set_eap_ttls("/certs/ca.pem", "me@corp", "pw", c.inner);
    request("corp", "", c.ciphering);
    // Drops the runs of the previous case, so that the exact comparison below covers this
    // association only.
    wifi_.clear_runs();
    ASSERT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
    EXPECT_EQ(wifi_.file(WIFI_SUPPLICANT_CONF), std::string(HEADER) + c.block);
    // Enterprise blocks need no wpa_passphrase run. Without a listed network of the requested
    // BSSID, the sequence ends after the listing and nothing is selected.
    EXPECT_EQ(wifi_.runs(), (Runs{"sync", "wait 1000", "wpa_cli reconfigure", "wpa_cli list_networks"}))
        << "the listing names no network of BSSID 02:00:00:00:00:01";
  }
}

TEST_F(WifiHost, TwoAssociationsInARowUseExactlyTheirOwnSsid) {
  // The longer name goes first on purpose: if bytes of it survived the second request, the last
  // run would name "shortr-name" instead of "short".
  request("longer-name", "", WLN_CIPHER_OPEN);
  ASSERT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  request("short", "", WLN_CIPHER_OPEN);
  ASSERT_EQ(run_task(WLN_TASK_ASSOCIATE), WLN_TASK_ASSOCIATE);
  EXPECT_EQ(wifi_.runs().back(), "iw dev wlan0 connect short");
}

// --- Disassociate and the ad-hoc network

TEST_F(WifiHost, DisassociateResetsTheSupplicantAndReportsNotConnected) {
  ASSERT_TRUE(write_file(root_.path() + WIFI_SUPPLICANT_CONF, "network={}\n"));
  // The state starts as connected so that there is a loss to report; the event checked at the end
  // stands for this change.
  wln_state.wln_associationstate.store(WLN_CONNECTED);
  wifi_.set_up(true);
  EXPECT_EQ(run_task(WLN_TASK_DISASSOCIATE), WLN_TASK_DISASSOCIATE);
  EXPECT_EQ(wifi_.file(WIFI_SUPPLICANT_CONF), HEADER);
  EXPECT_EQ(wln_state.wln_associationstate.load(), WLN_NOT_CONNECTED);
  EXPECT_EQ(wifi_.runs(), (Runs{"iw dev wlan0 ibss leave", "wait 1000", "wpa_cli reconfigure", "ifconfig"}));
  // The state event has to be queued ahead of the completion event, since run_task stops reading
  // at the completion.
  EXPECT_EQ(state_events_, std::vector<uint8_t>{WLN_STATE_ASSOC_LOST});
}

TEST_F(WifiHost, NetworkStartJoinsTheIbssAndStartsTheDhcpServer) {
  wifi_.set_up(true);
  wln_store_text(wln_state.wln_adhoc_ssid, WLN_SSID_MAX, "field kit", 9);
  wln_state.wln_adhoc_channel = 6;
  EXPECT_EQ(run_task(WLN_TASK_NETWORK_START), WLN_TASK_NETWORK_START);
  // Starting begins with the four steps of a disassociation, so an earlier link is gone before the
  // interface changes type. Channel 6 becomes 2437 MHz, and a dnsmasq still running is killed
  // before the new one starts.
  EXPECT_EQ(wifi_.runs(),
            (Runs{"iw dev wlan0 ibss leave", "wait 1000", "wpa_cli reconfigure", "ifconfig",
                  "iw dev wlan0 set type ibss", "iw dev wlan0 ibss join \"field kit\" 2437", "wait 1000",
                  "ifconfig wlan0 192.168.2.1", "wait 1000", "killall dnsmasq", "wait 1000",
                  "sysctl net.ipv4.ip_forward=1", "iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE", "sync",
                  "wait 1000", "dnsmasq --conf-dir=/tmp/dnsmasq", "wait 1000"}));
  EXPECT_EQ(wifi_.file(WIFI_DNSMASQ_CONF),
            "port=5353\ninterface=wlan0\ndhcp-range=192.168.2.10,192.168.2.20,12h\nno-dhcp-interface=eth0\n"
            "dhcp-option=6,8.8.8.8,8.8.4.4\n");
  struct stat st {};
  ASSERT_EQ(stat((root_.path() + WIFI_DNSMASQ_DIR).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WifiHost, DhcpServerIsNotStartedFromADirectoryOthersCanWrite) {
  ASSERT_EQ(mkdir((root_.path() + WIFI_DNSMASQ_DIR).c_str(), 0777), 0);
  // mkdir applies the umask, which usually strips the write bits for others; chmod sets them
  // regardless.
  ASSERT_EQ(chmod((root_.path() + WIFI_DNSMASQ_DIR).c_str(), 0777), 0);
  wln_store_text(wln_state.wln_adhoc_ssid, WLN_SSID_MAX, "kit", 3);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_task(WLN_TASK_NETWORK_START), WLN_TASK_NETWORK_START);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[wifi] /tmp/dnsmasq is not a private directory"),
            std::string::npos);
  EXPECT_EQ(wifi_.file(WIFI_DNSMASQ_CONF), "");
  // Checks the start of each run only, so "killall dnsmasq" may appear while a start of dnsmasq
  // itself may not.
  for (const std::string& run : wifi_.runs()) EXPECT_NE(run.rfind("dnsmasq", 0), 0u) << run;
}

TEST_F(WifiHost, NetworkStopUndoesTheAdHocSetUp) {
  EXPECT_EQ(run_task(WLN_TASK_NETWORK_STOP), WLN_TASK_NETWORK_STOP);
  // The undo steps run even though no network was started in this test. The -D rule has to repeat
  // the -A rule of the start word for word, since iptables deletes by matching the rule.
  EXPECT_EQ(wifi_.runs(), (Runs{"iw dev wlan0 ibss leave", "wait 1000", "killall dnsmasq",
                                "sysctl net.ipv4.ip_forward=0", "iptables -t nat -D POSTROUTING -o eth0 -j MASQUERADE",
                                "sync", "wait 1000"}));
}

TEST(WifiChannels, FrequenciesFollowTheChannelPlan) {
  // Channels 1 to 13 lie 5 MHz apart, at 2407 + 5 * channel, so 13 gives 2472. Channel 14 is off
  // that grid, and numbers outside 1 to 14 fall back to channel 1.
  EXPECT_EQ(wifi_channel_frequency(1), 2412u);
  EXPECT_EQ(wifi_channel_frequency(13), 2472u);
  EXPECT_EQ(wifi_channel_frequency(14), 2484u);
  EXPECT_EQ(wifi_channel_frequency(0), 2412u);
  EXPECT_EQ(wifi_channel_frequency(15), 2412u);
}

// --- Link, signal and domain

TEST(WifiSignal, DbmMapsOntoTheByteScale) {
  // The scale runs from -100 dBm (0) to -50 dBm (255) and is clamped at both ends. For -99 it
  // gives 2 percent, and 2 * 255 / 100 truncates to 5.
  const std::pair<int, int> cases[] = {{-75, 127}, {-40, 255}, {-49, 255}, {-50, 255}, {-101, 0}, {-100, 0}, {-99, 5}};
  for (auto [dbm, rssi] : cases) EXPECT_EQ(wifi_rssi_from_dbm(dbm), rssi) << dbm;
}

TEST_F(WifiHost, RssiTaskReadsTheSignalLineOfTheLink) {
  wifi_.set_link("Connected to 02:00:00:00:00:01 (on wlan0)\n\tSSID: x\n\tsignal: -75 dBm\n");
  EXPECT_EQ(run_task(WLN_TASK_UPDATE_RSSI), WLN_TASK_UPDATE_RSSI);
  EXPECT_EQ(wln_state.wln_rssi.load(), 127);
  EXPECT_EQ(wifi_.runs(), Runs{"iw dev wlan0 link"});
  // An empty link output and a missing tool both read as 0; only the second leaves a log record.
  wifi_.set_link("");
  EXPECT_EQ(zelk_api_wifi_get_rssi(), 0) << "no signal line";
  wifi_.remove_tool("iw");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelk_api_wifi_get_rssi(), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("<3> [wifi] Update RSSI iw popen error"), std::string::npos);
}

TEST_F(WifiHost, LinkStateAndInterfaceComeFromTheToolsOutput) {
  // The state follows from the words the output opens with; empty or unfamiliar text counts as not
  // connected.
  const std::pair<const char*, uint8_t> links[] = {
      {"", WLN_NOT_CONNECTED},
      {"Connected to 02:00:00:00:00:01 (on wlan0)\n\tSSID: x\n", WLN_CONNECTED},
      {"Joined IBSS 02:00:00:00:00:02 (on wlan0)\n", WLN_JOINED_IBSS},
      {"something else\n", WLN_NOT_CONNECTED},
  };
  for (auto [text, state] : links) {
    wifi_.set_link(text);
    EXPECT_EQ(wifi_link_state(), state) << text;
  }
  EXPECT_EQ(wifi_interface_up(), 0);
  wifi_.set_up(true);
  EXPECT_EQ(wifi_interface_up(), 1);

  // Without the tools, both queries fall back to the negative answer, and each logs the tool it
  // could not start.
  wifi_.remove_tool("iw");
  wifi_.remove_tool("ifconfig");
  testing::internal::CaptureStderr();
  EXPECT_EQ(wifi_link_state(), WLN_NOT_CONNECTED);
  EXPECT_EQ(wifi_interface_up(), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("<3> [wifi] Scan iw popen error"), std::string::npos);
  EXPECT_NE(log.find("<3> [wifi] Scan ifconfig popen error"), std::string::npos);
}

TEST_F(WifiHost, DomainIsReadFromTheCountryLinesAndAppliedWithTheModuleOption) {
  // Several countries share a domain, as DE and SE do, and codes without one of their own ("00",
  // "CN") fall back to 0, the value of US.
  const std::pair<const char*, uint8_t> cases[] = {{"US", 0}, {"DE", 1}, {"SE", 1}, {"JP", 2}, {"TW", 3}, {"00", 0},
                                                   {"CN", 0}};
  for (auto [code, domain] : cases) {
    ASSERT_TRUE(write_file(wifi_.model_dir() + "/reg", code));
    EXPECT_EQ(zelk_api_wifi_get_domain(), domain) << code;
  }
  zelk_api_wifi_set_domain(WLN_DOMAIN_JAPAN);
  EXPECT_EQ(wifi_.file(WIFI_REGDOM_CONF), "options cfg80211 ieee80211_regdom=JP\n");
  // A number outside the known domains is applied as US, both in the module option file and in the
  // iw command.
  zelk_api_wifi_set_domain(9);
  EXPECT_EQ(wifi_.file(WIFI_REGDOM_CONF), "options cfg80211 ieee80211_regdom=US\n");
  EXPECT_EQ(wifi_.runs().back(), "iw reg set US");
  EXPECT_EQ(zelk_api_wifi_get_domain(), 0);
}

TEST_F(WifiHost, RegulatoryFileThatCannotBeWrittenWithoutWifiIsNoError) {
  std::filesystem::remove_all(root_.path() + "/etc/modprobe.d");
  testing::internal::CaptureStderr();
  zelk_api_wifi_set_domain(WLN_DOMAIN_US);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("<7> [wifi] no wlan0: '" + root_.path() + "/etc/modprobe.d/cfg80211.conf' not written: No such file"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("<3>"), std::string::npos) << log;
}

TEST_F(WifiHost, MissingInterfaceGivesZeroAddresses) {
  // Filled with ones, so that the zeros expected below prove that the calls wrote to the buffers.
  uint8_t mac[6] = {1, 1, 1, 1, 1, 1};
  uint8_t ip[4] = {1, 1, 1, 1};
  testing::internal::CaptureStderr();
  EXPECT_EQ(zelk_api_wifi_get_mac_address(mac), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("<3> [network] Failed to get MAC address"), std::string::npos);
  zelk_api_wifi_get_ip(ip);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), std::vector<uint8_t>(4, 0));
}

TEST_F(WifiHost, NothingRunsUntilTheRuntimeAllowsIt) {
  // Takes back the permission given in SetUp. Setting the domain then writes no file, and the link
  // query answers not connected without starting iw.
  wifi_host.allowed.store(false);
  zelk_api_wifi_set_domain(WLN_DOMAIN_US);
  EXPECT_EQ(wifi_link_state(), WLN_NOT_CONNECTED);
  EXPECT_EQ(wifi_.runs(), Runs{});
  EXPECT_EQ(wifi_.file(WIFI_REGDOM_CONF), "");
}

// --- Boot and the link monitor

std::vector<uint8_t> next_state_events(std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  uint8_t record[EV2_RECORD_MAX];
  while (std::chrono::steady_clock::now() < until) {
    if (ev2_fifo_out(record) == 0 && record[0] == ev2_record_byte(EV_WLN_EVENT)) return {record[1]};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

TEST_F(WifiHost, BootBringsTheInterfaceUpAndTheMonitorReportsLinkChanges) {
  // The link text is set before booting, because the boot itself reads the link and stores the
  // association state.
  wifi_.set_link("Connected to 02:00:00:00:00:01 (on wlan0)\n");
  zelk_api_wifi_init();
  const Runs runs = wifi_.runs();
  ASSERT_GE(runs.size(), 4u);
  // The monitor may already be adding runs of its own, so only the first four, which belong to the
  // boot, are compared.
  EXPECT_EQ(Runs(runs.begin(), runs.begin() + 4), (Runs{"ifconfig wlan0 up", "wait 1000", "iw wlan0 link", "ifconfig"}));
  EXPECT_EQ(wln_state.wln_associationstate.load(), WLN_CONNECTED);
  EXPECT_EQ(wln_state.wln_enabled.load(), 1);

  zelk_api_wifi_init();  // a second boot keeps the one monitor
  wifi_.set_link("");
  // The first state event is the loss, so finding the link connected during boot queued no event.
  EXPECT_EQ(next_state_events(std::chrono::seconds(20)), std::vector<uint8_t>{WLN_STATE_ASSOC_LOST});
  EXPECT_EQ(wln_state.wln_associationstate.load(), WLN_NOT_CONNECTED);

  // Removing the interface is reported differently from losing the link, and it also clears
  // wln_enabled.
  wifi_.set_present(false);
  EXPECT_EQ(next_state_events(std::chrono::seconds(20)), std::vector<uint8_t>{WLN_STATE_GONE});
  EXPECT_EQ(wln_state.wln_enabled.load(), 0);
  EXPECT_EQ(next_state_events(std::chrono::seconds(1)), std::vector<uint8_t>{}) << "reported once";
}

}  // namespace
}  // namespace zelk::test
