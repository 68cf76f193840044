// PPPoE session frames between the device and a peer in the network rig:
// the peer, standing as the access concentrator, writes an echo request in
// a session frame with an AF_PACKET socket and reads the device's answer.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/net_rig.h"

namespace zelk::test {
namespace {

// Own address 192.0.2.10 on Ethernet; PPPoE session 0x1234 with the access
// concentrator 02:00:00:00:00:ac, its own address 192.0.2.20.
constexpr const char* PPPOE_APP = R"(
.project "pppoe-echo"
.string text, 20
.event on_sys_init, on_init

start:  init_strings
        ret

on_init:
        strset text, "192.0.2.10"
        sys p2_sc_net_ip_s(text)
        strset text, "255.255.255.0"
        sys p2_sc_net_netmask_s(text)
        sys p2_sc_pppoe_sessionid_s(u16 4660)
        strset text, "2.0.0.0.0.172"
        sys p2_sc_pppoe_acmac_s(text)
        strset text, "192.0.2.20"
        sys p2_sc_pppoe_ip_s(text)
        ret
)";

// The same MAC that PPPOE_APP sets in decimal as 2.0.0.0.0.172 and that the test gives to the peer
// interface; the three must agree.
constexpr uint8_t AC_MAC[6] = {0x02, 0, 0, 0, 0, 0xAC};

// Adds big-endian 16-bit words and folds the carries back in, without the final complement.
// session_ping stores the complement while the checksum field is still zero; check_answer sums the
// finished bytes, checksum included, and expects 0xFFFF.
uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word whose low half is zero.
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// An echo request from 192.0.2.1 to 192.0.2.20 in a session frame.
std::vector<uint8_t> session_ping(const std::array<uint8_t, 6>& device_mac, const std::string& data) {
  // For the 12 data bytes of the test this gives 20 bytes of ICMP, 40 of IP and a frame of 62: 14
  // Ethernet, 6 PPPoE, 2 PPP protocol, then IP.
  const size_t icmp_len = 8 + data.size(), ip_len = 20 + icmp_len;
  std::vector<uint8_t> f(22 + ip_len, 0);
  std::memcpy(f.data(), device_mac.data(), 6);
  std::memcpy(f.data() + 6, AC_MAC, 6);
  put16(f.data() + 12, 0x8864);
  // Version 1 and type 1 share this byte; the code byte after it stays 0, which marks session
  // data.
  f[14] = 0x11;
  put16(f.data() + 16, 0x1234);
  // The PPPoE length also counts the 2-byte PPP protocol field, so 40 bytes of IP give 42.
  put16(f.data() + 18, static_cast<uint16_t>(ip_len + 2));
  put16(f.data() + 20, 0x0021);
  uint8_t* ip = f.data() + 22;
  const uint8_t header[20] = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 1, 0, 0, 192, 0, 2, 1, 192, 0, 2, 20};
  std::memcpy(ip, header, 20);
  put16(ip + 2, static_cast<uint16_t>(ip_len));
  // The total length must be in place before this sum, and the checksum field must still be zero.
  put16(ip + 10, static_cast<uint16_t>(~sum16(ip, 20)));
  uint8_t* icmp = ip + 20;
  icmp[0] = 8;
  put16(icmp + 4, 0x5A5A);
  put16(icmp + 6, 1);
  std::memcpy(icmp + 8, data.data(), data.size());
  // Comes last because the ICMP checksum covers the identifier, sequence and data written above.
  put16(icmp + 2, static_cast<uint16_t>(~sum16(icmp, icmp_len)));
  return f;
}

// What is wrong with a frame that should be the answer ("" when nothing).
std::string check_answer(const std::vector<uint8_t>& f, const std::string& data) {
  // Every fixed offset read below lies within this minimum, 62 bytes for 12 data bytes.
  if (f.size() < 22 + 28 + data.size()) return "short answer";
  if (std::memcmp(f.data(), AC_MAC, 6) != 0) return "not to the access concentrator";
  if (f[14] != 0x11 || f[15] != 0 || f[16] != 0x12 || f[17] != 0x34 || f[20] != 0 || f[21] != 0x21)
    return "session header";
  const uint8_t* ip = f.data() + 22;
  const size_t ip_len = static_cast<size_t>(ip[2] << 8 | ip[3]);
  if (static_cast<size_t>(f[18] << 8 | f[19]) != ip_len + 2) return "session length";
  if (sum16(ip, 20) != 0xFFFF || std::memcmp(ip + 12, "\xC0\x00\x02\x14", 4) != 0) return "IP header";
  if (ip[20] != 0 || sum16(ip + 20, ip_len - 20) != 0xFFFF) return "ICMP reply";
  // The data length comes from the IP header, so bytes after the IP packet in the frame are not
  // compared.
  if (std::string(reinterpret_cast<const char*>(ip + 28), ip_len - 28) != data) return "echoed data";
  return "";
}

TEST(PppoePeerTest, SessionPingIsAnsweredInASessionFrame) {
  const std::string why = net_rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_EQ(rig.peer_run(std::string("ip link set ") + NetRig::PEER_IF + " address 02:00:00:00:00:ac").status, 0);
  ASSERT_TRUE(rig.start_source(PPPOE_APP)) << rig.error();
  // A ping answered over plain Ethernet shows that the device is up before the session frame is
  // sent.
  ASSERT_TRUE(rig.wait_for_ping(NetRig::DEVICE_IP)) << rig.log();
  const std::array<uint8_t, 6> device_mac = rig.device_mac_bytes();
  const auto result = rig.in_peer([&] {
    // Binding to EtherType 0x8864 keeps ARP and ordinary IP frames out of the receive loop.
    const int raw = socket(AF_PACKET, SOCK_RAW, htons(0x8864));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(0x8864);
    ll.sll_ifindex = static_cast<int>(if_nametoindex(NetRig::PEER_IF));
    if (raw < 0 || bind(raw, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) return std::string("no packet socket");
    ll.sll_halen = 6;
    std::memcpy(ll.sll_addr, device_mac.data(), 6);
    const std::string data = "session ping";
    const std::vector<uint8_t> ping = session_ping(device_mac, data);
    std::string problem = "no answer";
    // Makes up to three attempts. A wrong answer is retried like a missing one, and the problem
    // found last is what the test reports.
    for (int attempt = 0; attempt < 3 && !problem.empty(); ++attempt) {
      sendto(raw, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr*>(&ll), sizeof ll);
      pollfd p{raw, POLLIN, 0};
      while (poll(&p, 1, 1500) == 1) {
        std::vector<uint8_t> f(2000);
        sockaddr_ll from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = recvfrom(raw, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        // Going back to poll starts a fresh 1500 ms wait, so a skipped frame does not use up the
        // attempt.
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        f.resize(static_cast<size_t>(n));
        problem = check_answer(f, data);
        // Leaves the poll loop alone; the outer loop then ends if the problem is empty and sends
        // again if not.
        break;
      }
    }
    close(raw);
    return problem.empty() ? std::string("ok") : problem;
  });
  EXPECT_EQ(result.value_or("peer failed"), "ok") << rig.log();
}

}  // namespace
}  // namespace zelk::test
