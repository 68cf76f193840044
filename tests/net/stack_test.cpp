// The protocol layers on a fake interface: frames in, frames out.
#include <gtest/gtest.h>

#include <cstring>

#include "net/datagram.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "tests/net/fake_nic.h"
#include "tests/support/test_image.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace zelk::test {
namespace {

using StackTest = FakeNicTest;

Bytes ping_frame(const Bytes& data, const std::array<uint8_t, 4>& dst = OWN_IP) {
  return eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, dst, 1, icmp_echo(data)));
}

// Frame `f` with the IP header's flags and fragment offset (bytes 6-7)
// set, and its header checksum made right again.
Bytes as_fragment(Bytes f, uint16_t flags_offset) {
  f[20] = static_cast<uint8_t>(flags_offset >> 8);
  f[21] = static_cast<uint8_t>(flags_offset);
  f[24] = f[25] = 0;
  const uint16_t cs = static_cast<uint16_t>(~ones_sum(f.data() + 14, 20));
  f[24] = static_cast<uint8_t>(cs >> 8);
  f[25] = static_cast<uint8_t>(cs);
  return f;
}

// The checks every IPv4 reply passes: addressed back to the peer, from the
// own MAC and address, valid header checksum.
void expect_reply_headers(const Bytes& f, uint8_t proto) {
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on to its own
  // checks.
  ASSERT_GE(f.size(), 34u);
  EXPECT_TRUE(std::equal(PEER_MAC.begin(), PEER_MAC.end(), f.begin()));
  EXPECT_TRUE(std::equal(OWN_MAC.begin(), OWN_MAC.end(), f.begin() + 6));
  EXPECT_EQ(f[14], 0x45);
  EXPECT_EQ(f[23], proto);
  EXPECT_TRUE(std::equal(OWN_IP.begin(), OWN_IP.end(), f.begin() + 26));
  EXPECT_TRUE(std::equal(PEER_IP.begin(), PEER_IP.end(), f.begin() + 30));
  EXPECT_EQ(ones_sum(f.data() + 14, 20), 0xFFFF) << "IP header checksum";
  // The frame must end exactly where the IP packet ends, so padding added to a short reply would
  // fail here.
  EXPECT_EQ(static_cast<size_t>(f[16] << 8 | f[17]) + 14, f.size()) << "total length";
}

// A transmit record as the sock object writes it.
void queue_datagram(uint8_t s, const Bytes& payload, bool use_record, const std::array<uint8_t, 4>& ip, uint16_t port) {
  // The header is 16 bytes: length (low byte first), flag, MAC, address, port (low byte first) and
  // a last byte left zero here. With the flag at 0 the socket's own remote address and port are
  // used, with 1 those of the record.
  Bytes h(DGRAM_HEADER, 0);
  h[0] = static_cast<uint8_t>(payload.size());
  h[1] = static_cast<uint8_t>(payload.size() >> 8);
  h[2] = use_record ? 1 : 0;
  std::memcpy(h.data() + 3, PEER_MAC.data(), 6);
  std::memcpy(h.data() + 9, ip.data(), 4);
  h[13] = static_cast<uint8_t>(port);
  h[14] = static_cast<uint8_t>(port >> 8);
  const uint32_t tx = sock_rec(s).buf.handle[SOCK_BUFF_TX];
  cbuff_store(tx, h.data(), DGRAM_HEADER);
  cbuff_store(tx, payload.data(), static_cast<uint32_t>(payload.size()));
  // Commits once, after both stores, so that header and payload become available together.
  cbuff_wt_commit(tx);
}

TEST_F(StackTest, EchoRequestsUpTo1024DataBytesAreAnsweredWithTheirData) {
  // ICMP data counts the identifier and sequence (the 4 bytes after the
  // 4-byte header): pattern(n) adds to them.
  for (size_t n : {0u, 1u, 996u, 1020u}) {
    // 1020 pattern bytes plus the 4 of identifier and sequence make the limit of 1024; the 1021
    // further down is the first size past it.
    const Bytes data = pattern(n);
    deliver(ping_frame(data));
    const std::vector<Bytes> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << n;
    const Bytes& f = sent[0];
    expect_reply_headers(f, 1);
    EXPECT_EQ(f[34], 0) << "echo reply";
    EXPECT_EQ(ones_sum(f.data() + 34, f.size() - 34), 0xFFFF) << "ICMP checksum, " << n << " bytes";
    const Bytes request = icmp_echo(data);
    // Compares from the identifier on, since the type and checksum before it differ between
    // request and reply.
    EXPECT_EQ(Bytes(f.begin() + 38, f.end()), Bytes(request.begin() + 4, request.end()));
  }
  deliver(ping_frame(pattern(1021)));  // 1029 ICMP bytes
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(StackTest, PacketsFailingTheHeaderChecksGetNoAnswer) {
  Bytes options = ping_frame({1, 2, 3});
  options[14] = 0x46;
  Bytes bad_sum = ping_frame({1, 2, 3});
  bad_sum[24] ^= 0x10;
  Bytes bad_icmp = ping_frame({1, 2, 3});
  bad_icmp.back() ^= 1;
  Bytes truncated = ping_frame(pattern(100));
  truncated.resize(truncated.size() - 10);
  Bytes runt = ping_frame({});
  runt.resize(20);
  Bytes not_echo = eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, OWN_IP, 1, icmp_echo({1}, 13)));
  // A fragment of an echo request (flags and offset, bytes 6-7 of the IP
  // header) is not a whole request.
  auto fragment = [](uint16_t flags_offset) { return as_fragment(ping_frame(pattern(64)), flags_offset); };
  Bytes other_station = ping_frame({1});
  other_station[5] ^= 0x40;
  const std::pair<const char*, Bytes> cases[] = {
      {"first fragment", fragment(0x2000)},
      {"middle fragment", fragment(0x2000 | 185)},
      {"last fragment", fragment(185)},
      {"for another station's MAC", other_station},
      {"options", options},
      {"header checksum", bad_sum},
      {"ICMP checksum", bad_icmp},
      {"not an echo request", not_echo},
      {"another address of the subnet", ping_frame({1}, {192, 0, 2, 99})},
      {"broadcast ICMP", eth(BCAST_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, {255, 255, 255, 255}, 1, icmp_echo({1})))},
      {"truncated", truncated},
      {"runt", runt},
  };
  for (const auto& [name, frame] : cases) {
    deliver(frame);
    EXPECT_TRUE(take_sent().empty()) << name;
  }
  deliver(ping_frame({1}));
  EXPECT_EQ(take_sent().size(), 1u) << "a good request after them is answered";
}

// 127/8 belongs to lo: a frame from any other link that carries such an
// address, as source or destination, gets no answer on any link and opens
// no socket. From lo the loopback exchange goes on.
TEST_F(StackTest, LoopbackAddressesFromTheLanGetNoAnswer) {
  constexpr std::array<uint8_t, 4> LOCALHOST = {127, 0, 0, 1};
  udp_socket(0, 5000);
  SockRecord& web = sock_rec(1);
  web.protocol = PROTO_TCP;
  web.incoming_mode = 3;
  std::memcpy(web.local_ports.text, "80", 2);
  web.local_ports.len = 2;
  give_buffers(1, 4);
  auto syn = [](const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst) {
    Bytes t = {0x9C, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0x20, 0, 0, 0, 0, 0};
    Bytes pseudo(src.begin(), src.end());
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    pseudo.insert(pseudo.end(), {0, 6, 0, 20});
    const uint16_t cs = static_cast<uint16_t>(~ones_sum(t.data(), t.size(), ones_sum(pseudo.data(), 12)));
    t[16] = static_cast<uint8_t>(cs >> 8);
    t[17] = static_cast<uint8_t>(cs);
    return eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(src, dst, 6, t));
  };
  auto from = [](const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst, uint8_t proto, const Bytes& l4) {
    return eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(src, dst, proto, l4));
  };
  const std::pair<const char*, Bytes> cases[] = {
      {"echo to 127.0.0.1", ping_frame({1}, LOCALHOST)},
      {"echo from 127.0.0.1", from(LOCALHOST, OWN_IP, 1, icmp_echo({1}))},
      {"echo from 127.8.9.10", from({127, 8, 9, 10}, OWN_IP, 1, icmp_echo({1}))},
      {"datagram from 127.0.0.1", from(LOCALHOST, OWN_IP, 17, udp(LOCALHOST, OWN_IP, 7, 5000, {1}))},
      {"datagram to 127.0.0.1", from(PEER_IP, LOCALHOST, 17, udp(PEER_IP, LOCALHOST, 7, 5000, {1}))},
      {"SYN from 127.0.0.1", syn(LOCALHOST, OWN_IP)},
      {"SYN to 127.0.0.1", syn(PEER_IP, LOCALHOST)},
  };
  for (const auto& [name, frame] : cases) {
    deliver(frame);
    EXPECT_TRUE(take_sent().empty()) << name;
    EXPECT_TRUE(vm_events().empty()) << name;
    EXPECT_EQ(sock_rec(0).engine_state, SST_IDLE) << name;
    EXPECT_EQ(sock_rec(1).engine_state, SST_IDLE) << name;
  }
  deliver(ping_frame({1}, LOCALHOST), true);
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u) << "from lo, 127.0.0.1 answers";
  EXPECT_TRUE(std::equal(LOCALHOST.begin(), LOCALHOST.end(), sent[0].begin() + 26));
  deliver(ping_frame({1}, LOCALHOST));
  EXPECT_TRUE(take_sent().empty()) << "the next frame from eth0 is taken on Ethernet again";
  EXPECT_EQ(net.nic, &netif_ether);
}

TEST_F(StackTest, ArpAnswersForTheOwnAddressOnly) {
  auto request = [](const std::array<uint8_t, 4>& target, const Bytes& types_and_sizes = {0, 1, 8, 0, 6, 4}) {
    Bytes a = types_and_sizes;
    a.insert(a.end(), {0, 1});
    a.insert(a.end(), PEER_MAC.begin(), PEER_MAC.end());
    a.insert(a.end(), PEER_IP.begin(), PEER_IP.end());
    a.insert(a.end(), 6, 0);
    a.insert(a.end(), target.begin(), target.end());
    return eth(BCAST_MAC, PEER_MAC, 0x0806, a);
  };
  deliver(request({192, 0, 2, 99}));
  EXPECT_TRUE(take_sent().empty());
  deliver(request(OWN_IP));
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0];
  ASSERT_EQ(f.size(), 42u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(PEER_MAC.begin(), PEER_MAC.end()));
  EXPECT_EQ(f[21], 2) << "reply";
  EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 28), Bytes(OWN_MAC.begin(), OWN_MAC.end()));
  EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 32), Bytes(OWN_IP.begin(), OWN_IP.end()));
  EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 38), Bytes(PEER_MAC.begin(), PEER_MAC.end()));
  EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 42), Bytes(PEER_IP.begin(), PEER_IP.end()));
  // Types and sizes are not checked; the reply states its own.
  deliver(request(OWN_IP, {0, 6, 0x86, 0xDD, 1, 1}));
  const std::vector<Bytes> odd = take_sent();
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(Bytes(odd[0].begin() + 14, odd[0].begin() + 22), (Bytes{0, 1, 8, 0, 6, 4, 0, 2}));
}

// Sockets 2 and 5 wait for PEER_IP, socket 7 for 192.0.2.3. One reply must give the first two the
// MAC and post an event for both, and leave socket 7 alone.
TEST_F(StackTest, ArpReplyResolvesEverySocketWaitingForThatAddress) {
  for (uint8_t s : {2, 5, 7}) {
    sock_rec(s).engine_state = SST_RESOLVING;
    const std::array<uint8_t, 4> hop = s == 7 ? std::array<uint8_t, 4>{192, 0, 2, 3} : PEER_IP;
    std::memcpy(sock_rec(s).next_hop_ip, hop.data(), 4);
  }
  Bytes a = {0, 1, 8, 0, 6, 4, 0, 2};
  a.insert(a.end(), PEER_MAC.begin(), PEER_MAC.end());
  a.insert(a.end(), PEER_IP.begin(), PEER_IP.end());
  a.insert(a.end(), OWN_MAC.begin(), OWN_MAC.end());
  a.insert(a.end(), OWN_IP.begin(), OWN_IP.end());
  // Goes first, while all three sockets are still waiting; after the unicast reply it would prove
  // nothing about sockets 2 and 5.
  deliver(eth(BCAST_MAC, PEER_MAC, 0x0806, a));
  EXPECT_TRUE(os_events().empty()) << "a broadcast reply resolves nothing";
  deliver(eth(OWN_MAC, PEER_MAC, 0x0806, a));
  // The high byte is the socket number: 0x0250 for socket 2, 0x0550 for socket 5.
  EXPECT_EQ(os_events(), (std::vector<uint16_t>{0x0250, 0x0550}));
  EXPECT_EQ(std::memcmp(sock_rec(2).remote_mac, PEER_MAC.data(), 6), 0);
  EXPECT_EQ(std::memcmp(sock_rec(5).remote_mac, PEER_MAC.data(), 6), 0);
  EXPECT_NE(std::memcmp(sock_rec(7).remote_mac, PEER_MAC.data(), 6), 0);
}

TEST_F(StackTest, DatagramIsStoredBehindItsRecordHeaderAndOpensTheSocket) {
  udp_socket(0, 5000);
  deliver(udp_frame(40000, 5000, {'h', 'i', '!'}));
  EXPECT_EQ(sock_rec(0).engine_state, SST_CONNECTED);
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 128}}));
  const Bytes stored = contents(sock_rec(0).buf.handle[SOCK_BUFF_RX]);
  // The expected record starts with the length 3 in two bytes and a zero flag. Port 40000 is
  // 0x9C40, stored as 0x40, 0x9C, and the 1 before the data is the interface.
  Bytes expected = {3, 0, 0};
  expected.insert(expected.end(), PEER_MAC.begin(), PEER_MAC.end());
  expected.insert(expected.end(), PEER_IP.begin(), PEER_IP.end());
  expected.insert(expected.end(), {40000 & 0xFF, 40000 >> 8, 1, 'h', 'i', '!'});
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(sock_rec(0).remote_port, 40000) << "reconnect mode 3 takes the sender's port";
  EXPECT_EQ(sock_rec(0).local_port, 5000);
}

TEST_F(StackTest, MalformedDatagramsAreDroppedAndAZeroChecksumIsAccepted) {
  udp_socket(0, 5000);
  const uint32_t rx = sock_rec(0).buf.handle[SOCK_BUFF_RX];
  Bytes wrong_length = udp_frame(1, 5000, {1, 2, 3});
  wrong_length[39] = 10;  // UDP length 10, IP payload 11
  Bytes bad_sum = udp_frame(1, 5000, {1, 2, 3});
  bad_sum.back() ^= 0x40;
  // Three bytes of IP payload cannot hold the 8-byte UDP header.
  Bytes short_header = eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, OWN_IP, 17, {0, 1, 0x13}));
  Bytes truncated = udp_frame(1, 5000, pattern(100));
  truncated.resize(truncated.size() - 1);
  for (const Bytes& f : {wrong_length, bad_sum, short_header, truncated}) deliver(f);
  EXPECT_EQ(cbuff_len(rx), 0u);
  // The socket is opened before the checksum result counts, so a datagram whose data is then
  // discarded still leaves this state event. The other three bad frames must add none.
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 128}})) << "the bad checksum opened the socket, nothing else";
  // The last argument leaves the UDP checksum at zero, which in IPv4 means that the sender
  // computed none.
  deliver(eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, OWN_IP, 17, udp(PEER_IP, OWN_IP, 1, 5000, {9}, false))));
  EXPECT_EQ(cbuff_len(rx), DGRAM_HEADER + 1);
}

TEST_F(StackTest, DatagramThatDoesNotFitIsDroppedWholeAndReportedOnce) {
  udp_socket(0, 5000, 1);  // 223 bytes of room
  const uint32_t rx = sock_rec(0).buf.handle[SOCK_BUFF_RX];
  // 300 bytes and the 16-byte record header need 316, more than the 223 free; the 100-byte
  // datagram below needs 116 and fits.
  deliver(udp_frame(1, 5000, pattern(300)));
  EXPECT_EQ(cbuff_len(rx), 0u);
  deliver(udp_frame(1, 5000, pattern(300)));
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 128}, {0x46, 0}})) << "one overrun event until re-enabled";
  deliver(udp_frame(1, 5000, pattern(100)));
  EXPECT_EQ(cbuff_len(rx), DGRAM_HEADER + 100) << "a datagram that fits still arrives";
}

// State events that find the VM queue full (the application at a breakpoint
// or in a long handler) are raised again by the service pass, as one event
// with the latest state: the socket goes idle once it is delivered and
// takes the next datagram.
TEST_F(StackTest, StateEventLostToAFullQueueIsRaisedAgain) {
  auto state_events = [this] {
    std::vector<Bytes> out;
    for (const Bytes& e : vm_events())
      if (e[0] == 0x85) out.push_back(e);
    return out;
  };
  udp_socket(0, 5000);
  const uint8_t filler[] = {0x01};
  while (ev2_fifo_in(filler) == 0) {
  }
  deliver(udp_frame(40000, 5000, {1}));  // opens the socket (128)
  sock_action(OS_EV_SOCK_DISCARD, 0);    // closes it (17)
  EXPECT_EQ(sock_rec(0).engine_state, SST_CLOSED);
  sock_service();
  EXPECT_TRUE(state_events().empty()) << "the queue was full";
  sock_service();
  EXPECT_EQ(state_events(), (std::vector<Bytes>{{0x85, 0, 17}}));
  sock_service();
  EXPECT_TRUE(state_events().empty()) << "raised once";
  sock_state_event_done(0);  // the VM has delivered it
  EXPECT_EQ(sock_rec(0).engine_state, SST_IDLE);
  deliver(udp_frame(40001, 5000, {2}));
  EXPECT_EQ(sock_rec(0).engine_state, SST_CONNECTED);
  EXPECT_EQ(state_events(), (std::vector<Bytes>{{0x85, 0, 128}}));
}

// The largest datagram, 1472 bytes in a frame of the Ethernet maximum, is
// taken and sent whole; one that comes in fragments, or in a frame longer
// than the frame buffer, is lost whole and counted (network overrun).
TEST_F(StackTest, LargestDatagramPassesWholeAndLostOnesAreCounted) {
  udp_socket(0, 5000, 16);
  SockRecord& r = sock_rec(0);
  deliver(udp_frame(40000, 5000, pattern(1472)));
  ASSERT_EQ(cbuff_len(r.buf.handle[SOCK_BUFF_RX]), DGRAM_HEADER + 1472u);
  queue_datagram(0, pattern(1472), false, {}, 0);
  sock_service();
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 1514u);
  EXPECT_EQ(Bytes(sent[0].begin() + 42, sent[0].end()), pattern(1472));
  EXPECT_EQ(datagram_max_payload(0), 1472u);
  os_events();

  auto fragment = [](uint16_t flags_offset, const std::array<uint8_t, 4>& dst) {
    return as_fragment(udp_frame(40000, 5000, pattern(64), OWN_MAC, dst), flags_offset);
  };
  const uint32_t stored = cbuff_len(r.buf.handle[SOCK_BUFF_RX]);
  for (const Bytes& f : {fragment(0x2000, OWN_IP), fragment(0x2000 | 185, OWN_IP), fragment(370, OWN_IP),
                         fragment(0x2000, {192, 0, 2, 99})})
    deliver(f);
  EXPECT_EQ(cbuff_len(r.buf.handle[SOCK_BUFF_RX]), stored) << "no fragment is taken";
  EXPECT_EQ(net.datagrams_lost, 1u) << "one datagram for the own address";
  Bytes too_long = udp_frame(40000, 5000, pattern(1480));
  os_api_net_frame_too_long(too_long.data(), FRAME_BUF_SIZE);
  Bytes not_ours = udp_frame(40000, 5000, pattern(1480), OWN_MAC, {192, 0, 2, 2});
  os_api_net_frame_too_long(not_ours.data(), FRAME_BUF_SIZE);
  EXPECT_EQ(net.datagrams_lost, 2u);
  EXPECT_EQ(os_events(), (std::vector<uint16_t>{OS_EV_NIC_OVERFLOW, OS_EV_NIC_OVERFLOW}));
}

TEST_F(StackTest, BroadcastsReachOnlySocketsThatAcceptThem) {
  udp_socket(0, 5000);
  udp_socket(1, 5001);
  sock_rec(1).accept_bcast = 1;
  // Both datagrams use the broadcast MAC and the subnet broadcast address; sockets 0 and 1 differ
  // in port and in accept_bcast.
  for (uint16_t port : {5000, 5001}) deliver(udp_frame(1, port, {7}, BCAST_MAC, {192, 0, 2, 255}));
  EXPECT_EQ(cbuff_len(sock_rec(0).buf.handle[SOCK_BUFF_RX]), 0u);
  const Bytes stored = contents(sock_rec(1).buf.handle[SOCK_BUFF_RX]);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + 1);
  EXPECT_EQ(stored[15], 0x81) << "broadcast bit and interface 1";
  // The limited broadcast address marks a datagram as broadcast too.
  deliver(udp_frame(1, 5000, {7}, OWN_MAC, {255, 255, 255, 255}));
  EXPECT_EQ(cbuff_len(sock_rec(0).buf.handle[SOCK_BUFF_RX]), 0u);
}

TEST_F(StackTest, MonitorPortTakesOnlyRequestsStartingWithUnderscore) {
  udp_socket(0, 65535);
  const uint32_t rx = sock_rec(0).buf.handle[SOCK_BUFF_RX];
  // Socket 0 listens on this very port, so its empty buffer shows that the request was diverted
  // before it reached the socket.
  deliver(udp_frame(1, 65535, {'_', 'X'}));
  EXPECT_EQ(cbuff_len(rx), 0u) << "a monitor request";
  deliver(udp_frame(1, 65535, {'h', 'e', 'y'}));
  const Bytes stored = contents(rx);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + 3);
  EXPECT_EQ(Bytes(stored.begin() + DGRAM_HEADER, stored.end()), (Bytes{'h', 'e', 'y'}));
  deliver(udp_frame(1, 65535, pattern(256)));
  EXPECT_EQ(cbuff_len(rx), DGRAM_HEADER + 3) << "longer than a monitor request: dropped";
}

// Socket 3 is set up first, so the order of setup cannot be what decides. The second datagram
// comes from another source port and must still go to socket 1, which ends up with 2 * 17 bytes.
TEST_F(StackTest, LowerNumberedSocketWinsWhenTwoAdmitADatagram) {
  udp_socket(3, 6000);
  udp_socket(1, 6000);
  deliver(udp_frame(1, 6000, {1}));
  deliver(udp_frame(2, 6000, {2}));
  EXPECT_EQ(cbuff_len(sock_rec(1).buf.handle[SOCK_BUFF_RX]), 2 * (DGRAM_HEADER + 1));
  EXPECT_EQ(cbuff_len(sock_rec(3).buf.handle[SOCK_BUFF_RX]), 0u);
}

TEST_F(StackTest, RawFramesGoToTheSocketOfTheirEthernetType) {
  SockRecord& r = sock_rec(4);
  r.protocol = PROTO_RAW;
  r.incoming_mode = 3;
  // A raw socket's port list holds EtherTypes in decimal. The text is copied without a terminator,
  // so the length set next has to match it.
  std::memcpy(r.local_ports.text, "34997", 5);  // 0x88B5
  r.local_ports.len = 5;
  give_buffers(4, 2);
  deliver(eth(OWN_MAC, PEER_MAC, 0x88B5, {1, 2, 3, 4}));
  deliver(eth(OWN_MAC, PEER_MAC, 0x88B6, {5}));
  const Bytes stored = contents(r.buf.handle[SOCK_BUFF_RX]);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + 4);
  EXPECT_EQ(stored[0], 4);
  // A raw frame has no IP sender: the address field of the record is filled with 255 and the port
  // field holds the EtherType.
  EXPECT_EQ(Bytes(stored.begin() + 9, stored.begin() + 13), (Bytes{255, 255, 255, 255}));
  EXPECT_EQ(stored[13] | stored[14] << 8, 0x88B5);
  EXPECT_EQ(Bytes(stored.begin() + DGRAM_HEADER, stored.end()), (Bytes{1, 2, 3, 4}));
}

TEST_F(StackTest, ServicePassSendsOneDatagramPerPassWithValidChecksums) {
  udp_socket(0, 5000, 8);
  SockRecord& r = sock_rec(0);
  // The connected state and both ends are set by hand, so the send path runs without a connect or
  // ARP exchange.
  r.engine_state = SST_CONNECTED;
  r.current_iface = NIC_ETHER;
  r.local_port = 5000;
  r.remote_port = 7000;
  std::memcpy(r.remote_mac, PEER_MAC.data(), 6);
  std::memcpy(r.remote_ip, PEER_IP.data(), 4);
  queue_datagram(0, pattern(1001), false, {192, 0, 2, 50}, 9);  // the record's addresses not to be used
  queue_datagram(0, {}, true, PEER_IP, 7777);                    // an empty datagram to the record's port
  sock_service();
  sock_service();
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  expect_reply_headers(sent[0], 17);
  const Bytes& f = sent[0];
  EXPECT_EQ(f[36] << 8 | f[37], 7000);
  // 8 bytes of UDP header and 1001 of data. The odd size also makes the checksum handle a lone
  // last byte.
  EXPECT_EQ(f[38] << 8 | f[39], 1009);
  // The UDP checksum also covers source, destination, protocol 17 and the UDP length. Their sum
  // seeds the sum over the datagram, and a correct checksum brings the total to 0xFFFF.
  const uint8_t pseudo[12] = {192, 0, 2, 10, 192, 0, 2, 1, 0, 17, f[38], f[39]};
  EXPECT_EQ(ones_sum(f.data() + 34, f.size() - 34, ones_sum(pseudo, 12)), 0xFFFF) << "UDP checksum";
  EXPECT_EQ(Bytes(f.begin() + 42, f.end()), pattern(1001));
  // An empty datagram is still sent, as bare headers: 14 + 20 + 8.
  EXPECT_EQ(sent[1].size(), 42u);
  EXPECT_EQ(sent[1][36] << 8 | sent[1][37], 7777) << "reconnect mode 3: the record's port";
  EXPECT_EQ(cbuff_len(r.buf.handle[SOCK_BUFF_TX]), 0u);
}

TEST_F(StackTest, RawSocketSendsBareFramesOfItsEthernetType) {
  SockRecord& r = sock_rec(2);
  r.protocol = PROTO_RAW;
  r.engine_state = SST_CONNECTED;
  r.current_iface = NIC_ETHER;
  r.remote_port = 0x88B5;
  std::memcpy(r.remote_mac, PEER_MAC.data(), 6);
  give_buffers(2, 4);
  queue_datagram(2, {1, 2, 3}, false, {}, 0);
  sock_service();
  r.target_bcast = 1;
  queue_datagram(2, {4}, false, {}, 0);
  sock_service();
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], eth(PEER_MAC, OWN_MAC, 0x88B5, {1, 2, 3}));
  EXPECT_EQ(sent[1], eth(BCAST_MAC, OWN_MAC, 0x88B5, {4})) << "target broadcast";
}

// A datagram redirected into another socket's tx: a UDP or raw target gets
// the whole record, so it sends the payload (crafted header bytes and all)
// to its own peer; a TCP target gets the bare payload.
TEST_F(StackTest, RedirectedDatagramKeepsItsRecordForUdpAndRawTargets) {
  constexpr std::array<uint8_t, 6> EVIL_MAC = {0x02, 0, 0, 0, 0, 0x66};
  Bytes payload = {5, 0, 1};  // length 5, "use the record's addresses"
  payload.insert(payload.end(), EVIL_MAC.begin(), EVIL_MAC.end());
  payload.insert(payload.end(), {192, 0, 2, 66, 0x0F, 0x27, 0});  // 192.0.2.66, port 9999
  payload.insert(payload.end(), {'d', 'a', 't', 'a', '!'});
  for (uint8_t proto : {PROTO_UDP, PROTO_RAW, PROTO_TCP}) {
    SetUp();
    udp_socket(0, 5000);
    SockRecord& target = sock_rec(1);
    target.protocol = proto;
    target.reconnect_mode = 3;  // would take a record's port
    target.engine_state = proto == PROTO_TCP ? SST_IDLE : SST_CONNECTED;
    target.current_iface = NIC_ETHER;
    target.local_port = 6000;
    target.remote_port = proto == PROTO_RAW ? 0x88B5 : 7000;
    std::memcpy(target.remote_mac, PEER_MAC.data(), 6);
    std::memcpy(target.remote_ip, PEER_IP.data(), 4);
    give_buffers(1, 4);
    const uint32_t target_tx = target.buf.handle[SOCK_BUFF_TX];
    sock_rec(0).buf.rx_redir = 6 + 1;
    sock_rec(0).buf.handle[SOCK_BUFF_RX] = target_tx;
    deliver(udp_frame(40000, 5000, payload));
    if (proto == PROTO_TCP) {
      EXPECT_EQ(contents(target_tx), payload) << "a TCP target gets the bare payload";
      continue;
    }
    sock_service();
    const std::vector<Bytes> sent = take_sent();
    ASSERT_EQ(sent.size(), 1u) << int{proto};
    if (proto == PROTO_RAW) {
      EXPECT_EQ(sent[0], eth(PEER_MAC, OWN_MAC, 0x88B5, payload));
      continue;
    }
    const Bytes& f = sent[0];
    expect_reply_headers(f, 17);
    EXPECT_EQ(f[36] << 8 | f[37], 7000) << "the target's own peer, not the crafted port";
    EXPECT_EQ(Bytes(f.begin() + 42, f.end()), payload);
  }
}

// ether_check_next returns 0 when a frame is ready and 1 when there is none. A READ_START that
// meets a half-read frame uses up that call: it drops the rest and returns 0, and the next frame
// has to be announced by a new check.
TEST_F(StackTest, PartlyReadFrameIsDroppedAtTheNextHeaderRead) {
  uint8_t buf[14];
  queue_frame(ping_frame({1}));
  ASSERT_EQ(ether_check_next(), 0);
  ASSERT_EQ(ether_read(buf, 5, READ_COPY), 5u);
  EXPECT_EQ(ether_read(buf, 14, READ_START), 0u) << "the rest is dropped";
  EXPECT_EQ(ether_check_next(), 1) << "nothing pending, nothing new";
  queue_frame(ping_frame({2}));
  ASSERT_EQ(ether_check_next(), 0);
  EXPECT_EQ(ether_read(buf, 14, READ_START), 14u);
}

// Odd splits are the hard case: after 7 bytes the next one is the low half of a word, so the
// running sum must remember its position between calls. Splits 0 and 101 make one of the two
// updates empty.
TEST(RunningChecksum, AnySplitOfAByteStreamGivesTheWordSum) {
  const Bytes data = pattern(101);
  const uint16_t words = inet_fold(inet_sum(data.data(), static_cast<uint32_t>(data.size())));
  for (size_t split : {0u, 1u, 2u, 7u, 50u, 100u, 101u}) {
    checksum_start();
    update_checksum(data.data(), static_cast<uint32_t>(split));
    update_checksum(data.data() + split, static_cast<uint32_t>(data.size() - split));
    EXPECT_EQ(checksum_folded(), words) << split;
  }
}

// ARP requests among the frames sent: the target addresses asked for.
std::vector<std::array<uint8_t, 4>> arp_targets(const std::vector<Bytes>& frames) {
  // Picks frames with EtherType 0x0806 and operation 1 and takes the target address at offset 38;
  // replies and other traffic are ignored.
  std::vector<std::array<uint8_t, 4>> out;
  for (const Bytes& f : frames)
    if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1) out.push_back({f[38], f[39], f[40], f[41]});
  return out;
}

// Takes sockets through a connect by hand: connect fills in the target and then issues the action,
// and ticks calls the 10 ms routine directly, so timeouts need no real waiting.
class ConnectTest : public FakeNicTest {
 protected:
  void connect(uint8_t s, const std::array<uint8_t, 4>& target) {
    udp_socket(s, 0);
    std::memcpy(sock_rec(s).target_ip, target.data(), 4);
    sock_rec(s).target_port = 7000;
    // Comes last, because the target fields have to be in place when the action runs.
    sock_action(OS_EV_SOCK_CONNECT, s);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) sock_periodic_10ms();
  }
};

TEST_F(ConnectTest, NextHopIsTheTargetOnTheSubnetAndTheGatewayBeyondIt) {
  const uint8_t gateway[4] = {192, 0, 2, 254};
  std::memcpy(net.gateway_ip, gateway, 4);
  connect(0, PEER_IP);
  connect(1, {198, 51, 100, 7});
  EXPECT_EQ(arp_targets(take_sent()), (std::vector<std::array<uint8_t, 4>>{PEER_IP, {192, 0, 2, 254}}));
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 32}, {0x85, 1, 32}}));
  EXPECT_EQ(sock_rec(0).engine_state, SST_RESOLVING);
}

TEST_F(ConnectTest, UnansweredArpIsRepeatedSixTimesThenTheSocketCloses) {
  connect(0, PEER_IP);
  // Discards the first request and the event of the connect, so the loop counts repeats alone: 7
  // requests in all, with the close after the seventh wait.
  take_sent();
  vm_events();
  for (int repeat = 1; repeat <= 6; ++repeat) {
    ticks(RETX_TICKS);
    EXPECT_EQ(arp_targets(take_sent()).size(), 1u) << "repeat " << repeat;
  }
  ticks(RETX_TICKS);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(sock_rec(0).engine_state, SST_CLOSED);
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 20}}));
}

TEST_F(ConnectTest, ResolvedSocketSendsToTheAnsweringMac) {
  connect(0, PEER_IP);
  Bytes a = {0, 1, 8, 0, 6, 4, 0, 2};
  a.insert(a.end(), PEER_MAC.begin(), PEER_MAC.end());
  a.insert(a.end(), PEER_IP.begin(), PEER_IP.end());
  a.insert(a.end(), OWN_MAC.begin(), OWN_MAC.end());
  a.insert(a.end(), OWN_IP.begin(), OWN_IP.end());
  deliver(eth(OWN_MAC, PEER_MAC, 0x0806, a));
  // The ARP reply merely posts events; the sockets move on to the connected state when these are
  // handled, which the test has to do itself.
  for (uint16_t e : os_events()) os_api_proc1_handle_event(e);
  EXPECT_EQ(sock_rec(0).engine_state, SST_CONNECTED);
  vm_events();
  take_sent();
  queue_datagram(0, {'a'}, false, {}, 0);
  sock_service();
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  expect_reply_headers(sent[0], 17);
  EXPECT_EQ(sent[0][36] << 8 | sent[0][37], 7000);
  EXPECT_EQ(sent[0][34] << 8 | sent[0][35], sock_rec(0).local_port);
  EXPECT_GE(sock_rec(0).local_port, 10000) << "an automatic local port";
}

TEST_F(ConnectTest, BroadcastUdpAndRawSocketsConnectAtOnce) {
  // Set before connect, which issues the action at once. A broadcast target needs no MAC lookup,
  // so no ARP request may appear.
  sock_rec(0).target_bcast = 1;
  connect(0, {255, 255, 255, 255});
  sock_rec(1).protocol = PROTO_RAW;
  sock_action(OS_EV_SOCK_CONNECT, 1);
  EXPECT_TRUE(take_sent().empty());
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 129}, {0x85, 1, 129}}));
  sock_action(OS_EV_SOCK_CLOSE, 0);
  sock_action(OS_EV_SOCK_DISCARD, 1);
  // Closing and discarding end with the same code, 17, unlike the 20 after an unanswered ARP.
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 17}, {0x85, 1, 17}}));
}

// An echo application on the VM thread, stepped on the test's thread, over
// the fake interface: the loop's passes happen only where a test calls them.
class DatagramBurstTest : public FakeNicTest {
 protected:
  void SetUp() override {
    FakeNicTest::SetUp();
    const zasm::Result r = zasm::assemble(R"(
.project "burst"
.string data, 255
.event on_sock_data_arrival, on_data
start:  init_strings
        ret
on_data:
        sys p2_sc_sock_getdata(u16 255, data)
        sys p2_sc_sock_setdata(data)
        sys p2_sc_sock_send
        ret
)");
    ASSERT_TRUE(r.ok()) << r.error_text();
    write_app_image(r.image);
    project.max_app_size = 0x800000 / 128;
    ASSERT_EQ(init_tb_proj(), PROJ_LOADED);
    os_api_proc2_start();
    run_vm();
    udp_socket(0, 5000, 4);
  }
  static void run_vm() {
    for (int i = 0; i < 100000; ++i)
      if (os_api_proc2_step() == Proc2Step::idle) return;
    ADD_FAILURE() << "the VM thread never went idle";
  }
  // Datagrams numbered from `first`, all waiting in rx.
  void receive(uint8_t first, uint8_t count) {
    for (uint8_t i = first; i < first + count; ++i) queue_frame(udp_frame(7000, 5000, {i, 'x', i}));
    os_api_net_input();
  }
  // The numbers of the echoes sent, in order.
  std::vector<uint8_t> echoes() {
    std::vector<uint8_t> out;
    for (const Bytes& f : take_sent()) {
      EXPECT_EQ(Bytes(f.begin() + 42, f.end()), (Bytes{f[42], 'x', f[42]}));
      out.push_back(f[42]);
    }
    return out;
  }
  static std::vector<uint8_t> numbers(uint8_t first, uint8_t count) {
    std::vector<uint8_t> v(count);
    for (uint8_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
  }
};

// The loop's pass announces the first datagram; the thread then answers
// every one waiting, in order, without another pass. Each answer leaves
// before the next datagram is announced: from the send call while the loop
// sleeps, else from the handler's end.
TEST_F(DatagramBurstTest, OnePassAnnouncesABurstAndEveryDatagramIsAnsweredInOrder) {
  for (const bool loop_sleeps : {false, true}) {
    SCOPED_TRACE(loop_sleeps ? "loop asleep" : "loop at work");
    receive(loop_sleeps ? 16 : 0, 16);
    sock_service();
    proc1_wakeup.sleeping.store(loop_sleeps ? 1 : 0);
    run_vm();
    proc1_wakeup.sleeping.store(0);
    EXPECT_EQ(echoes(), numbers(loop_sleeps ? 16 : 0, 16));
    EXPECT_EQ(cbuff_len(sock_rec(0).buf.handle[SOCK_BUFF_RX]), 0u);
    EXPECT_EQ(ev_state.en_ev2_sock_data[0].load(), EV_ENABLED);
  }
}

// Answers too long for two to share tx (a duplicated frame is enough to have
// two waiting): with the loop at work, each handler still finds the room the
// pass leaves it, so every answer leaves whole and in order.
TEST_F(DatagramBurstTest, EachAnswerHasTheWholeTxBufferWhileTheLoopIsAtWork) {
  const uint32_t tx = next_handle_;
  cbuff_init(tx, 2 * CBUFF_PAGE_SIZE);
  sock_rec(0).buf.handle[SOCK_BUFF_TX] = tx;
  ASSERT_LT(cbuff_cap(tx), 2 * (250u + DGRAM_HEADER));
  auto datagram = [](uint8_t i) {
    Bytes d = pattern(250);
    d[0] = i;
    return d;
  };
  for (uint8_t i = 0; i < 3; ++i) queue_frame(udp_frame(7000, 5000, datagram(i)));
  os_api_net_input();
  for (int pass = 0; pass < 4; ++pass) {
    sock_service();
    run_vm();
  }
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(Bytes(sent[i].begin() + 42, sent[i].end()), datagram(i)) << int(i);
}

// The thread's own announcement finds the queue full: the enable stays 1,
// so the loop's next pass announces the rest and none is lost.
TEST_F(DatagramBurstTest, AnnouncementLostToAFullQueueIsMadeByTheNextPass) {
  receive(0, 8);
  run_vm();  // the socket's state event
  sock_service();
  os_api_proc2_step();  // the first handler starts
  static const uint8_t filler[] = {ev2_record_byte(EV_NET_OVERRUN)};
  while (ev2_fifo_in(filler) == 0) {
  }
  run_vm();
  EXPECT_EQ(ev_state.en_ev2_sock_data[0].load(), EV_ENABLED);
  sock_service();  // sends the first echo, announces the second datagram
  EXPECT_EQ(echoes(), numbers(0, 1));
  receive(8, 4);
  run_vm();
  sock_service();
  EXPECT_EQ(echoes(), numbers(1, 11));
}

}  // namespace
}  // namespace zelk::test
