// Hostile input for the own stack: tens of thousands of damaged frames,
// built from valid ones by seeded mutations.
// Most mutations get their checksums repaired so that they reach the layers
// behind the checks. Under AddressSanitizer any read or write outside a
// buffer fails the run; afterwards the stack must still answer a ping.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "net/protocols.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "net/tcp.h"
#include "tests/net/fake_nic.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace zelk::test {
namespace {

constexpr uint8_t TCP_SOCK = 0, UDP_SOCK = 1;
constexpr uint16_t TCP_PORT = 80, UDP_PORT = 5000;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

Bytes tcp_segment(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data) {
  Bytes t(20 + data.size(), 0);
  std::copy(data.begin(), data.end(), t.begin() + 20);
  put16(t.data(), 40000);
  put16(t.data() + 2, TCP_PORT);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t.data() + 14, 8192);
  return t;
}

Bytes arp_request() {
  Bytes a = {0, 1, 8, 0, 6, 4, 0, 1};
  a.reserve(28);
  a.insert(a.end(), PEER_MAC.begin(), PEER_MAC.end());
  a.insert(a.end(), PEER_IP.begin(), PEER_IP.end());
  a.insert(a.end(), 6, 0);
  a.insert(a.end(), OWN_IP.begin(), OWN_IP.end());
  return eth(BCAST_MAC, PEER_MAC, 0x0806, a);
}

Bytes ip_frame(uint8_t proto, const Bytes& payload) {
  return eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, OWN_IP, proto, payload));
}

// Recomputes the IPv4 header checksum and the TCP or UDP checksum of a
// frame as far as its own length fields and its size allow.
void repair_checksums(Bytes& f) {
  if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00) return;
  uint8_t* ip = f.data() + 14;
  const size_t ihl = (ip[0] & 15) * 4u;
  if (ihl < 20 || 14 + ihl > f.size()) return;
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~ones_sum(ip, ihl)));
  const size_t total = std::min<size_t>(get_be16(ip + 2), f.size() - 14);
  if (total <= ihl) return;
  uint8_t* t = ip + ihl;
  const size_t len = total - ihl;
  const size_t sum_at = ip[9] == 6 ? 16 : ip[9] == 17 ? 6 : 0;
  if (sum_at == 0 || len < sum_at + 2) return;
  uint8_t pseudo[12];
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = ip[9];
  put16(pseudo + 10, static_cast<uint16_t>(len));
  put16(t + sum_at, 0);
  put16(t + sum_at, static_cast<uint16_t>(~ones_sum(t, len, ones_sum(pseudo, 12))));
}

// One to four damaging edits: bits, bytes, header fields, length.
Bytes mutate(Bytes f, std::mt19937& rng) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (size_t edits = 1 + pick(4); edits-- > 0 && !f.empty();) {
    switch (pick(7)) {
      case 0: f[pick(f.size())] ^= static_cast<uint8_t>(1u << pick(8)); break;
      case 1: f[pick(f.size())] = static_cast<uint8_t>(rng()); break;
      case 2: f.resize(pick(f.size() + 1)); break;
      case 3: f.resize(f.size() + pick(64), static_cast<uint8_t>(rng())); break;
      case 4:  // a header byte: version/length, total length, protocol, TCP offset, flags
        if (f.size() > 47) f[std::array<size_t, 6>{14, 16, 17, 23, 46, 47}[pick(6)]] = static_cast<uint8_t>(rng());
        break;
      case 5: f.resize(1500 + pick(64), static_cast<uint8_t>(rng())); break;
      default:
        if (f.size() > 14) f[12 + pick(2)] = static_cast<uint8_t>(rng());
        break;
    }
  }
  if (pick(10) < 7) repair_checksums(f);
  return f;
}

class HostileFrames : public FakeNicTest {
 protected:
  void SetUp() override {
    FakeNicTest::SetUp();
    udp_socket(UDP_SOCK, UDP_PORT);
    SockRecord& r = sock_rec(TCP_SOCK);
    r.protocol = PROTO_TCP;
    r.incoming_mode = 3;
    r.reconnect_mode = 3;
    std::memcpy(r.local_ports.text, "80", 2);
    r.local_ports.len = 2;
    give_buffers(TCP_SOCK, 4);
  }

  // What the OS loop does after a frame: its queued OS events, a service
  // pass; the application reads whatever arrived.
  void run_loop() {
    for (uint16_t e : os_events()) {
      const uint8_t type = e & 0xF0, s = static_cast<uint8_t>(e >> 8);
      if (type == OS_EV_SOCK_RESOLVED) sock_resolved(s);
      if (type == OS_EV_SOCK_SEND) sock_send(s);
      if (type >= OS_EV_SOCK_CONNECT && type <= OS_EV_SOCK_DISCARD) sock_action(type, s);
    }
    sock_service();
    for (const Bytes& rec : vm_events()) (void)rec;
    for (uint8_t s : {TCP_SOCK, UDP_SOCK}) {
      const uint32_t rx = sock_rec(s).buf.handle[SOCK_BUFF_RX];
      uint8_t sink[512];
      while (cbuff_fetch(rx, sink, sizeof sink) != 0) {
      }
      cbuff_rt_commit(rx);
      sock_data_event_done(s);
    }
  }
};

TEST_F(HostileFrames, DamagedFramesAreDroppedAndTheStackStillWorks) {
  const Bytes seeds[] = {
      arp_request(),
      ip_frame(1, icmp_echo(pattern(56))),
      udp_frame(40000, UDP_PORT, pattern(100)),
      udp_frame(40000, UDP_PORT, pattern(10), BCAST_MAC, {255, 255, 255, 255}),
      ip_frame(6, tcp_segment(0x02, 1000, 0, "")),
      ip_frame(6, tcp_segment(0x18, 1001, 1, "GET / HTTP/1.0\r\n\r\n")),
      ip_frame(6, tcp_segment(0x11, 1001, 1, "")),
      ip_frame(6, tcp_segment(0x04, 1001, 0, "")),
      eth(OWN_MAC, PEER_MAC, 0x88B5, pattern(40)),
  };
  std::mt19937 rng(20261218);
  size_t answers = 0;
  for (int i = 0; i < 30000; ++i) {
    const Bytes& seed = seeds[rng() % std::size(seeds)];
    deliver(rng() % 8 == 0 ? seed : mutate(seed, rng));
    run_loop();
    if (i % 50 == 0) {
      sock_periodic_10ms();
      sock_periodic_halfsec();
    }
    answers += take_sent().size();
  }
  // Many damaged frames still pass the checks and get answers (ARP replies,
  // echo replies, SYN+ACKs, resets): the mutations reach the protocols.
  EXPECT_GT(answers, 3000u);

  deliver(ip_frame(1, icmp_echo(pattern(8))));
  const std::vector<Bytes> reply = take_sent();
  ASSERT_EQ(reply.size(), 1u) << "a valid ping is still answered";
  EXPECT_EQ(reply[0][34], 0);
}

}  // namespace
}  // namespace zelk::test
