// End to end in the network rig: an application boots Wi-Fi on the
// virtual Wi-Fi layer (stand-in tools under the host root, a veth end
// named "wlan0" in the device namespace), scans, and reports the
// task-complete and Wi-Fi state events its handlers receive in datagrams
// to the peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/net_rig.h"
#include "tests/support/virtual_wifi.h"

namespace zelk::test {
namespace {

// The application sets up its Ethernet address and a UDP socket aimed at port 6000 of the peer,
// then boots Wi-Fi and asks for a scan. From then on it only reacts: each handler builds one line
// in msg and sends it as a datagram. The string num serves both for the converted number and for
// the short labels, so it is refilled before each strcat that uses it, and a label must fit its 8
// characters.
constexpr const char* WIFI_APP = R"(
.project "wifi-events"
.string s, 16
.string num, 8
.string msg, 250
.string text, 160
.var granted, 2
.var task, 2
.var wevent, 2
.var result, 1
.event on_sys_init, on_init
.event on_wln_task_complete, on_task, task
.event on_wln_event, on_wln, wevent

start:  init_strings
        ret

on_init:
        strset s, "192.0.2.10"
        sys p2_sc_net_ip_s(s)
        strset s, "255.255.255.0"
        sys p2_sc_net_netmask_s(s)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        strset s, "192.0.2.1"
        sys p2_sc_sock_targetip_s(s)
        sys p2_sc_sock_targetport_s(u16 6000)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_sock_connect
        sys p2_sc_wln_boot
        strset text, ""
        sys p2_sc_wln_scan(text, &result)
        ret

; "task N <scan result> mac <MAC> ip <IP>"
on_task:
        strset msg, "task "
        sys p2_sc_str(u16 task, num)
        sys p2_sc_strcat(msg, num)
        strset num, " "
        sys p2_sc_strcat(msg, num)
        sys p2_sc_wln_srssid_g(text)
        sys p2_sc_strcat(msg, text)
        strset num, " mac "
        sys p2_sc_strcat(msg, num)
        sys p2_sc_wln_mac_g(text)
        sys p2_sc_strcat(msg, text)
        strset num, " ip "
        sys p2_sc_strcat(msg, num)
        sys p2_sc_wln_ip_g(text)
        sys p2_sc_strcat(msg, text)
        call send_msg
        ret

on_wln:
        strset msg, "event "
        sys p2_sc_str(u16 wevent, num)
        sys p2_sc_strcat(msg, num)
        call send_msg
        ret

send_msg:
        sys p2_sc_sock_setdata(msg)
        sys p2_sc_sock_send
        ret
)";

// The next datagram to UDP port 6000 of the peer within `ms`.
std::optional<std::string> receive_on_6000(int ms) {
  // A fresh socket for each call, so a datagram counts only if it arrives after the bind.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(6000);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  std::optional<std::string> got;
  // Any result other than 1 is a timeout or an error and leaves got empty.
  if (poll(&p, 1, ms) == 1) {
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A length of 0 is a valid datagram and gives an empty string, which differs from no datagram
    // at all.
    if (n >= 0) got = std::string(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

// One station in the text form of an iw scan, so several results can be joined into a scan of
// several networks. An empty ssid gives a station without a name.
std::string station(const char* bssid, const char* ssid) {
  return std::string("BSS ") + bssid + "(on wlan0)\n\tcapability: ESS (0x0401)\n\tsignal: -50.00 dBm\n\tSSID: " + ssid +
         "\n\tDS Parameter set: channel 6\n";
}

// The link, the scan result and the tools are prepared first and the application is started last.
// Its reports are then received one at a time in the peer's namespace and compared as whole
// strings, so a wrong task number, name, MAC or IP all show up in the same check.
TEST(WifiProcess, HandlersReceiveTheTaskAndStateEventsOfTheVirtualWifi) {
  const std::string why = net_rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  VirtualWifi wifi(rig.host_root());
  // The second station has no name. It shows up in the application's result as the "..." between
  // alpha and beta.
  wifi.set_scan(station("00:11:22:33:44:01", "alpha") + station("00:11:22:33:44:02", "") +
                station("00:11:22:33:44:03", "beta") + station("00:11:22:33:44:04", "gamma"));
  // Both ends of the pair are brought up, since a veth end has carrier only while its partner is
  // up. The MAC and the IP set here are the ones the application must report.
  const CommandResult dummy = rig.device_run(
      "ip link add wlan0 type veth peer name wlan0p && ip link set wlan0 address 02:00:00:00:00:10 && "
      "ip link set wlan0p up && ip link set wlan0 up && ip addr add 192.0.2.50/24 dev wlan0");
  ASSERT_EQ(dummy.status, 0) << dummy.output;
  ASSERT_TRUE(rig.start_source(WIFI_APP)) << rig.error();

  // The inner wait of 30 s is shorter than the 40 s allowed to the peer, so silence reads
  // "nothing" and is told apart from "peer failed". The MAC is reported in decimal: the last byte
  // 10 in hex becomes 16.
  const auto task = rig.in_peer([] { return receive_on_6000(30000).value_or("nothing"); }, std::chrono::seconds(40));
  EXPECT_EQ(task.value_or("peer failed"), "task 1 alpha, ..., beta, gamma mac 2.0.0.0.0.16 ip 192.0.2.50")
      << rig.log();
  const std::vector<std::string> runs = wifi.runs();
  // An assertion that stops the test, because the lines below index into the list.
  ASSERT_GE(runs.size(), 4u);
  EXPECT_EQ(runs[0], "iw reg set US") << "the OS loop applies domain 0 at start";
  EXPECT_EQ(runs[1], "ifconfig wlan0 up");

  // With the interface gone the application has to hear of it through its Wi-Fi event handler,
  // which sends "event 0".
  wifi.set_present(false);
  const auto gone = rig.in_peer([] { return receive_on_6000(15000).value_or("nothing"); }, std::chrono::seconds(20));
  EXPECT_EQ(gone.value_or("peer failed"), "event 0") << rig.log();
}

// The own stack on Wi-Fi with its own address, 192.0.2.140/25, on a veth
// link "wlan0" to the peer ("wpeer", 192.0.2.129/25), and a UDP echo on
// port 5000 that allows Wi-Fi (once Wi-Fi is enabled). The transmit area is
// requested before the boot (an enabled Wi-Fi keeps the area's size).
constexpr const char* WIFI_STACK_APP = R"(
.project "wifi-stack"
.string s, 16
.string data, 255
.var granted, 2
.var left, 2
.event on_sys_init, on_init
.event on_sock_data_arrival, on_data

start:  init_strings
        ret

on_init:
        strset s, "192.0.2.10"
        sys p2_sc_net_ip_s(s)
        strset s, "255.255.255.0"
        sys p2_sc_net_netmask_s(s)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        strset s, "5000"
        sys p2_sc_sock_localportlist_s(s)
        sys p2_sc_sock_rxbuffrq(u16 12, &granted)
        sys p2_sc_sock_txbuffrq(u16 12, &granted)
        sys p2_sc_wln_buffrq(u16 8, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_wln_boot
        strset s, "192.0.2.140"
        sys p2_sc_wln_ip_s(s)
        strset s, "255.255.255.128"
        sys p2_sc_wln_nm_s(s)
        strset s, "net,wln"
        sys p2_sc_sock_allowedinterfaces_s(s)
        ret

on_data:
        sys p2_sc_sock_rxpacketlen_get(&left)
        lda.u16 left
        ldb.u8 #0
        cmp
        jz reply
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_sock_setdata(data)
        jmp on_data
reply:  sys p2_sc_sock_send
        ret
)";

// Sends `payload` from wpeer's address to the stack's Wi-Fi address, UDP
// port 5000; the echo, or "none".
std::string udp_echo_over_wifi(const std::string& payload) {
  // The socket is bound to wpeer's address with port 0, so the kernel picks a free port and the
  // echo comes back to it. A failed socket or bind skips the exchange and gives "none".
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.129", &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5000);
  inet_pton(AF_INET, "192.0.2.140", &to.sin_addr);
  std::string got = "none";
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0) {
    // UDP may lose a datagram, so the payload is sent up to five times with a wait of one second
    // each. The first answer ends the loop.
    for (int attempt = 0; attempt < 5 && got == "none"; ++attempt) {
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      pollfd p{fd, POLLIN, 0};
      char buf[2048];
      if (poll(&p, 1, 1000) == 1) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n >= 0) got = std::string(buf, static_cast<size_t>(n));
      }
    }
  }
  if (fd >= 0) close(fd);
  return got;
}

// Here the interface wlan0 gets no kernel address, because the application's own stack answers for
// 192.0.2.140. The peer checks it with small pings, large pings and a UDP echo, and at the end
// pings the Ethernet address to see that both links work side by side.
TEST(WifiProcess, PeerReachesTheOwnStackOverTheWifiLink) {
  const std::string why = net_rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  VirtualWifi wifi(rig.host_root());
  // The other end is created directly in the peer's namespace, so the pair is the only path
  // between the two sides for the Wi-Fi addresses.
  const CommandResult link = rig.device_run("ip link add wlan0 type veth peer name wpeer netns " + rig.peer_ns() +
                                            " && ip link set wlan0 up");
  ASSERT_EQ(link.status, 0) << link.output;
  const CommandResult peer = rig.peer_run("ip addr add 192.0.2.129/25 dev wpeer && ip link set wpeer up");
  ASSERT_EQ(peer.status, 0) << peer.output;
  ASSERT_TRUE(rig.start_source(WIFI_STACK_APP)) << rig.error();

  CommandResult ping;
  // The application needs time to boot Wi-Fi, so early pings may go unanswered. The loop stops at
  // the first success and relies on a new CommandResult having a status other than 0.
  for (int attempt = 0; attempt < 10 && ping.status != 0; ++attempt)
    ping = rig.peer_run("ping -c 1 -W 1 -I wpeer 192.0.2.140");
  EXPECT_EQ(ping.status, 0) << ping.output << rig.log();
  const CommandResult big = rig.peer_run("ping -c 2 -W 2 -s 1000 -I wpeer 192.0.2.140");
  EXPECT_EQ(big.status, 0) << big.output;
  std::string payload(1000, 'w');
  // The letters repeat every 26 bytes, which makes lost or swapped pieces visible. The application
  // copies at most 255 bytes at a time, so 1000 bytes go through as three pieces of 255 and one of
  // 235. The second piece starts with 'v', as 255 % 26 is 21, and not with 'a' like the first.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  const auto echo = rig.in_peer([&] { return udp_echo_over_wifi(payload); });
  EXPECT_EQ(echo.value_or("peer failed"), payload) << "a kernel datagram over the veth: its checksum completed";
  EXPECT_TRUE(rig.wait_for_ping(NetRig::DEVICE_IP)) << "Ethernet answers as before";
}

}  // namespace
}  // namespace zelk::test
