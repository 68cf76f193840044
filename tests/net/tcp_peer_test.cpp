// The TCP engine against the Linux kernel's TCP, in the network rig: the
// kernel as client and as server, a megabyte each way, closing and resetting
// from either side, many connections at once, the connection timeout, and
// a link that loses, reorders and duplicates frames or is cut.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/tcp_apps.h"
#include "tests/support/lossy_link.h"
#include "tests/support/net_rig.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TcpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net_rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<NetRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
  }
  void start(const char* app) {
    no_large_segments();
    ASSERT_TRUE(rig_->start_source(app)) << rig_->error();
    ASSERT_TRUE(rig_->wait_for_ping(NetRig::DEVICE_IP)) << rig_->log();
  }
  // The peer's kernel would hand segments of many MSS to the veth pair
  // unsplit (a wire never carries them); one segment per packet instead.
  void no_large_segments() {
    const CommandResult r = rig_->peer_run(std::string("ip link set dev ") + NetRig::PEER_IF + " gso_max_segs 1");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  std::unique_ptr<NetRig> rig_;
};

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A connected socket to the device, or -1 (errno kept).
int connect_device(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const sockaddr_in a = addr(NetRig::DEVICE_IP, port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Pseudo-random bytes without the echo application's command characters.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    char c = static_cast<char>(x >> 16);
    if (c == '!' || c == '#') c = '.';  // the echo application's commands
    s[i] = c;
  }
  return s;
}

// Sends `data` on fd from a thread while reading the same amount back;
// what came back (shorter when the stream ended or stalled 10 s).
std::string echo_through(int fd, const std::string& data) {
  std::thread sender([&] {
    size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = send(fd, data.data() + at, std::min<size_t>(data.size() - at, 16384), MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  return got;
}

// "eof", "reset" or "timeout" for the next read of fd.
std::string next_read(int fd) {
  char b[16];
  const ssize_t n = recv(fd, b, sizeof b, 0);
  if (n == 0) return "eof";
  if (n < 0 && errno == ECONNRESET) return "reset";
  if (n < 0) return "timeout";
  return "data";
}

std::string describe(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string tail;
  for (size_t k = i; k < got.size() && k < i + 8; ++k) tail += " " + std::to_string(static_cast<uint8_t>(got[k]));
  return "got " + std::to_string(got.size()) + " of " + std::to_string(want.size()) + " bytes, first difference at " +
         std::to_string(i) + " (bytes from there:" + tail + ")";
}

TEST_F(TcpPeerTest, KernelClientGetsAMegabyteBackIntactAndClosesCleanly) {
  start(TCP_ECHO_APP);
  const auto result = rig_->in_peer([] {
    const int fd = connect_device(6000);
    if (fd < 0) return std::string("connect: ") + std::strerror(errno);
    const std::string data = pattern(1 << 20, 1);
    std::string err = describe(echo_through(fd, data), data);
    if (!err.empty()) return err;
    shutdown(fd, SHUT_WR);
    const std::string end = next_read(fd);  // the device's FIN follows ours at once
    close(fd);
    return end == "eof" ? std::string() : "after our FIN: " + end;
  }, 120s);
  ASSERT_TRUE(result.has_value()) << rig_->log();
  EXPECT_EQ(*result, "") << rig_->log();
}

TEST_F(TcpPeerTest, DeviceConnectsToAKernelServerAndEchoesAMegabyte) {
  // The device retries its connect every timer event, so the listener may
  // come up while the runtime starts.
  std::optional<std::string> result;
  std::thread peer([&] {
    result = rig_->in_peer([] {
      const int ls = socket(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in a = addr("0.0.0.0", 7000);
      if (bind(ls, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0)
        return std::string("listen: ") + std::strerror(errno);
      pollfd p{ls, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return std::string("the device never connected");
      const int fd = accept(ls, nullptr, nullptr);
      timeval tv{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string data = pattern(1 << 20, 2);
      std::string err = describe(echo_through(fd, data), data);
      close(fd);
      close(ls);
      return err;
    }, 150s);
  });
  no_large_segments();
  const bool started = rig_->start_source(TCP_CLIENT_APP);
  peer.join();
  ASSERT_TRUE(started) << rig_->error();
  ASSERT_TRUE(result.has_value()) << rig_->log();
  EXPECT_EQ(*result, "") << rig_->log();
}

TEST_F(TcpPeerTest, DeviceClosesOrResetsOnRequest) {
  start(TCP_ECHO_APP);
  const auto result = rig_->in_peer([] {
    std::string out;
    for (const char* cmd : {"!", "#"}) {
      const int fd = connect_device(6000);
      if (fd < 0) return std::string("connect: ") + std::strerror(errno);
      send(fd, cmd, 1, MSG_NOSIGNAL);
      out += next_read(fd) + " ";
      close(fd);
    }
    return out;
  }, 60s);
  ASSERT_TRUE(result.has_value()) << rig_->log();
  EXPECT_EQ(*result, "eof reset ") << rig_->log();
}

TEST_F(TcpPeerTest, ThirtyTwoConnectionsAtOnceThenPeerResetsFreeTheSockets) {
  start(TCP_ECHO_APP);
  const auto result = rig_->in_peer([] {
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i) {
      const int fd = connect_device(i < 28 ? 6000 : 6001);
      if (fd < 0) return "connection " + std::to_string(i) + ": " + std::strerror(errno);
      fds.push_back(fd);
    }
    std::vector<std::string> got(32);
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) threads.emplace_back([&, i] { got[i] = echo_through(fds[i], pattern(20000, 10 + i)); });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 32; ++i) {
      const std::string err = describe(got[i], pattern(20000, 10 + i));
      if (!err.empty()) return "connection " + std::to_string(i) + ": " + err;
    }
    // A 29th connection to port 6000 finds no free socket: it waits for one,
    // then is refused.
    const int extra = connect_device(6000);
    if (extra >= 0 || errno != ECONNREFUSED) return std::string("a 33rd connection was not refused");
    // Resets from this side: each socket becomes free again.
    for (int fd : fds) {
      linger l{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      close(fd);
    }
    for (int i = 0; i < 28; ++i) {
      int fd = -1;
      for (int attempt = 0; attempt < 50 && fd < 0; ++attempt) {
        fd = connect_device(6000);
        if (fd < 0) std::this_thread::sleep_for(100ms);
      }
      if (fd < 0) return "reconnect " + std::to_string(i) + ": " + std::strerror(errno);
      fds[i] = fd;
    }
    for (int i = 0; i < 28; ++i) {
      const std::string err = describe(echo_through(fds[i], "again"), "again");
      if (!err.empty()) return "after the resets, " + std::to_string(i) + ": " + err;
      close(fds[i]);
    }
    return std::string();
  }, 120s);
  ASSERT_TRUE(result.has_value()) << rig_->log();
  EXPECT_EQ(*result, "") << rig_->log();
}

// Frames of a forger on the peer's wire: any TCP segment for the device's
// address, and the numbers of the device's last segment to a port.
class Forger {
 public:
  explicit Forger(const std::array<uint8_t, 6>& device_mac) : device_mac_(device_mac) {
    fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, NetRig::PEER_IF);
    ioctl(fd_, SIOCGIFHWADDR, &ifr);
    std::memcpy(own_mac_, ifr.ifr_hwaddr.sa_data, 6);
    ll_.sll_family = AF_PACKET;
    ll_.sll_protocol = htons(ETH_P_ALL);
    ll_.sll_ifindex = static_cast<int>(if_nametoindex(NetRig::PEER_IF));
    ll_.sll_halen = 6;
    std::memcpy(ll_.sll_addr, device_mac_.data(), 6);
    bind(fd_, reinterpret_cast<sockaddr*>(&ll_), sizeof ll_);
  }
  ~Forger() { close(fd_); }

  void send_segment(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags) {
    uint8_t f[54] = {};
    std::memcpy(f, device_mac_.data(), 6);
    std::memcpy(f + 6, own_mac_, 6);
    f[12] = 0x08;
    uint8_t* ip = f + 14;
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    inet_pton(AF_INET, NetRig::PEER_IP, ip + 12);
    inet_pton(AF_INET, NetRig::DEVICE_IP, ip + 16);
    put16(ip + 10, static_cast<uint16_t>(~sum(ip, 20)));
    uint8_t* t = f + 34;
    put16(t, sport);
    put16(t + 2, dport);
    put32(t + 4, seq);
    put32(t + 8, ack);
    t[12] = 0x50;
    t[13] = flags;
    put16(t + 14, 8192);
    uint8_t pseudo[12] = {ip[12], ip[13], ip[14], ip[15], ip[16], ip[17], ip[18], ip[19], 0, 6, 0, 20};
    put16(t + 16, static_cast<uint16_t>(~sum(t, 20, sum(pseudo, 12))));
    sendto(fd_, f, sizeof f, 0, reinterpret_cast<sockaddr*>(&ll_), sizeof ll_);
  }

  // The sequence and acknowledgement numbers of the next segment the device
  // sends from `sport` to `dport` within `ms`; false when none came.
  bool next_from_device(uint16_t sport, uint16_t dport, uint32_t* seq, uint32_t* ack, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint8_t f[2048];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, f, sizeof f, 0);
      if (n < 54 || f[12] != 0x08 || f[13] != 0 || f[23] != 6 || std::memcmp(f + 6, device_mac_.data(), 6) != 0) continue;
      if (get16(f + 34) != sport || get16(f + 36) != dport) continue;
      *seq = get32(f + 38);
      *ack = get32(f + 42);
      return true;
    }
    return false;
  }

 private:
  static void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v));
  }
  static uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
  static uint32_t get32(const uint8_t* p) { return static_cast<uint32_t>(get16(p)) << 16 | get16(p + 2); }
  static uint32_t sum(const uint8_t* p, size_t n, uint32_t s = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
    return s;
  }

  std::array<uint8_t, 6> device_mac_;
  uint8_t own_mac_[6] = {};
  sockaddr_ll ll_{};
  int fd_ = -1;
};

// A forger who knows the addresses and ports of a kernel peer's connection
// but not its numbers (or only roughly, within the window) sends RSTs, a
// SYN and ACKs of bytes never sent: the connection carries on.
TEST_F(TcpPeerTest, BlindProbesLeaveAKernelPeersConnectionAlive) {
  start(TCP_ECHO_APP);
  const std::array<uint8_t, 6> device_mac = rig_->device_mac_bytes();
  const auto result = rig_->in_peer([&] {
    Forger forger(device_mac);
    const int fd = connect_device(6000);
    if (fd < 0) return std::string("connect: ") + std::strerror(errno);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const uint16_t port = ntohs(local.sin_port);
    uint32_t device_seq = 0, peer_seq = 0;
    std::thread sniff([&] { forger.next_from_device(6000, port, &device_seq, &peer_seq, 3000); });
    std::this_thread::sleep_for(100ms);
    if (echo_through(fd, "hello") != "hello") return std::string("no first echo");
    sniff.join();
    if (peer_seq == 0) return std::string("the device's segment was not seen");
    const struct {
      uint32_t seq, ack;
      uint8_t flags;
    } probes[] = {
        {peer_seq + 1, 0, 0x04},                 // RST in the window, not exact
        {peer_seq + 3000000, 0, 0x04},           // RST far off
        {peer_seq - 5, 0, 0x04},                 // RST just before
        {peer_seq + 77777, 0, 0x02},             // SYN on the connection
        {peer_seq, device_seq + 5 + 90000, 0x10},  // ACK of bytes never sent
        {peer_seq, device_seq - 0x30000, 0x10},  // ACK far behind
    };
    for (const auto& p : probes) forger.send_segment(port, 6000, p.seq, p.ack, p.flags);
    std::this_thread::sleep_for(200ms);
    const std::string again = echo_through(fd, pattern(5000, 3));
    close(fd);
    return describe(again, pattern(5000, 3));
  }, 60s);
  ASSERT_TRUE(result.has_value()) << rig_->log();
  EXPECT_EQ(*result, "") << rig_->log();
}

TEST_F(TcpPeerTest, SilentConnectionIsResetByTheConnectionTimeout) {
  start(TCP_ECHO_APP);
  const auto result = rig_->in_peer([] {
    const int fd = connect_device(6001);
    if (fd < 0) return std::string("connect: ") + std::strerror(errno);
    const auto t0 = Clock::now();
    const std::string how = next_read(fd);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    return how + (s >= 1.5 ? " late" : " early");
  }, 60s);
  ASSERT_TRUE(result.has_value()) << rig_->log();
  EXPECT_EQ(*result, "reset late") << rig_->log();
}

// The same rig with a user-space link between device and peer that loses,
// reorders and duplicates frames (seeded: every run meets the same
// decisions frame by frame).
class TcpLossyLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net_rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<NetRig>(NetRig::Link::middle);
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    link_ = std::make_unique<LossyLink>(*rig_, 7);
    ASSERT_TRUE(link_->ok()) << link_->error();
    // One segment per frame, and the peer's retransmissions at most a
    // second apart: the device takes no segment out of order, and a
    // retransmission lost twice would otherwise back the kernel's timer off
    // for half a minute. With the timer capped, the kernel's default
    // retries end a connection after some 13 s without progress, which a
    // loaded machine's sanitizer build can reach: the peer waits a minute.
    const CommandResult r = rig_->peer_run(std::string("ip link set dev ") + NetRig::PEER_IF +
                                           " gso_max_segs 1 && sysctl -qw net.ipv4.tcp_rto_max_ms=1000"
                                           " && sysctl -qw net.ipv4.tcp_retries2=60");
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(rig_->start_source(TCP_ECHO_STATES_APP)) << rig_->error();
    ASSERT_TRUE(rig_->wait_for_ping(NetRig::DEVICE_IP)) << rig_->log();
  }
  std::string counts() const {
    const LinkCounts c = link_->counts();
    return "link: " + std::to_string(c.forwarded) + " forwarded, " + std::to_string(c.dropped) + " dropped, " +
           std::to_string(c.reordered) + " reordered, " + std::to_string(c.duplicated) + " duplicated, " +
           std::to_string(c.oversize) + " oversize, " + std::to_string(c.failed) + " refused (" +
           std::strerror(c.last_error) + ")\n";
  }
  std::unique_ptr<NetRig> rig_;
  std::unique_ptr<LossyLink> link_;
};

struct LinkCase {
  const char* name;
  Impairment impairment;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class TcpImpairedTransfer : public TcpLossyLinkTest, public ::testing::WithParamInterface<LinkCase> {};

// The echo carries a megabyte each way at once: the kernel's stream to the
// device and the device's stream back.
TEST_P(TcpImpairedTransfer, MegabyteEachWayArrivesIntact) {
  link_->set(GetParam().impairment);
  const auto result = rig_->in_peer([] {
    const int fd = connect_device(6000);
    if (fd < 0) return std::string("connect: ") + std::strerror(errno);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::string data = pattern(1 << 20, 3);
    std::string err = describe(echo_through(fd, data), data);
    close(fd);
    return err;
  }, 280s);
  const LinkCounts c = link_->counts();
  ASSERT_TRUE(result.has_value()) << counts() << rig_->log();
  EXPECT_EQ(*result, "") << counts() << rig_->log();
  EXPECT_EQ(c.oversize, 0u) << counts();
  const Impairment& imp = GetParam().impairment;
  EXPECT_EQ(c.dropped > 0, imp.loss > 0) << counts();
  EXPECT_EQ(c.reordered > 0, imp.reorder > 0) << counts();
  EXPECT_EQ(c.duplicated > 0, imp.duplicate > 0) << counts();
}

INSTANTIATE_TEST_SUITE_P(Link, TcpImpairedTransfer,
                         ::testing::Values(LinkCase{"TenPercentLoss", {.loss = 0.10}},
                                           LinkCase{"ReorderingAndDuplication", {.reorder = 0.10, .duplicate = 0.05}}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// The cable cut in the middle of a transfer: the device's retransmissions
// go unanswered, it gives up after six and resets the connection; the
// application sees code 12 (retries exhausted while connected).
TEST_F(TcpLossyLinkTest, CutLinkEndsInRetransmissionGiveUp) {
  std::optional<std::string> result;
  std::thread peer([&] {
    result = rig_->in_peer([] {
      const int fd = connect_device(6000);
      if (fd < 0) return std::string("connect: ") + std::strerror(errno);
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const std::string data = pattern(1 << 20, 4);
      const size_t got = echo_through(fd, data).size();
      if (got == data.size()) return std::string("the transfer was never cut");
      // The link comes back later: ask the application for its codes.
      const int u = socket(AF_INET, SOCK_DGRAM, 0);
      timeval brief{0, 500000};
      setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
      const sockaddr_in dst = addr(NetRig::DEVICE_IP, 5000);
      std::string codes = "(no answer)";
      for (const auto end = Clock::now() + 60s; Clock::now() < end;) {
        sendto(u, "?", 1, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
        char buf[256];
        const ssize_t n = recv(u, buf, sizeof buf, 0);
        if (n <= 0) continue;
        codes.assign(buf, static_cast<size_t>(n));
        if (codes.find("128 ") != std::string::npos && codes.back() == ' ' && codes != "64 128 ") break;
      }
      close(u);
      close(fd);
      return codes;
    }, 150s);
  });
  // Cut once the transfer is well under way, restore long after the device's
  // seven 2-second expiries. Only the device's side is cut: an echo that has
  // caught up with its peer at the moment of a full cut has nothing to resend
  // and rightly never gives up.
  link_->set({.cut_after = 400, .cut_device_side = true});
  for (int i = 0; i < 600 && link_->counts().dropped == 0; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(25s);
  link_->set({});
  peer.join();
  ASSERT_TRUE(result.has_value()) << counts() << rig_->log();
  EXPECT_EQ(*result, "64 128 12 ") << counts() << rig_->log();
}

}  // namespace
}  // namespace zelk::test
