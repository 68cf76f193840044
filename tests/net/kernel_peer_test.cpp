// The device against the Linux kernel's own stack, in the network rig: the
// kernel's ping and ARP, UDP sockets of the peer, crafted frames, the
// address change and the HTTP port relays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net/packet_if.h"
#include "tests/net/rig_apps.h"
#include "tests/support/net_rig.h"
#include "tests/support/rig_app_start.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Runs applications on the device in the rig and checks what a Linux host sees of them: SetUp
// builds a rig or skips the test, start() runs an application and waits until the device answers a
// ping, and the tests then use ping, UDP sockets or raw frames. Socket work happens in functions
// handed to in_peer() or in_device(), which bring back one string, so findings are collected as
// text and compared outside, with a fallback text for a run that brought back nothing. Silence can
// be judged only by a timeout, so checks that expect no answer take that long.
class KernelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net_rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<NetRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
  }
  // An ASSERT that fails here leaves start() alone, not the calling test. The wait for a ping
  // matters because a datagram sent before the stack is up would get no answer.
  void start(const char* app) {
    ASSERT_TRUE(rig_->start_source(app)) << rig_->error();
    ASSERT_TRUE(rig_->wait_for_ping(NetRig::DEVICE_IP)) << rig_->log();
  }
  std::unique_ptr<NetRig> rig_;
};

// A UDP socket of the peer, bound to `port` (0: any), with a receive timeout.
int peer_udp(uint16_t port, bool broadcast = false) {
  // Port 0 lets the kernel choose a port. Waiting is bounded by the poll in receive(), not by an
  // option on the socket. The caller closes the descriptor.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int on = 1;
  // Linux refuses to send to a broadcast address without this option.
  if (broadcast) setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return fd;
}

sockaddr_in to(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The next datagram within `ms`, or nullopt.
std::optional<std::string> receive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return std::nullopt;
  char buf[2048];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buf, static_cast<size_t>(n)));
}

std::string payload(size_t n) {
  std::string s(n, 0);
  // Adding n makes the sizes start differently: size 2 gives 2, 9 and size 17 gives 17, 24. As 7
  // is odd, the values repeat only after 256 bytes, so data shifted by less than that shows up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + n) & 0xFF);
  return s;
}

// Sends `data` to the device's echo port and waits for it to come back,
// retrying a lost datagram a few times.
std::string echo(int fd, const std::string& data, uint16_t port = 5000) {
  const sockaddr_in dst = to(NetRig::DEVICE_IP, port);
  for (int attempt = 0; attempt < 3; ++attempt) {
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    const auto got = receive(fd, 2000);
    // Success is an empty string, so the results of several sizes can be joined and tested with
    // empty(). Only silence is retried, for up to three times 2 seconds; a wrong echo is reported
    // at once.
    if (got) return *got == data ? "" : "size " + std::to_string(data.size()) + ": echo differs (" + std::to_string(got->size()) + " bytes)";
  }
  return "size " + std::to_string(data.size()) + ": no echo";
}

TEST_F(KernelPeerTest, KernelPingAndArpGetAnswersFromTheOwnMacAndAddress) {
  start(ECHO_APP);
  for (int size : {0, 56, 1020}) {  // 1020: 1024 data bytes after the 4-byte ICMP header
    const CommandResult r = rig_->peer_run("ping -n -c 3 -i 0.2 -W 2 -s " + std::to_string(size) + " " + NetRig::DEVICE_IP);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("3 received"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("from 192.0.2.10"), std::string::npos) << r.output;
  }
  // One byte above the largest size that is answered: ping exits with a nonzero status when no
  // reply comes.
  EXPECT_NE(rig_->peer_run(std::string("ping -n -c 1 -W 2 -s 1021 ") + NetRig::DEVICE_IP).status, 0);
  // The kernel's ARP resolves the own address afresh to eth0's hardware
  // address.
  rig_->peer_run("ip neigh flush dev peer0");
  EXPECT_EQ(rig_->peer_run("ping -n -c 1 -W 2 192.0.2.10").status, 0);
  const CommandResult neigh = rig_->peer_run("ip neigh show 192.0.2.10 dev peer0");
  EXPECT_NE(neigh.output.find("lladdr " + rig_->device_mac()), std::string::npos) << neigh.output;
}

// Up to 1472 bytes, what one frame of the Ethernet maximum carries, both
// ways; a larger datagram comes in fragments and is lost whole.
TEST_F(KernelPeerTest, UdpDatagramsOfOneTo1472BytesComeBackIntact) {
  start(ECHO_APP);
  const auto result = rig_->in_peer([] {
    const int fd = peer_udp(0);
    std::string failures;
    for (size_t n : {1, 2, 17, 18, 254, 255, 256, 511, 1000, 1436, 1437, 1458, 1459, 1472}) failures += echo(fd, payload(n));
    const sockaddr_in dst = to(NetRig::DEVICE_IP, 5000);
    const std::string big = payload(1473);
    sendto(fd, big.data(), big.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    if (receive(fd, 700)) failures += "a datagram of 1473 bytes came back";
    failures += echo(fd, payload(1472));
    close(fd);
    return failures.empty() ? std::string("ok") : failures;
  });
  EXPECT_EQ(result.value_or("peer failed"), "ok") << rig_->log();
}

// Bursts of datagrams sent at once, as a client with many in flight sends
// them: every one comes back exactly once, whole, round after round.
TEST_F(KernelPeerTest, BurstsOfDatagramsAreAllAnsweredOnce) {
  start(ECHO_APP);
  const auto result = rig_->in_peer([] {
    const int fd = peer_udp(0);
    const sockaddr_in dst = to(NetRig::DEVICE_IP, 5000);
    std::string report;
    for (int round = 0; round < 20 && report.empty(); ++round) {
      constexpr int BURST = 32;
      for (int i = 0; i < BURST; ++i) {
        const std::string data = "r" + std::to_string(round) + "d" + std::to_string(i) + payload(i);
        sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
      }
      std::vector<int> seen(BURST, 0);
      for (int got = 0; got < BURST && report.empty(); ++got) {
        const auto echo = receive(fd, 2000);
        if (!echo) report = "round " + std::to_string(round) + ": " + std::to_string(got) + " of 32 answered";
        int r = -1, i = -1, n = 0;
        if (echo && std::sscanf(echo->c_str(), "r%dd%d%n", &r, &i, &n) == 2 && r == round && i >= 0 && i < BURST &&
            echo->substr(static_cast<size_t>(n)) == payload(static_cast<size_t>(i)))
          ++seen[static_cast<size_t>(i)];
        else if (echo)
          report = "round " + std::to_string(round) + ": a wrong echo";
      }
      for (int i = 0; i < BURST && report.empty(); ++i) {
        const int times = seen[static_cast<size_t>(i)];
        if (times != 1) report = "datagram " + std::to_string(i) + " answered " + std::to_string(times) + " times";
      }
    }
    if (report.empty() && receive(fd, 300)) report = "an extra echo";
    close(fd);
    return report.empty() ? std::string("ok") : report;
  });
  EXPECT_EQ(result.value_or("peer failed"), "ok") << rig_->log();
}

// The board's own Linux reaches the stack over "lo" (the relays' road):
// each datagram to 127.0.0.1 is taken once and answered once, from
// 127.0.0.1; the stack's own reply coming back on "lo" is not taken again.
TEST_F(KernelPeerTest, LoopbackDatagramsAreTakenExactlyOnce) {
  start(ECHO_APP);
  const auto result = rig_->in_device([] {
    const int fd = peer_udp(0);
    const sockaddr_in dst = to("127.0.0.1", 5000);
    std::string report;
    for (int i = 0; i < 3; ++i) {
      const std::string data = "loop" + std::to_string(i);
      // No retry here, unlike in echo(): a second copy of a datagram would spoil the count of one
      // answer for each.
      sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
      const auto got = receive(fd, 2000);
      report += got.value_or("none") + " ";
    }
    if (receive(fd, 500)) report += "and an extra echo";
    close(fd);
    return report;
  });
  EXPECT_EQ(result.value_or("child failed"), "loop0 loop1 loop2 ") << rig_->log();
}

// "_?" to port 65535 reaches the monitor, unicast and as a broadcast, and
// its reply comes back from port 65535 with the device's MAC.
TEST_F(KernelPeerTest, MonitorRequestsAreHandedToTheMonitor) {
  start(ECHO_APP);
  const std::array<uint8_t, 6> mac = rig_->device_mac_bytes();
  char me[32];
  std::snprintf(me, sizeof me, "[%03u.%03u.%03u.%03u.%03u.%03u]A", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  const auto result = rig_->in_peer([] {
    const int fd = peer_udp(0, true);
    std::string report;
    for (const char* ip : {NetRig::DEVICE_IP, "192.0.2.255"}) {
      const sockaddr_in dst = to(ip, 65535);
      std::optional<std::string> got;
      for (int attempt = 0; attempt < 3 && !got; ++attempt) {
        sendto(fd, "_?", 2, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        got = receive(fd, 1000);
      }
      report += got.value_or("none") + " ";
    }
    close(fd);
    return report;
  });
  EXPECT_EQ(result.value_or("peer failed"), std::string(me) + " " + me + " ") << rig_->log();
}

TEST_F(KernelPeerTest, BroadcastsReachOnlyTheSocketThatAcceptsThem) {
  start(ECHO_APP);
  const auto result = rig_->in_peer([] {
    const int fd = peer_udp(0, true);
    std::string report;
    // Port 5000 answers unicast datagrams in the other tests, so its silence here comes from the
    // broadcast address. It costs the full three attempts of one second.
    for (uint16_t port : {5000, 5001}) {
      const sockaddr_in dst = to("192.0.2.255", port);
      std::optional<std::string> got;
      for (int attempt = 0; attempt < 3 && !got; ++attempt) {
        sendto(fd, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        got = receive(fd, 1000);
      }
      report += std::to_string(port) + (got ? ":" + *got : ":none") + " ";
    }
    close(fd);
    return report;
  });
  EXPECT_EQ(result.value_or("peer failed"), "5000:none 5001:hello ");
}

// Frames written by the peer with an AF_PACKET socket: a UDP datagram from
// 192.0.2.1:40000 to the echo port, spoilt in one way at a time.
struct Frame {
  std::vector<uint8_t> bytes;
};

// Sums big-endian 16-bit words, an odd last byte counting as the high half, and folds the carries
// back in: 0xFFFF + 2 = 0x10001 becomes 2. The sum parameter continues an earlier sum, which is
// right only if the earlier part had an even length, as the 12-byte pseudo header has.
uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// A packet socket on the peer's end of the link (made inside the peer's
// namespace) that sends whole frames to the device's MAC.
struct PeerWire {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  uint8_t own_mac[6] = {};
  sockaddr_ll to{};

  explicit PeerWire(const std::array<uint8_t, 6>& device_mac) {
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, NetRig::PEER_IF);
    ioctl(fd, SIOCGIFHWADDR, &ifr);
    std::memcpy(own_mac, ifr.ifr_hwaddr.sa_data, 6);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex(NetRig::PEER_IF));
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, device_mac.data(), 6);
  }
  ~PeerWire() { close(fd); }
  PeerWire(const PeerWire&) = delete;
  PeerWire& operator=(const PeerWire&) = delete;

  void send(const std::vector<uint8_t>& f) const {
    sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

enum class Spoil { none, ip_checksum, udp_checksum, truncated, other_address, loopback_source };

std::vector<uint8_t> udp_frame(const std::array<uint8_t, 6>& dst_mac, const uint8_t* src_mac, Spoil spoil) {
  const std::string data = "crafted";
  std::vector<uint8_t> f(42 + data.size());
  std::memcpy(f.data(), dst_mac.data(), 6);
  std::memcpy(f.data() + 6, src_mac, 6);
  f[12] = 0x08;
  uint8_t* ip = f.data() + 14;
  const uint16_t ip_len = static_cast<uint16_t>(28 + data.size());
  const uint8_t header[20] = {0x45, 0, static_cast<uint8_t>(ip_len >> 8), static_cast<uint8_t>(ip_len), 0, 1, 0, 0, 64, 17,
                              0,    0, 192, 0, 2, 1, 192, 0, 2, static_cast<uint8_t>(spoil == Spoil::other_address ? 77 : 10)};
  std::memcpy(ip, header, 20);
  const bool loopback = spoil == Spoil::loopback_source;  // from 127.0.0.1:7777
  if (loopback) std::memcpy(ip + 12, "\x7F\x00\x00\x01", 4);
  const uint16_t ipcs = static_cast<uint16_t>(~sum16(ip, 20));
  ip[10] = static_cast<uint8_t>(ipcs >> 8);
  ip[11] = static_cast<uint8_t>(ipcs);
  if (spoil == Spoil::ip_checksum) ip[11] ^= 0x01;
  uint8_t* udp = f.data() + 34;
  const uint16_t udp_len = static_cast<uint16_t>(8 + data.size());
  const uint16_t sport = loopback ? 7777 : 40000;
  const uint8_t uh[8] = {static_cast<uint8_t>(sport >> 8), static_cast<uint8_t>(sport), 5000 >> 8, 5000 & 0xFF,
                         static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len), 0, 0};
  std::memcpy(udp, uh, 8);
  std::memcpy(udp + 8, data.data(), data.size());
  uint8_t pseudo[12] = {ip[12], ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19], 0, 17,
                        static_cast<uint8_t>(udp_len >> 8), static_cast<uint8_t>(udp_len)};
  const uint16_t ucs = static_cast<uint16_t>(~sum16(udp, udp_len, sum16(pseudo, 12)));
  udp[6] = static_cast<uint8_t>(ucs >> 8);
  udp[7] = static_cast<uint8_t>(ucs);
  if (spoil == Spoil::udp_checksum) udp[7] ^= 0x01;
  if (spoil == Spoil::truncated) f.resize(f.size() - 4);  // the IP and UDP lengths claim 4 bytes more
  return f;
}

TEST_F(KernelPeerTest, SpoiltFramesGetNoReplyAndHarmNothing) {
  start(ECHO_APP);
  const std::array<uint8_t, 6> device_mac = rig_->device_mac_bytes();
  const auto result = rig_->in_peer([&] {
    const int udp = peer_udp(40000);
    PeerWire wire(device_mac);
    auto send_frame = [&](Spoil spoil) { wire.send(udp_frame(device_mac, wire.own_mac, spoil)); };
    std::string report;
    const std::pair<Spoil, const char*> cases[] = {{Spoil::ip_checksum, "ip checksum"},
                                                   {Spoil::udp_checksum, "udp checksum"},
                                                   {Spoil::truncated, "truncated"},
                                                   {Spoil::other_address, "other address"}};
    for (const auto& [spoil, name] : cases) {
      send_frame(spoil);
      if (receive(udp, 700)) report += std::string(name) + " answered; ";
    }
    // The same frame unspoilt still gets its echo: nothing was harmed.
    std::optional<std::string> good;
    for (int attempt = 0; attempt < 3 && !good; ++attempt) {
      send_frame(Spoil::none);
      good = receive(udp, 1500);
    }
    if (good != std::optional<std::string>("crafted")) report += "the good frame got no echo";
    close(udp);
    return report.empty() ? std::string("ok") : report;
  });
  EXPECT_EQ(result.value_or("peer failed"), "ok") << rig_->log();
}

// A LAN station's datagram from 127.0.0.1 (and lo's MAC) to the echo
// socket: its echo would go on lo, into a service of the board that listens
// on 127.0.0.1 only.
// The stack drops it; the board's listener hears nothing.
TEST_F(KernelPeerTest, DatagramFromLoopbackOnTheLanReachesNoLocalService) {
  start(ECHO_APP);
  const std::array<uint8_t, 6> device_mac = rig_->device_mac_bytes();
  std::optional<std::string> heard;
  std::thread listener([&] {
    heard = rig_->in_device([] {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in a = to("127.0.0.1", 7777);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::string("bind failed");
      const auto got = receive(fd, 3000);
      close(fd);
      return got ? "heard " + *got : std::string("nothing");
    });
  });
  std::this_thread::sleep_for(500ms);  // the listener is bound
  const auto sent = rig_->in_peer([&] {
    PeerWire wire(device_mac);
    // From lo's MAC (all zeros), so that the echo, addressed to it, would be
    // taken by the board's lo.
    const uint8_t lo_mac[6] = {};
    const std::vector<uint8_t> f = udp_frame(device_mac, lo_mac, Spoil::loopback_source);
    for (int i = 0; i < 3; ++i) wire.send(f);
    return std::string("ok");
  });
  listener.join();
  EXPECT_EQ(sent.value_or("peer failed"), "ok");
  EXPECT_EQ(heard.value_or("device child failed"), "nothing") << rig_->log();
  const auto still = rig_->in_peer([] {
    const int fd = peer_udp(0);
    const std::string r = echo(fd, "still echoing");
    close(fd);
    return r;
  });
  EXPECT_EQ(still.value_or("peer failed"), "") << rig_->log();
}

TEST_F(KernelPeerTest, SettingTheAddressMovesTheDevice) {
  start(MOVE_APP);
  const auto sent = rig_->in_peer([] {
    const int fd = peer_udp(0);
    const sockaddr_in dst = to(NetRig::DEVICE_IP, 5002);
    // The datagram holds the new address as text, 10 characters. It is sent once and no reply is
    // awaited: the move shows by the new address answering.
    sendto(fd, "192.0.2.11", 10, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    close(fd);
    return std::string("sent");
  });
  ASSERT_EQ(sent.value_or(""), "sent");
  ASSERT_TRUE(rig_->wait_for_ping("192.0.2.11")) << rig_->log();
  EXPECT_NE(rig_->peer_run("ping -n -c 2 -W 1 192.0.2.10").status, 0);
}

TEST_F(KernelPeerTest, HttpPortListStartsOneRelayPerFreePortFrom1024) {
  // 8081 is taken in the device namespace before the runtime starts.
  ASSERT_TRUE(rig_->background_in_device([] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = to("0.0.0.0", 8081);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) _exit(1);
    pause();
  }));
  for (int i = 0; i < 100 && rig_->device_run("netstat -nlt").output.find(":8081 ") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rig_->start_source(RELAY_APP)) << rig_->error();
  std::string listing;
  auto socat_on = [&](const std::string& port) {
    for (const std::string& line : log_lines_with(listing, ":" + port + " "))
      if (line.find("socat") != std::string::npos) return true;
    return false;
  };
  // Under load the listener can show before its owner does: wait for both.
  for (int i = 0; i < 200; ++i) {
    listing = rig_->device_run("ss -ltnpH").output;
    if (socat_on("8080")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(socat_on("8080")) << listing;
  EXPECT_FALSE(socat_on("80")) << listing;
  EXPECT_FALSE(socat_on("8081")) << listing;
  // Each port that is not relayed is named.
  EXPECT_TRUE(rig_->zelk().wait_for_log("HTTP port 80 is not relayed: below 1024")) << rig_->log();
  EXPECT_TRUE(rig_->zelk().wait_for_log("HTTP port 8081 is not relayed: in use on the host")) << rig_->log();
  EXPECT_EQ(rig_->log().find("HTTP port 8080 is not"), std::string::npos) << rig_->log();

  // Without the relay tool under the host root no port is relayed, and the
  // log says so.
  ASSERT_TRUE(rig_->zelk().signal(SIGUSR1));
  ASSERT_TRUE(rig_->zelk().wait_exit());
  std::filesystem::remove(rig_->host_root() + "/usr/bin/socat");
  ASSERT_TRUE(rig_->start_source(RELAY_APP)) << rig_->error();
  EXPECT_TRUE(rig_->zelk().wait_for_log("HTTP port 8080 is not relayed: no relay tool")) << rig_->log();
}

// Each link-change event appends the link state (0 down, 1 or 2 up) to a
// history that a datagram to UDP port 5002 gets back.
constexpr const char* LINK_APP = R"(
.project "link-watch"
.string data, 16
.string history, 32
.string digit, 1
.var granted, 2
.var state, 1
.event on_net_link_change, on_link
.event on_sock_data_arrival, on_data
)" ZELK_RIG_APP_START R"(
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        strset data, "5002"
        sys p2_sc_sock_localportlist_s(data)
        sys p2_sc_sock_rxbuffrq(u16 1, &granted)
        sys p2_sc_sock_txbuffrq(u16 1, &granted)
        sys p2_sc_sys_buffalloc
        ret

on_link:
        sys p2_sc_net_linkstate_g(&state)
        lda.u8 state
        ldb.u8 #48
        add
        sta.8 state
        sys p2_sc_chr(state, digit)
        sys p2_sc_strcat(history, digit)
        ret

on_data:
        sys p2_sc_sock_getdata(u16 16, data)
        sys p2_sc_sock_setdata(history)
        sys p2_sc_sock_send
        ret
)";

// The link going down and up again is told twice (event 7), and the stack
// works again on the way up.
TEST_F(KernelPeerTest, LinkDownAndUpRaisesTheLinkChangeEventEachTime) {
  start(LINK_APP);
  const std::string ask = "echo x | socat -t2 - UDP:" + std::string(NetRig::DEVICE_IP) + ":5002";
  std::string history = rig_->peer_run(ask).output;
  EXPECT_EQ(history, "2") << "the first look finds the link up (a veth link is fast)";
  ASSERT_EQ(rig_->device_run("ip link set eth0 down").status, 0);
  std::this_thread::sleep_for(1500ms);  // the OS loop looks every half second
  ASSERT_EQ(rig_->device_run("ip link set eth0 up").status, 0);
  ASSERT_TRUE(rig_->wait_for_ping(NetRig::DEVICE_IP)) << rig_->log();
  for (int i = 0; i < 20 && history.size() < 3; ++i) {
    history = rig_->peer_run(ask).output;
    if (history.size() < 3) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(history, "202") << rig_->log();
}

// The pid of the process listening on TCP `port` in the device namespace,
// 0 when none.
pid_t listener_pid(const NetRig& rig, unsigned port) {
  const std::string owner = rig.device_run("ss -ltnpH sport = :" + std::to_string(port)).output;
  const size_t at = owner.find("pid=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(owner.c_str() + at + 4));
}

// Waits for a relay on `port` other than `old`; its pid, 0 when none came.
pid_t wait_for_relay(const NetRig& rig, unsigned port, pid_t old = 0) {
  for (int i = 0; i < 200; ++i) {
    const pid_t pid = listener_pid(rig, port);
    if (pid != 0 && pid != old) return pid;
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

// Ended: no such process, or a zombie waiting for its new parent.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.compare(paren + 2, 1, "Z") == 0;
}

// However the runtime ends or restarts, the relay it started ends with it
// and its port is free at once (the next runtime's relay needs it).
TEST_F(KernelPeerTest, RelaysEndWithTheRuntimeOnEveryExit) {
  struct Path {
    const char* name;
    int signal;       // 0: restart through the application
    int exit_status;  // -1: killed by the signal
  };
  const Path paths[] = {{"SIGUSR1", SIGUSR1, 0}, {"fatal signal", SIGSEGV, 1}, {"SIGKILL", SIGKILL, -1}, {"restart", 0, 0}};
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    ASSERT_TRUE(rig_->start_source(RELAY_APP)) << rig_->error();
    const pid_t relay = wait_for_relay(*rig_, 8080);
    ASSERT_NE(relay, 0) << rig_->log();
    if (path.signal != 0) {
      ASSERT_TRUE(rig_->zelk().signal(path.signal));
      const std::optional<int> status = rig_->zelk().wait_exit();
      ASSERT_TRUE(status.has_value());
      if (path.exit_status < 0) {
        EXPECT_TRUE(WIFSIGNALED(*status));
      } else {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == path.exit_status) << *status;
      }
    } else {
      ASSERT_TRUE(rig_->wait_for_ping(NetRig::DEVICE_IP)) << rig_->log();
      rig_->peer_run(std::string("echo x | socat -u - UDP:") + NetRig::DEVICE_IP + ":5002");
      EXPECT_NE(wait_for_relay(*rig_, 8080, relay), 0) << "the new image relays the port again\n" << rig_->log();
    }
    bool gone = ended(relay);
    for (int i = 0; i < 40 && !gone; ++i) {
      std::this_thread::sleep_for(50ms);
      gone = ended(relay);
    }
    EXPECT_TRUE(gone) << "relay " << relay << " outlived the runtime";
    if (path.signal != 0) {
      EXPECT_EQ(listener_pid(*rig_, 8080), 0) << "the port is still taken";
    }
  }
}

}  // namespace
}  // namespace zelk::test
