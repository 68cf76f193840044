// The TCP engine in-process: a fake interface carries the frames of a peer
// written here, the engine's frames are parsed back and checked (checksums
// included), OS events are dispatched as the OS loop would.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>
#include <thread>
#include <chrono>

#include "net/http.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_table.h"
#include "net/tcp.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace {

constexpr uint8_t F_FIN = 1, F_SYN = 2, F_RST = 4, F_PSH = 8, F_ACK = 16;
constexpr uint8_t OWN_IP[4] = {192, 0, 2, 10};
constexpr uint8_t PEER_IP[4] = {192, 0, 2, 20};
constexpr uint8_t OWN_MAC[6] = {0x02, 0, 0, 0, 0, 0x10};
constexpr uint8_t PEER_MAC[6] = {0x02, 0, 0, 0, 0, 0x20};
constexpr uint16_t PEER_PORT = 40000;
// The buffers are laid end to end in 256-byte pages, so each start depends on the size given to
// cbuff_init: RX takes 8 pages (200 to 207), TX 4 (208 to 211), CMD 1 (212), TX2 4 (213 to 216).
// Enlarging one without moving those behind it makes them overlap.
constexpr uint32_t RX = 200 * 256, TX = 208 * 256, CMD = 212 * 256, TX2 = 213 * 256, RPL = 217 * 256;

// These are the two ends of the fake wire: peer() queues into incoming, the engine's output piles
// up in sent until take_sent() empties it. They are globals because the interface is a set of
// plain functions.
std::deque<std::vector<uint8_t>> incoming;
std::vector<uint8_t> current;
std::vector<std::vector<uint8_t>> sent;

uint8_t fake_init() { return 1; }
uint32_t fake_get(const uint8_t** frame, uint32_t* len) {
  if (incoming.empty()) return 0;
  // The engine receives a pointer, not a copy, so the frame has to outlive its removal from the
  // queue. It stays valid until the next non-empty fake_get overwrites current.
  current = incoming.front();
  incoming.pop_front();
  *frame = current.data();
  *len = static_cast<uint32_t>(current.size());
  return *len;
}
int32_t fake_send(const uint8_t* frame, uint32_t len) {
  // Copies the bytes, so a frame can be examined later whatever the engine does with its own
  // buffer. The full length is reported each time, so a failing send is never simulated.
  sent.emplace_back(frame, frame + len);
  return static_cast<int32_t>(len);
}

// A parsed TCP segment with its numbers in host order. An mss of 0 means the option was absent,
// and checksum_ok stays false for a frame that parse() cannot read.
struct Seg {
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0, mss = 0;
  std::string data;
  bool checksum_ok = false;
};

// Folds the carries back in until the sum fits 16 bits. One pass may not be enough: 0x2FFFF gives
// 0xFFFF + 2 = 0x10001, which a second pass turns into 2.
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// Adds big-endian 16-bit words; an odd last byte counts as the high half of a word padded with
// zero. The parity restarts with each call, so when sums are chained through s, every piece but
// the last must have an even length.
uint32_t sum_bytes(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? p[i] << 8 : p[i];
  return s;
}

// Expects Ethernet (14 bytes) and an IP header without options (20 bytes), which puts TCP at
// offset 34. Anything under 54 bytes or with another IP protocol than 6 comes back as a default
// Seg, which then fails the checksum expectation in take_sent().
Seg parse(const std::vector<uint8_t>& f) {
  Seg g;
  if (f.size() < 54 || f[23] != 6) return g;
  const uint8_t* t = f.data() + 34;
  const uint32_t total = get_be16(f.data() + 16);
  // The length comes from the IP header and not from the frame's size, so padding at the end of a
  // short Ethernet frame is not mistaken for data.
  const uint32_t tcp_len = total - 20;
  const uint32_t hl = (t[12] >> 4) * 4u;
  g.sport = get_be16(t);
  g.dport = get_be16(t + 2);
  g.seq = get_be32(t + 4);
  g.ack = get_be32(t + 8);
  g.flags = t[13];
  g.window = get_be16(t + 14);
  if (hl == 24 && t[20] == 2) g.mss = get_be16(t + 22);
  g.data.assign(reinterpret_cast<const char*>(t + hl), tcp_len - hl);
  // The pseudo-header is summed first: the two IP addresses at offset 26, then protocol 6 and the
  // TCP length. As the segment is summed with its checksum field included, an intact one folds to
  // 0xFFFF.
  uint32_t s = sum_bytes(f.data() + 26, 8);
  s += 6 + tcp_len;
  s = sum_bytes(t, tcp_len, s);
  g.checksum_ok = fold(s) == 0xFFFF;
  return g;
}

// Builds a complete frame from the peer to the device with valid IP and TCP checksums. A non-zero
// mss adds the 4-byte option, making the header 24 bytes and the offset byte 0x60. The source port
// is fixed to PEER_PORT; a test that needs another must patch it and redo the checksum.
std::vector<uint8_t> frame(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data = "",
                           uint16_t window = 8192, uint16_t dport = 80, uint16_t mss = 0) {
  const uint32_t hl = mss ? 24 : 20;
  const uint32_t tcp_len = hl + static_cast<uint32_t>(data.size());
  std::vector<uint8_t> f(34 + tcp_len);
  std::memcpy(f.data(), OWN_MAC, 6);
  std::memcpy(f.data() + 6, PEER_MAC, 6);
  put_be16(f.data() + 12, 0x0800);
  uint8_t* ip = f.data() + 14;
  ip[0] = 0x45;
  put_be16(ip + 2, static_cast<uint16_t>(20 + tcp_len));
  ip[8] = 64;
  ip[9] = 6;
  std::memcpy(ip + 12, PEER_IP, 4);
  std::memcpy(ip + 16, OWN_IP, 4);
  // The vector starts zeroed, so the checksum field counts as 0 in its own sum. The header fields
  // must all be in place before this line; the same holds for the TCP checksum below.
  put_be16(ip + 10, static_cast<uint16_t>(~fold(sum_bytes(ip, 20))));
  uint8_t* t = f.data() + 34;
  put_be16(t, PEER_PORT);
  put_be16(t + 2, dport);
  put_be32(t + 4, seq);
  put_be32(t + 8, ack);
  t[12] = static_cast<uint8_t>((hl / 4) << 4);
  t[13] = flags;
  put_be16(t + 14, window);
  if (mss) {
    t[20] = 2;
    t[21] = 4;
    put_be16(t + 22, mss);
  }
  std::memcpy(t + hl, data.data(), data.size());
  uint32_t s = sum_bytes(ip + 12, 8);
  s += 6 + tcp_len;
  s = sum_bytes(t, tcp_len, s);
  put_be16(t + 16, static_cast<uint16_t>(~fold(s)));
  return f;
}

// The same frame from another port of the peer (checksum redone).
std::vector<uint8_t> from_port(std::vector<uint8_t> f, uint16_t port) {
  uint8_t* t = f.data() + 34;
  put_be16(t, port);
  put_be16(t + 16, 0);
  const uint32_t tcp_len = static_cast<uint32_t>(f.size() - 34);
  uint32_t sum = sum_bytes(f.data() + 26, 8);
  sum += 6 + tcp_len;
  put_be16(t + 16, static_cast<uint16_t>(~fold(sum_bytes(t, tcp_len, sum))));
  return f;
}

class Tcp : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    incoming.clear();
    sent.clear();
    net_reset({fake_init, fake_get, fake_send, nullptr, nullptr});
    ether_init();
    std::memcpy(net.addr_ip, OWN_IP, 4);
    std::memcpy(net.addr_ether, OWN_MAC, 6);
    const uint8_t mask[4] = {255, 255, 255, 0}, gw[4] = {192, 0, 2, 1};
    std::memcpy(net.netmask, mask, 4);
    std::memcpy(net.gateway_ip, gw, 4);
    select_nic_ether();
    sock_init();
    for (auto& h : http_state.sock) h = HttpSock{};
    ev_state.en_ev2_sock_data[0].store(EV_ENABLED);  // the application is running
    SockRecord& r = sock_rec(0);
    r.protocol = PROTO_TCP;
    r.incoming_mode = 3;
    std::memcpy(r.local_ports.text, "80", 2);
    r.local_ports.len = 2;
    cbuff_init(RX, 8 * 256);
    cbuff_init(TX, 4 * 256);
    r.buf.handle[SOCK_BUFF_RX] = RX;
    r.buf.handle[SOCK_BUFF_TX] = TX;
  }

  // Delivers a peer frame, then runs the OS events it queued and one
  // service pass; returns the segments the engine sent meanwhile.
  std::vector<Seg> peer(const std::vector<uint8_t>& f) {
    incoming.push_back(f);
    os_api_net_input();
    return run();
  }

  std::vector<Seg> run() {
    uint16_t e = 0;
    while (ev_fifo_out(&e) == 0) {
      // An event word carries its type in bits 4 to 7 and the socket number in the high byte.
      // Types that match none of the tests below are dropped.
      const uint8_t type = e & 0xF0, s = static_cast<uint8_t>(e >> 8);
      if (type == OS_EV_SOCK_RESOLVED) sock_resolved(s);
      if (type == OS_EV_SOCK_SEND) sock_send(s);
      if (type >= OS_EV_SOCK_CONNECT && type <= OS_EV_SOCK_DISCARD) sock_action(type, s);
    }
    // Runs after the queue is empty, so the service pass sees the state the events left behind.
    // Its segments are collected together with those the events caused.
    sock_service();
    return take_sent();
  }

  static std::vector<Seg> take_sent() {
    std::vector<Seg> out;
    for (auto& f : sent) {
      // ARP requests are set apart so that the tests can count TCP segments alone. The address
      // being asked for lies at offset 38, 24 bytes into the ARP packet.
      if (f.size() >= 14 && get_be16(f.data() + 12) == 0x0806) {
        arp_targets.emplace_back(f.begin() + 38, f.begin() + 42);
        continue;
      }
      Seg g = parse(f);
      EXPECT_TRUE(g.checksum_ok) << "checksum of a segment with flags " << int(g.flags) << " len " << g.data.size() << " frame " << f.size();
      out.push_back(g);
    }
    sent.clear();
    return out;
  }

  // State codes given to the application since the last call.
  static std::vector<int> codes() {
    std::vector<int> out;
    uint8_t rec[EV2_RECORD_MAX];
    while (ev2_fifo_out(rec) == 0) {
      if (ev2_event_code(rec[0]) == 5) out.push_back(rec[2]);
    }
    return out;
  }

  // Writes as the application would. The text goes to the socket's transmit buffer by default, and
  // the segment it leads to is picked up by the following run().
  static void app_write(const std::string& text, uint32_t buf = TX) {
    cbuff_store(buf, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    cbuff_wt_commit(buf);
  }

  // Reads as the application's data-arrival handler does; its event is
  // armed again when the handler ends.
  static std::string app_read(uint32_t buf = RX) {
    std::string out;
    uint8_t b[256];
    while (uint16_t n = cbuff_fetch(buf, b, sizeof b)) out.append(reinterpret_cast<char*>(b), n);
    cbuff_rt_commit(buf);
    ev_state.en_ev2_sock_data[0].store(EV_ENABLED);
    return out;
  }

  // A connection accepted on port 80; the device's ISN is returned.
  uint32_t accept_connection(uint32_t peer_isn = 1000) {
    std::vector<Seg> s = peer(frame(F_SYN, peer_isn, 0, "", 8192, 80, 1460));
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.at(0).flags, F_SYN | F_ACK);
    EXPECT_EQ(s.at(0).ack, peer_isn + 1);
    EXPECT_EQ(s.at(0).mss, 1006) << "min(rx capacity / 2 - 1, 1024)";
    const uint32_t isn = s.at(0).seq;
    EXPECT_TRUE(peer(frame(F_ACK, peer_isn + 1, isn + 1)).empty());
    EXPECT_EQ(codes(), (std::vector<int>{64, 128}));
    return isn;
  }

  // Static and not emptied by SetUp, so entries outlive a test. Tests that provoke ARP requests
  // clear it when done, or the next count would start too high.
  static inline std::vector<std::vector<uint8_t>> arp_targets;
};

TEST_F(Tcp, PassiveOpenDataBothWaysAndPeerClose) {
  const uint32_t isn = accept_connection();
  std::vector<Seg> s = peer(frame(F_ACK | F_PSH, 1001, isn + 1, "hello"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_ACK);
  EXPECT_EQ(s[0].ack, 1006u);
  // The window is checked before the application reads, while the 5 bytes of "hello" still occupy
  // the buffer.
  EXPECT_EQ(s[0].window, cbuff_cap(RX) - 5);
  EXPECT_EQ(app_read(), "hello");

  app_write("world");
  s = run();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_ACK | F_PSH);
  EXPECT_EQ(s[0].seq, isn + 1);
  EXPECT_EQ(s[0].data, "world");
  EXPECT_EQ(cbuff_len(TX), 5u) << "kept until acknowledged";
  EXPECT_TRUE(peer(frame(F_ACK, 1006, isn + 6)).empty());
  EXPECT_EQ(cbuff_len(TX), 0u);
  EXPECT_EQ(sock_rec(0).retx_timer, 0) << "nothing in flight: timer stopped";

  // A FIN takes one sequence number like a byte of data: the peer's at 1006 is acknowledged with
  // 1007, and the device's at isn + 6 with isn + 7.
  s = peer(frame(F_FIN | F_ACK, 1006, isn + 6));
  ASSERT_EQ(s.size(), 2u) << "the ACK of the FIN, and our FIN at once";
  EXPECT_EQ(s[0].ack, 1007u);
  EXPECT_EQ(s[1].flags, F_FIN | F_ACK);
  EXPECT_EQ(s[1].seq, isn + 6);
  EXPECT_TRUE(peer(frame(F_ACK, 1007, isn + 7)).empty());
  EXPECT_EQ(codes(), (std::vector<int>{160, 1}));
  EXPECT_EQ(sock_rec(0).engine_state, SST_CLOSED);
}

// The peer's FIN ends its direction only: the answer the application
// gives to what came with it leaves before our FIN, and our FIN waits until
// it is acknowledged. An application that does not answer gets our FIN when
// the retransmission timer runs out.
TEST_F(Tcp, AfterThePeersFinTheAnswerLeavesBeforeOurs) {
  uint32_t isn = accept_connection();
  std::vector<Seg> s = peer(frame(F_ACK | F_FIN, 1001, isn + 1, "ping"));
  ASSERT_EQ(s.size(), 1u) << "only the ACK: the application has not read yet";
  EXPECT_EQ(s[0].flags, F_ACK);
  EXPECT_EQ(s[0].ack, 1006u);
  EXPECT_EQ(codes(), (std::vector<int>{160}));
  EXPECT_EQ(app_read(), "ping");
  app_write("pong");
  s = run();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].data, "pong");
  EXPECT_TRUE(run().empty()) << "no FIN while the answer is in flight";
  s = peer(frame(F_ACK, 1006, isn + 5));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_FIN | F_ACK);
  EXPECT_EQ(s[0].seq, isn + 5);
  EXPECT_TRUE(peer(frame(F_ACK, 1006, isn + 4)).empty()) << "an older ACK does not end it";
  EXPECT_EQ(sock_rec(0).engine_state, SST_LAST_ACK);
  EXPECT_TRUE(peer(frame(F_ACK, 1006, isn + 6)).empty());
  EXPECT_EQ(codes(), (std::vector<int>{1}));
  sock_rec(0).engine_state = SST_IDLE;

  isn = accept_connection(5000);
  s = peer(frame(F_ACK | F_FIN, 5001, isn + 1, "ignored"));
  ASSERT_EQ(s.size(), 1u);
  codes();
  for (int tick = 0; tick < RETX_TICKS && s.size() < 2; ++tick) {
    sock_periodic_10ms();
    for (const Seg& g : take_sent()) s.push_back(g);
  }
  ASSERT_EQ(s.size(), 2u) << "the FIN after 2 s without the application";
  EXPECT_EQ(s[1].flags, F_FIN | F_ACK);
}

// The form of the reset depends on the offending segment. Without an ACK it carries sequence 0 and
// acknowledges what arrived, 500 + 1 for the SYN; with an ACK it takes its sequence number from
// that field, here 7777, and acknowledges nothing.
TEST_F(Tcp, SegmentsForNoSocketAreReset) {
  std::vector<Seg> s = peer(frame(F_SYN, 500, 0, "", 8192, 81));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_RST | F_ACK);
  EXPECT_EQ(s[0].seq, 0u);
  EXPECT_EQ(s[0].ack, 501u);
  EXPECT_EQ(s[0].sport, 81);
  EXPECT_EQ(s[0].dport, PEER_PORT);
  s = peer(frame(F_ACK, 500, 7777, "x", 8192, 81));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_RST);
  EXPECT_EQ(s[0].seq, 7777u);
  EXPECT_TRUE(peer(frame(F_RST, 500, 0, "", 8192, 81)).empty()) << "a RST is never answered";
  // Sent to port 80, where socket 0 listens, so an undamaged copy would be answered with a
  // SYN+ACK. The silence and the idle state therefore come from the damage, not from the port.
  std::vector<uint8_t> bad = frame(F_SYN, 500, 0);
  bad.back() ^= 1;  // checksum field's low byte (no payload): damaged
  EXPECT_TRUE(peer(bad).empty());
  EXPECT_EQ(sock_rec(0).engine_state, SST_IDLE);
}

TEST_F(Tcp, ActiveOpenResolvesThenHandshakesAndClosesFirst) {
  SockRecord& r = sock_rec(0);
  std::memcpy(r.target_ip, PEER_IP, 4);
  r.target_port = 7000;
  sock_action(OS_EV_SOCK_CONNECT, 0);
  take_sent();
  ASSERT_EQ(arp_targets.size(), 1u);
  EXPECT_EQ(arp_targets[0], std::vector<uint8_t>(PEER_IP, PEER_IP + 4)) << "same subnet: ARP for the host";
  arp_targets.clear();
  // Takes the place of the ARP reply: the MAC address is filled in by hand and the engine is told
  // directly that resolution is complete. The SYN leaves only after this.
  std::memcpy(r.remote_mac, PEER_MAC, 6);
  sock_resolved(0);
  std::vector<Seg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_SYN);
  EXPECT_EQ(s[0].dport, 7000);
  const uint16_t port = s[0].sport;
  const uint32_t isn = s[0].seq;
  std::vector<uint8_t> synack = frame(F_SYN | F_ACK, 9000, isn + 1, "", 8192, port, 1460);
  put_be16(synack.data() + 34, 7000);  // from the target port
  // The checksum from frame() no longer holds after the port change. The field must be zero before
  // summing; 24 is the TCP header with its MSS option and no data.
  put_be16(synack.data() + 50, 0);
  {
    uint32_t sum = sum_bytes(synack.data() + 26, 8);
    sum += 6 + 24;
    sum = sum_bytes(synack.data() + 34, 24, sum);
    put_be16(synack.data() + 50, static_cast<uint16_t>(~fold(sum)));
  }
  s = peer(synack);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_ACK);
  EXPECT_EQ(s[0].ack, 9001u);
  EXPECT_EQ(codes(), (std::vector<int>{32, 96, 129}));

  sock_action(OS_EV_SOCK_CLOSE, 0);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_FIN | F_ACK);
  EXPECT_EQ(codes(), (std::vector<int>{192}));
  EXPECT_EQ(r.engine_state, SST_FIN_SENT);
}

TEST_F(Tcp, ConnectToAnotherSubnetAsksForTheGatewayAndGivesUp) {
  SockRecord& r = sock_rec(0);
  const uint8_t far[4] = {198, 51, 100, 7};
  std::memcpy(r.target_ip, far, 4);
  r.target_port = 7000;
  sock_action(OS_EV_SOCK_CONNECT, 0);
  // 1400 ticks of 10 ms are seven 2-second periods. The first six each end in a repeated request,
  // the seventh in giving up with code 20.
  for (int i = 0; i < 7 * 200; ++i) sock_periodic_10ms();
  take_sent();
  ASSERT_EQ(arp_targets.size(), 7u) << "the request and 6 repeats";
  const uint8_t gw[4] = {192, 0, 2, 1};
  EXPECT_EQ(arp_targets[0], std::vector<uint8_t>(gw, gw + 4));
  EXPECT_EQ(codes(), (std::vector<int>{32, 20}));
  arp_targets.clear();
}

// Each expiry takes 200 ticks, or 2 s. Six of them resend the segment from isn + 1, and the
// seventh sends a reset instead and reports code 12.
TEST_F(Tcp, RetransmitsTheSameBytesThenResets) {
  const uint32_t isn = accept_connection();
  app_write("payload");
  ASSERT_EQ(run().size(), 1u);
  for (int expiry = 1; expiry <= 6; ++expiry) {
    for (int i = 0; i < 200; ++i) sock_periodic_10ms();
    std::vector<Seg> s = take_sent();
    ASSERT_EQ(s.size(), 1u) << "expiry " << expiry;
    EXPECT_EQ(s[0].seq, isn + 1);
    EXPECT_EQ(s[0].data, "payload");
  }
  for (int i = 0; i < 200; ++i) sock_periodic_10ms();
  std::vector<Seg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags & F_RST, F_RST);
  EXPECT_EQ(codes(), (std::vector<int>{12}));
}

TEST_F(Tcp, WhileBytesAreInFlightOnlyFullSegmentsLeave) {
  const uint32_t isn = accept_connection();
  // Overrides the 1460 the peer announced, so that 100 bytes split into 40, 40 and 20.
  sock_rec(0).peer_mss = 40;
  app_write(std::string(100, 'x'));
  std::vector<size_t> sizes;
  // Several passes make the result independent of how many segments a single pass sends, and show
  // that the 20-byte rest is still held back on later passes.
  for (int pass = 0; pass < 4; ++pass)
    for (const Seg& g : run()) sizes.push_back(g.data.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{40, 40})) << "the last 20 bytes wait while 80 are in flight";
  std::vector<Seg> s = peer(frame(F_ACK, 1001, isn + 41));
  EXPECT_TRUE(s.empty()) << "40 bytes still in flight";
  s = peer(frame(F_ACK, 1001, isn + 81));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].data.size(), 20u) << "the acknowledgement of everything in flight sends the rest";
  EXPECT_EQ(s[0].seq, isn + 81);
}

TEST_F(Tcp, ZeroWindowStopsDataUntilTheWindowOpens) {
  const uint32_t isn = accept_connection();
  EXPECT_TRUE(peer(frame(F_ACK, 1001, isn + 1, "", 0)).empty());
  app_write("abc");
  EXPECT_TRUE(run().empty());
  for (int i = 0; i < 200; ++i) sock_periodic_10ms();
  std::vector<Seg> s = take_sent();
  ASSERT_EQ(s.size(), 1u) << "the persist probe";
  EXPECT_TRUE(s[0].data.empty());
  // isn was the number of the device's SYN and has long been acknowledged, so the probe uses up no
  // sequence space. "abc" still starts at isn + 1 once the window opens.
  EXPECT_EQ(s[0].seq, isn) << "one byte back, so that the peer answers";
  s = peer(frame(F_ACK, 1001, isn + 1, "", 100));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].data, "abc");
}

TEST_F(Tcp, FullReceiveBufferAnnouncesItsSpaceAndAcceptsOnlyWhatFits) {
  const uint32_t isn = accept_connection();
  const uint32_t cap = cbuff_cap(RX);
  const std::string chunk(1000, 'a');
  uint32_t seq = 1001;
  // With a capacity of 2014 or 2015, two chunks fit whole and bring seq to 3001. Of the third just
  // the last 14 or 15 bytes are taken, which leaves a window of 0 and an acknowledgement below the
  // end of the chunk.
  for (uint32_t sent_bytes = 0; sent_bytes + 1000 <= cap; sent_bytes += 1000) {
    std::vector<Seg> s = peer(frame(F_ACK, seq, isn + 1, chunk));
    ASSERT_EQ(s.size(), 1u);
    seq += 1000;
    EXPECT_EQ(s[0].ack, seq);
    EXPECT_EQ(s[0].window, cap - (seq - 1001));
  }
  std::vector<Seg> s = peer(frame(F_ACK, seq, isn + 1, chunk));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].window, 0);
  EXPECT_EQ(s[0].ack, seq + (cap - (seq - 1001))) << "only the bytes that fit";
  EXPECT_EQ(app_read().size(), cap);
  s = run();
  ASSERT_EQ(s.size(), 1u) << "the window update once space is free";
  EXPECT_EQ(s[0].window, cap);
}

TEST_F(Tcp, OutOfOrderDataAndFinWaitForTheMissingBytes) {
  const uint32_t isn = accept_connection();
  std::vector<Seg> s = peer(frame(F_ACK | F_FIN, 1006, isn + 1, "world"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ack, 1001u) << "a gap: nothing taken";
  EXPECT_EQ(sock_rec(0).engine_state, SST_CONNECTED);
  s = peer(frame(F_ACK, 1001, isn + 1, "hello"));
  EXPECT_EQ(s.at(0).ack, 1011u) << "the bytes held ahead follow; the FIN waits for its repeat";
  EXPECT_EQ(sock_rec(0).engine_state, SST_CONNECTED);
  s = peer(frame(F_ACK | F_FIN, 1006, isn + 1, "world"));
  EXPECT_EQ(s.at(0).ack, 1012u);
  EXPECT_EQ(app_read(), "helloworld");
  EXPECT_EQ(codes(), (std::vector<int>{160}));
}

// Segments that overtook a late one are held and follow it in order; the
// ACKs of such segments repeat the window of the ACK before them (else the
// peer would not count them as duplicates and resend the late one at once).
TEST_F(Tcp, SegmentsAheadAreHeldAndTheirAcksRepeatTheWindow) {
  const uint32_t isn = accept_connection();
  std::vector<Seg> s = peer(frame(F_ACK, 1001, isn + 1, "late "));
  ASSERT_EQ(s.size(), 1u);
  const uint16_t window = s[0].window;
  EXPECT_EQ(app_read(), "late ");  // rx has more room now than that ACK said
  for (const auto& [seq, text] : {std::pair{1011u, "three"}, std::pair{1016u, "four "}, std::pair{1011u, "three"}}) {
    s = peer(frame(F_ACK, seq, isn + 1, text));
    ASSERT_EQ(s.size(), 1u) << seq;
    EXPECT_EQ(s[0].ack, 1006u) << seq;
    EXPECT_EQ(s[0].window, window) << seq;
  }
  EXPECT_EQ(app_read(), "");
  s = peer(frame(F_ACK, 1006, isn + 1, "two, "));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].ack, 1021u);
  EXPECT_EQ(app_read(), "two, threefour ");
}

TEST_F(Tcp, RepeatedDataAndWindowProbesAreAcknowledged) {
  const uint32_t isn = accept_connection();
  ASSERT_EQ(peer(frame(F_ACK, 1001, isn + 1, "hello")).size(), 1u);
  // The repeat must be acknowledged, or the peer would go on resending, but not delivered twice:
  // the read at the end finds a single "hello".
  std::vector<Seg> s = peer(frame(F_ACK, 1001, isn + 1, "hello"));
  ASSERT_EQ(s.size(), 1u) << "the repeat of a segment whose ACK was lost";
  EXPECT_EQ(s[0].ack, 1006u);
  s = peer(frame(F_ACK, 1005, isn + 1));
  ASSERT_EQ(s.size(), 1u) << "a probe one byte back";
  EXPECT_EQ(s[0].ack, 1006u);
  EXPECT_TRUE(peer(frame(F_ACK, 1006, isn + 1)).empty()) << "a plain ACK is not answered";
  EXPECT_EQ(app_read(), "hello");
}

TEST_F(Tcp, ResetsAndProtocolErrors) {
  accept_connection();
  EXPECT_TRUE(peer(frame(F_RST, 1001, 0)).empty());
  EXPECT_EQ(codes(), (std::vector<int>{5}));
  sock_rec(0).engine_state = SST_IDLE;

  accept_connection(6000);
  sock_action(OS_EV_SOCK_RESET, 0);
  std::vector<Seg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags & F_RST, F_RST);
  EXPECT_EQ(codes(), (std::vector<int>{9}));
}

// Segments a blind attacker can forge with the right addresses and ports but
// guessed numbers: none may end or disturb the connection. Each either gets
// the challenge ACK (the connection's own numbers, which a real peer answers
// with an exact RST) or nothing.
TEST_F(Tcp, BlindSegmentsLeaveTheConnectionAlone) {
  const uint32_t isn = accept_connection();
  ASSERT_EQ(peer(frame(F_ACK, 1001, isn + 1, "abc")).size(), 1u);
  app_read();
  app_write("xyz");
  ASSERT_EQ(run().size(), 1u);  // 3 bytes in flight: isn + 1 .. isn + 3
  const uint32_t window = cbuff_cap(RX);
  struct Case {
    const char* what;
    std::vector<uint8_t> segment;
    bool challenge;
  } cases[] = {
      {"RST one past the expected number", frame(F_RST, 1005, 0), true},
      {"RST at the window's end", frame(F_RST, 1004 + window - 1, 0), true},
      {"RST beyond the window", frame(F_RST, 1004 + window + 10, 0), false},
      {"RST before the expected number", frame(F_RST, 1003, 0), false},
      {"RST+ACK far off", frame(F_RST | F_ACK, 77777777, isn + 4), false},
      {"ACK of bytes never sent", frame(F_ACK, 1004, isn + 500), true},
      {"ACK far behind", frame(F_ACK, 1004, isn - 0x20000), true},
      {"data with an ACK of bytes never sent", frame(F_ACK, 1004, isn + 9, "evil"), true},
      {"SYN on the connection", frame(F_SYN, 4242, 0, "", 8192, 80, 1460), true},
      {"SYN+ACK on the connection", frame(F_SYN | F_ACK, 4242, isn + 4, "", 8192, 80, 1460), true},
      {"data without ACK", frame(F_PSH, 1004, 0, "evil"), false},
  };
  for (const Case& c : cases) {
    const std::vector<Seg> s = peer(c.segment);
    if (c.challenge) {
      ASSERT_EQ(s.size(), 1u) << c.what;
      EXPECT_EQ(s[0].flags, F_ACK) << c.what;
      EXPECT_EQ(s[0].seq, isn + 4) << c.what;
      EXPECT_EQ(s[0].ack, 1004u) << c.what;
      EXPECT_TRUE(s[0].data.empty()) << c.what;
    } else {
      EXPECT_TRUE(s.empty()) << c.what;
    }
    EXPECT_EQ(sock_rec(0).engine_state, SST_CONNECTED) << c.what;
    EXPECT_EQ(cbuff_len(TX), 3u) << c.what << ": the bytes in flight stay";
  }
  EXPECT_TRUE(codes().empty());
  EXPECT_EQ(app_read(), "");
  for (uint8_t s = 1; s < SOCK_COUNT; ++s) EXPECT_EQ(sock_rec(s).engine_state, SST_IDLE) << "no second socket";
  EXPECT_TRUE(peer(frame(F_ACK, 1004, isn + 4)).empty()) << "the real peer's ACK is taken";
  EXPECT_EQ(cbuff_len(TX), 0u);
  EXPECT_TRUE(peer(frame(F_RST, 1004, 0)).empty());
  EXPECT_EQ(codes(), (std::vector<int>{5})) << "an exact RST resets";
}

// The handshake against repeats and forgeries: a repeated SYN gets the same
// SYN-ACK on the same socket, data without ACK is dropped, an ACK of
// another number gets a RST of that number; the real ACK still connects.
TEST_F(Tcp, HalfOpenConnectionTakesOnlyTheRealThirdSegment) {
  std::vector<Seg> s = peer(frame(F_SYN, 1000, 0, "", 8192, 80, 1460));
  ASSERT_EQ(s.size(), 1u);
  const uint32_t isn = s[0].seq;
  s = peer(frame(F_SYN, 1000, 0, "", 8192, 80, 1460));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_SYN | F_ACK);
  EXPECT_EQ(s[0].seq, isn);
  EXPECT_EQ(s[0].ack, 1001u);
  for (uint8_t k = 1; k < SOCK_COUNT; ++k) EXPECT_EQ(sock_rec(k).engine_state, SST_IDLE) << "one half-open socket";
  EXPECT_TRUE(peer(frame(F_PSH, 1001, 0, "data")).empty());
  s = peer(frame(F_ACK, 1001, isn + 77));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags, F_RST);
  EXPECT_EQ(s[0].seq, isn + 77);
  EXPECT_EQ(sock_rec(0).engine_state, SST_SYN_RECEIVED);
  EXPECT_TRUE(peer(frame(F_ACK, 1001, isn + 1)).empty());
  EXPECT_EQ(codes(), (std::vector<int>{64, 128}));
}

// With the only socket busy a SYN gets no RST: it waits for the socket. A
// half-open connection that nobody completes (a forged SYN) gives way to it
// after a grace time; a connected one is waited for until it ends.
TEST_F(Tcp, SynsBeyondTheSocketsWaitAndStaleHalfOpenOnesGiveWay) {
  auto ticks = [](int n) {
    std::vector<Seg> out;
    for (int i = 0; i < n; ++i) {
      sock_periodic_10ms();
      for (const Seg& g : take_sent()) out.push_back(g);
    }
    return out;
  };
  ASSERT_EQ(peer(frame(F_SYN, 1000, 0, "", 8192, 80, 1460)).size(), 1u);  // never completed
  EXPECT_TRUE(peer(from_port(frame(F_SYN, 2000, 0, "", 8192, 80, 1460), 40001)).empty()) << "no RST: it waits";
  EXPECT_TRUE(ticks(30).empty()) << "the half-open one has its grace time";
  std::vector<Seg> s = ticks(30);
  ASSERT_EQ(s.size(), 0u);
  s = run();
  ASSERT_EQ(s.size(), 1u) << "the waiting SYN took the stale half-open socket";
  EXPECT_EQ(s[0].flags, F_SYN | F_ACK);
  EXPECT_EQ(s[0].dport, 40001);
  EXPECT_EQ(s[0].ack, 2001u);
  EXPECT_TRUE(peer(from_port(frame(F_ACK, 2001, s[0].seq + 1), 40001)).empty());
  EXPECT_EQ(codes(), (std::vector<int>{64, 64, 128}));

  EXPECT_TRUE(peer(from_port(frame(F_SYN, 3000, 0, "", 8192, 80, 1460), 40002)).empty());
  EXPECT_TRUE(ticks(60).empty() && run().empty()) << "a connected socket does not give way";
  EXPECT_TRUE(peer(from_port(frame(F_RST, 2001, 0), 40001)).empty());
  sock_rec(0).engine_state = SST_IDLE;  // the application was told
  ticks(1);
  s = run();
  ASSERT_EQ(s.size(), 1u) << "the socket that freed takes the waiting SYN";
  EXPECT_EQ(s[0].dport, 40002);
  EXPECT_EQ(s[0].ack, 3001u);

  const uint32_t before = zelk_api_get_time();
  EXPECT_TRUE(peer(from_port(frame(F_SYN, 4000, 0, "", 8192, 80, 1460), 40003)).empty());
  // Its wait ends on the first tick after 3 s.
  const int32_t due = tcp_waiting_due_ms();
  EXPECT_GE(due, 3001 - static_cast<int32_t>(zelk_api_get_time() - before));
  EXPECT_LE(due, 3001);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(tcp_waiting_due_ms(), 0);
  s = ticks(1);
  ASSERT_EQ(s.size(), 1u) << "refused once it has waited long enough";
  EXPECT_EQ(s[0].flags, F_RST | F_ACK);
  EXPECT_EQ(s[0].dport, 40003);
  EXPECT_EQ(s[0].ack, 4001u);
}

// Initial sequence numbers: different for different peer ports at the same
// moment, and a new connection of the same four numbers starts ahead of
// the last one's (a clock runs under the keyed hash).
TEST_F(Tcp, InitialSequenceNumbersDifferPerConnectionAndRiseWithTime) {
  auto isn_for = [&](uint16_t peer_port) {
    const std::vector<Seg> s = peer(from_port(frame(F_SYN, 1000, 0, "", 8192, 80, 1460), peer_port));
    EXPECT_EQ(s.size(), 1u);
    sock_rec(0).engine_state = SST_IDLE;
    return s.empty() ? 0 : s[0].seq;
  };
  const uint32_t a = isn_for(40000), b = isn_for(40001), c = isn_for(40002);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  EXPECT_NE(b - a, c - b) << "no common step between connections";
  const uint32_t first = isn_for(40000);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const uint32_t later = isn_for(40000);
  EXPECT_GT(later - first, 0u);
  EXPECT_LT(later - first, 0x10000000u) << "ahead, not behind";
}

// The code the application gets, by the engine state the connection was in,
// when the peer resets it and when the retransmissions run out.
TEST_F(Tcp, ResetAndGiveUpCodesByEngineState) {
  struct Case {
    uint8_t state;
    int reset_code, give_up_code;
  } cases[] = {{SST_SYN_RECEIVED, 3, 10}, {SST_CONNECTED, 5, 12}, {SST_PEER_CLOSED, 6, 13}, {SST_SYN_SENT, 4, 11},
               {SST_LAST_ACK, 6, 13},     {SST_FIN_SENT, 7, 14},  {SST_CLOSING, 7, 14}};
  uint32_t peer_isn = 1000;
  for (const Case& c : cases) {
    for (const bool reset : {true, false}) {
      accept_connection(peer_isn);
      SockRecord& r = sock_rec(0);
      r.engine_state = c.state;
      if (reset && c.state == SST_SYN_SENT) {
        EXPECT_TRUE(peer(frame(F_RST | F_ACK, 0, r.send_next)).empty()) << "a RST that acknowledges our SYN";
      } else if (reset) {
        EXPECT_TRUE(peer(frame(F_RST, peer_isn + 1, 0)).empty());
      } else {
        r.retx_timer = 1;
        r.retry_count = RETRY_LIMIT + 1;
        sock_periodic_10ms();
        const std::vector<Seg> s = take_sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].flags & F_RST, F_RST);
      }
      EXPECT_EQ(codes(), (std::vector<int>{reset ? c.reset_code : c.give_up_code}))
          << "engine state " << int(c.state) << (reset ? ", reset" : ", retries exhausted");
      EXPECT_EQ(r.engine_state, SST_CLOSED);
      r.engine_state = SST_IDLE;
      peer_isn += 1000;
    }
  }
}

// Before the handshake completes, a close sends a reset instead of a FIN and reports code 9, the
// same as a reset requested by the application.
TEST_F(Tcp, CloseOnAHalfOpenConnectionResets) {
  std::vector<Seg> s = peer(frame(F_SYN, 1000, 0, "", 8192, 80, 1460));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(codes(), (std::vector<int>{64}));
  sock_action(OS_EV_SOCK_CLOSE, 0);
  s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags & F_RST, F_RST);
  EXPECT_EQ(codes(), (std::vector<int>{9}));
}

TEST_F(Tcp, ConnectionTimeoutResets) {
  accept_connection();
  // The unit is half a second, and the reset comes when the count exceeds the value: ten periods
  // pass quietly and the eleventh resets. The twelve periods run with pmst at 0 add nothing to the
  // count.
  sock_rec(0).connection_timeout = 10;
  pcode.pmst.store(0);
  for (int i = 0; i < 12; ++i) sock_periodic_halfsec();
  EXPECT_TRUE(codes().empty()) << "the timeout counts only while the application runs";
  pcode.pmst.store(1);
  for (int i = 0; i < 10; ++i) sock_periodic_halfsec();
  EXPECT_TRUE(codes().empty());
  sock_periodic_halfsec();  // the eleventh half-second: 5.5 s of silence
  std::vector<Seg> s = take_sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].flags & F_RST, F_RST);
  EXPECT_EQ(codes(), (std::vector<int>{15}));
  // pcode is global, so the value is put back for the tests that follow.
  pcode.pmst.store(0);
}

TEST_F(Tcp, InbandCommandsAndEscapedReplies) {
  SockRecord& r = sock_rec(0);
  r.inband = 1;
  r.escape_char = '@';
  r.end_char = '\r';
  cbuff_init(CMD, 256);
  cbuff_init(TX2, 4 * 256);
  cbuff_init(RPL, 256);
  r.buf.handle[SOCK_BUFF_CMD] = CMD;
  r.buf.handle[SOCK_BUFF_TX2] = TX2;
  r.buf.handle[SOCK_BUFF_RPL] = RPL;
  const uint32_t isn = accept_connection();
  // The 11 bytes are all acknowledged, though they part ways: "@@" yields one "@" of data, "@"
  // with another character opens a command, and everything up to and including the end character
  // goes to CMD. The "c" after it is data again.
  std::vector<Seg> s = peer(frame(F_ACK, 1001, isn + 1, "a@@b@Xcmd\rc"));
  EXPECT_EQ(s.at(0).ack, 1012u);
  EXPECT_EQ(app_read(), "a@bc");
  EXPECT_EQ(app_read(CMD), "cmd\r");
  app_write("r1", RPL);
  app_write("x@y");
  s = run();
  ASSERT_EQ(s.size(), 1u);
  // The reply comes before the application's data in the same segment, and the "@" in the data is
  // doubled so that the receiver does not take it for the start of a command.
  EXPECT_EQ(s[0].data, "r1x@@y");
}

}  // namespace
