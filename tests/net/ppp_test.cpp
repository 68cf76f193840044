// The own stack over PPPoE (session frames on the fake Ethernet interface)
// and PPP (HDLC-like frames through a serial port's I/O buffers).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_table.h"
#include "tests/net/fake_nic.h"
#include "tests/net/ppp_link.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/process_runner.h"
#include "tests/support/serial_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "tools/zasm/zasm.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_serial.h"

namespace zelk::test {
namespace {

using zelk::test::PPP_PORT;
constexpr auto AC_MAC = zelk::test::PPP_AC_MAC;
constexpr auto LINK_IP = zelk::test::PPP_LINK_IP;
constexpr uint16_t SESSION = zelk::test::PPP_SESSION;

// Builds the Ethernet payload of a session frame: version and type 0x11, code 0, session, length,
// PPP protocol, then the data. The length also counts the two protocol bytes, so a 40-byte IP
// packet gives 42, stored as 0x00 0x2A.
Bytes pppoe(uint16_t session, uint16_t protocol, const Bytes& payload) {
  const uint16_t len = static_cast<uint16_t>(payload.size() + 2);
  Bytes h = {0x11, 0x00, static_cast<uint8_t>(session >> 8), static_cast<uint8_t>(session),
             static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), static_cast<uint8_t>(protocol >> 8),
             static_cast<uint8_t>(protocol)};
  h.insert(h.end(), payload.begin(), payload.end());
  return h;
}

// An ICMP echo request from the peer. The IP packet is 20 + 8 bytes longer than the data, which
// the size checks in the tests rely on.
Bytes ping_packet(const Bytes& data, const std::array<uint8_t, 4>& dst = LINK_IP) {
  return ipv4(PEER_IP, dst, 1, icmp_echo(data));
}

// RFC 1662 framing of address, control, protocol and payload, done here
// independently of the stack's code.
uint16_t fcs16(const Bytes& b) {
  // The register starts at all ones and the result is not complemented here; hdlc() does that when
  // it appends the FCS. Run over a received frame including its FCS, the function therefore ends
  // at the constant 0xF0B8, whatever the content.
  uint16_t fcs = 0xFFFF;
  for (uint8_t c : b) {
    fcs ^= c;
    for (int i = 0; i < 8; ++i) fcs = static_cast<uint16_t>(fcs & 1 ? (fcs >> 1) ^ 0x8408 : fcs >> 1);
  }
  return fcs;
}

// The FCS covers the unstuffed address, control, protocol and payload, and is appended
// complemented with its low byte first. Stuffing comes last, so the FCS bytes are escaped too if
// they need it.
Bytes hdlc(uint16_t protocol, const Bytes& payload) {
  Bytes f = {0xFF, 0x03, static_cast<uint8_t>(protocol >> 8), static_cast<uint8_t>(protocol)};
  f.insert(f.end(), payload.begin(), payload.end());
  const uint16_t fcs = static_cast<uint16_t>(~fcs16(f));
  f.push_back(static_cast<uint8_t>(fcs));
  f.push_back(static_cast<uint8_t>(fcs >> 8));
  Bytes out = {0x7E};
  for (uint8_t c : f) {
    // Flags, escapes and control bytes below 0x20 become 0x7D followed by the byte with bit 5
    // flipped: 0x7E is sent as 0x7D 0x5E, and 0x11 as 0x7D 0x31.
    if (c == 0x7E || c == 0x7D || c < 0x20) {
      out.push_back(0x7D);
      out.push_back(c ^ 0x20);
    } else {
      out.push_back(c);
    }
  }
  out.push_back(0x7E);
  return out;
}

// The frames between flags of a stuffed byte stream, unstuffed.
std::vector<Bytes> unstuff(const Bytes& stream) {
  std::vector<Bytes> frames;
  Bytes cur;
  bool esc = false;
  for (uint8_t c : stream) {
    if (c == 0x7E) {
      if (!cur.empty()) frames.push_back(cur);
      cur.clear();
    } else if (c == 0x7D) {
      esc = true;
    } else {
      cur.push_back(esc ? c ^ 0x20 : c);
      esc = false;
    }
  }
  return frames;
}

class PppLinkTest : public FakeNicTest {
 protected:
  void SetUp() override {
    FakeNicTest::SetUp();
    link_.emplace(2048, 2048);
    io_ = &link_->port();
  }
  void TearDown() override {
    link_.reset();
    zelk::test::fresh_runtime();
  }

  void serial_buffers(uint32_t rx, uint32_t tx) { link_->buffers(rx, tx); }
  // Bytes arriving on the PPP port, then one pass of the loop's input step.
  void serial_in(const Bytes& bytes) {
    link_->arrive(bytes);
    os_api_net_input();
  }
  Bytes serial_out() { return link_->take_sent(); }
  void raw_socket(uint8_t s, uint16_t type) {
    SockRecord& r = sock_rec(s);
    r.protocol = PROTO_RAW;
    r.incoming_mode = 3;
    r.reconnect_mode = 3;  // any sender
    const std::string text = std::to_string(type);
    r.local_ports.len = static_cast<uint8_t>(text.size());
    std::memcpy(r.local_ports.text, text.data(), text.size());
    give_buffers(s, 2);
  }
  void queue_datagram(uint8_t s, const Bytes& payload) {
    Bytes h(DGRAM_HEADER, 0);
    h[0] = static_cast<uint8_t>(payload.size());
    const uint32_t tx = sock_rec(s).buf.handle[SOCK_BUFF_TX];
    cbuff_store(tx, h.data(), DGRAM_HEADER);
    cbuff_store(tx, payload.data(), static_cast<uint32_t>(payload.size()));
    cbuff_wt_commit(tx);
  }
  void run_os_events() {
    for (uint16_t e : os_events()) os_api_proc1_handle_event(e);
  }

  std::optional<zelk::test::PppLink> link_;
  IoBuffer* io_ = nullptr;
};

TEST_F(PppLinkTest, PppoeSessionPingIsAnsweredInASessionFrame) {
  const Bytes data = pattern(12);  // a 40-byte IP packet each way
  // 0x8864 is the Ethernet type of the PPPoE session stage and 0x0021 the PPP protocol number of
  // IPv4.
  deliver(eth(OWN_MAC, AC_MAC, 0x8864, pppoe(SESSION, 0x0021, ping_packet(data))));
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0];
  // 14 bytes of Ethernet header, 6 of PPPoE, 2 of PPP protocol and 40 of IP make 62, so the IP
  // packet starts at offset 22.
  ASSERT_EQ(f.size(), 62u);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(AC_MAC.begin(), AC_MAC.end()));
  EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(OWN_MAC.begin(), OWN_MAC.end()));
  EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 22), (Bytes{0x88, 0x64, 0x11, 0x00, 0x12, 0x34, 0x00, 0x2A, 0x00, 0x21}));
  const Bytes ip(f.begin() + 22, f.end());
  // Summing a header together with its own checksum gives 0xFFFF when the checksum is right. The
  // ICMP part is checked the same way below, over 8 + 12 bytes.
  EXPECT_EQ(ones_sum(ip.data(), 20), 0xFFFF);
  EXPECT_EQ(Bytes(ip.begin() + 12, ip.begin() + 16), Bytes(LINK_IP.begin(), LINK_IP.end())) << "from the PPPoE address";
  EXPECT_EQ(Bytes(ip.begin() + 16, ip.begin() + 20), Bytes(PEER_IP.begin(), PEER_IP.end()));
  EXPECT_EQ(ip[20], 0) << "echo reply";
  EXPECT_EQ(ones_sum(ip.data() + 20, 20), 0xFFFF);
  EXPECT_EQ(Bytes(ip.begin() + 28, ip.end()), data);
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER) << "Ethernet selected again";
}

TEST_F(PppLinkTest, OtherSessionFramesAreRawFramesStartingWithTheSessionHeader) {
  raw_socket(3, 0x8864);
  const Bytes ping = ping_packet({1});
  struct Case {
    const char* name;
    std::array<uint8_t, 6> src;
    Bytes payload;
  };
  // Each case differs from an answerable ping frame in one respect: session number, protocol or
  // source address. That alone must send the frame to the raw socket instead of the IP code.
  const Case cases[] = {
      {"another session", AC_MAC, pppoe(0x4321, 0x0021, ping)},
      {"not IPv4", AC_MAC, pppoe(SESSION, 0xC021, {1, 2, 3, 4})},
      {"not the access concentrator", PEER_MAC, pppoe(SESSION, 0x0021, ping)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(eth(OWN_MAC, c.src, 0x8864, c.payload));
    EXPECT_TRUE(take_sent().empty());
    const uint32_t rx = sock_rec(3).buf.handle[SOCK_BUFF_RX];
    const Bytes stored = contents(rx);
    ASSERT_EQ(stored.size(), DGRAM_HEADER + c.payload.size());
    EXPECT_EQ(Bytes(stored.begin() + DGRAM_HEADER, stored.end()), c.payload);
    // Emptied for the next case, whose size check expects exactly one stored frame.
    cbuff_clear(rx);
  }
}

TEST_F(PppLinkTest, PppPingIsAnsweredOnTheSerialPortWithStuffingAndFcs) {
  ppp_state.ppp_enabled = 1;
  const Bytes data = {0x7E, 0x7D, 0x11, 'a', 0x00};
  serial_in(hdlc(0x0021, ping_packet(data)));
  EXPECT_EQ(io_->rx_count, 1u) << "the closing flag is kept as the next opening one";
  const Bytes out = serial_out();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.front(), 0x7E);
  EXPECT_EQ(out.back(), 0x7E);
  // The ping data after stuffing: 0x7E, 0x7D, 0x11 and 0x00 each turn into two bytes, and 'a'
  // stays as it is.
  const Bytes stuffed_data = {0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31, 'a', 0x7D, 0x20};
  EXPECT_NE(std::search(out.begin(), out.end(), stuffed_data.begin(), stuffed_data.end()), out.end());
  // The outer flags are skipped. An unescaped 0x7E inside would pass this check, but it would
  // split the frame and fail the count of one below.
  for (size_t i = 1; i + 1 < out.size(); ++i) EXPECT_GE(out[i], 0x20) << "control byte left unstuffed at " << i;

  const std::vector<Bytes> frames = unstuff(out);
  ASSERT_EQ(frames.size(), 1u);
  const Bytes& f = frames[0];
  EXPECT_EQ(fcs16(f), 0xF0B8) << "frame and FCS check";
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0xFF, 0x03, 0x00, 0x21}));
  const Bytes ip(f.begin() + 4, f.end() - 2);
  ASSERT_EQ(ip.size(), 20u + 8 + data.size());
  EXPECT_EQ(ones_sum(ip.data(), 20), 0xFFFF);
  EXPECT_EQ(Bytes(ip.begin() + 12, ip.begin() + 16), Bytes(LINK_IP.begin(), LINK_IP.end()));
  EXPECT_EQ(ip[20], 0);
  EXPECT_EQ(Bytes(ip.begin() + 28, ip.end()), data);
  EXPECT_TRUE(take_sent().empty()) << "nothing on Ethernet";
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER);
}

TEST_F(PppLinkTest, OnlyWholeValidFramesAreTaken) {
  ppp_state.ppp_enabled = 1;
  const Bytes good = hdlc(0x0021, ping_packet({1, 2}));
  Bytes bad_fcs = hdlc(0x0021, ping_packet({3}));
  // The byte before the closing flag is the end of the stuffed FCS, so one flipped bit makes the
  // check fail.
  bad_fcs[bad_fcs.size() - 2] ^= 0x01;
  Bytes wrong_address = hdlc(0x0021, ping_packet({4}));
  // Index 1 is the address byte right behind the opening flag; 0xFF needs no stuffing, so it
  // stands there unchanged.
  wrong_address[1] = 0xFE;
  Bytes aborted = good;  // an escape before the closing flag aborts a frame
  aborted.insert(aborted.end() - 1, 0x7D);

  serial_in({'n', 'o', 'i', 's', 'e'});
  EXPECT_EQ(io_->rx_count, 0u) << "bytes before any flag are dropped";
  for (const Bytes* f : {&bad_fcs, &wrong_address, &aborted}) serial_in(*f);
  EXPECT_TRUE(serial_out().empty());

  // A frame in two pieces, after an empty one (two flags in a row).
  serial_in({0x7E});
  serial_in(Bytes(good.begin(), good.begin() + 10));
  EXPECT_TRUE(serial_out().empty()) << "waits for the rest";
  serial_in(Bytes(good.begin() + 10, good.end()));
  EXPECT_EQ(unstuff(serial_out()).size(), 1u);

  ppp_state.ppp_enabled = 0;
  serial_in(good);
  EXPECT_TRUE(serial_out().empty()) << "PPP disabled: the port is left alone";
  // The flag kept from the last frame plus all the new bytes: nothing was consumed.
  EXPECT_EQ(io_->rx_count, good.size() + 1);
}

// Noise and the start of a frame filling the receive buffer: the noise goes,
// the frame waits for its rest.
TEST_F(PppLinkTest, FrameBehindNoiseInAFullReceiveBufferWaitsForItsRest) {
  ppp_state.ppp_enabled = 1;
  serial_buffers(64, 2048);
  const Bytes frame = hdlc(0x0021, ping_packet({5}));
  Bytes first(40, 'x');
  // 40 bytes of noise and 24 of the frame fill the 64-byte buffer exactly. If the noise stayed,
  // serial_in() would have no room for the rest and the frame could never be completed.
  first.insert(first.end(), frame.begin(), frame.begin() + 24);
  serial_in(first);
  EXPECT_EQ(io_->rx_count, 24u);
  serial_in(Bytes(frame.begin() + 24, frame.end()));
  EXPECT_EQ(unstuff(serial_out()).size(), 1u);
}

// A PPP frame cannot carry a PPPoE session: protocol 0x8864 on PPP is a raw
// protocol like any other.
TEST_F(PppLinkTest, SessionHeaderInAPppFrameIsARawFrame) {
  ppp_state.ppp_enabled = 1;
  raw_socket(3, 0x8864);
  SockRecord& r = sock_rec(3);
  r.target_iface = NIC_PPP;
  r.outport = r.target_port = 0x8864;
  sock_action(OS_EV_SOCK_CONNECT, 3);  // raw: connected at once, on PPP
  r.target_bcast = 1;                  // any peer
  vm_events();
  const Bytes payload = pppoe(SESSION, 0x0021, ping_packet({1}));
  serial_in(hdlc(0x8864, payload));
  // The payload has the right session number and a valid ping inside, so a reply here would mean
  // that the session header had been interpreted.
  EXPECT_TRUE(serial_out().empty());
  const Bytes stored = contents(sock_rec(3).buf.handle[SOCK_BUFF_RX]);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + payload.size());
  EXPECT_EQ(Bytes(stored.begin() + DGRAM_HEADER, stored.end()), payload);
}

TEST_F(PppLinkTest, FrameLargerThanThePppAreaIsDroppedAndTheNextOneTaken) {
  ppp_state.ppp_enabled = 1;
  buff_state.ppp_buff_size = 1;  // 256 bytes
  // The IP packet is 20 + 8 + 300 = 328 bytes and cannot fit the 256-byte area, although the
  // serial receive buffer holds the whole frame.
  serial_in(hdlc(0x0021, ping_packet(pattern(300))));
  EXPECT_TRUE(serial_out().empty());
  serial_in(hdlc(0x0021, ping_packet({9})));
  EXPECT_EQ(unstuff(serial_out()).size(), 1u);
}

TEST_F(PppLinkTest, OtherPppProtocolsReachTheRawSocketOfThatProtocol) {
  ppp_state.ppp_enabled = 1;
  raw_socket(2, 0xC021);
  SockRecord& r = sock_rec(2);
  r.target_iface = NIC_PPP;
  r.outport = r.target_port = 0xC021;
  sock_action(OS_EV_SOCK_CONNECT, 2);  // raw: connected at once, on PPP
  r.target_bcast = 1;                  // any peer
  vm_events();
  serial_in(hdlc(0xC021, {0x01, 0x01, 0x00, 0x04}));  // LCP configure request
  const Bytes stored = contents(r.buf.handle[SOCK_BUFF_RX]);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + 4);
  // The low seven bits of header byte 15 hold the interface the datagram came in on; the top bit
  // is masked off.
  EXPECT_EQ(stored[15] & 0x7F, NIC_PPP);
  EXPECT_EQ(Bytes(stored.begin() + DGRAM_HEADER, stored.end()), (Bytes{0x01, 0x01, 0x00, 0x04}));

  // Its answer leaves as a PPP frame of the same protocol.
  queue_datagram(2, {0x02, 0x01, 0x00, 0x04});
  sock_service();
  const std::vector<Bytes> frames = unstuff(serial_out());
  ASSERT_EQ(frames.size(), 1u);
  // The two FCS bytes are compared with themselves, so this line checks the length and the first
  // eight bytes; the next line verifies the FCS.
  EXPECT_EQ(frames[0], (Bytes{0xFF, 0x03, 0xC0, 0x21, 0x02, 0x01, 0x00, 0x04, frames[0][8], frames[0][9]}));
  EXPECT_EQ(fcs16(frames[0]), 0xF0B8);
}

TEST_F(PppLinkTest, FrameThatDoesNotFitTheSerialBufferIsDroppedWhole) {
  ppp_state.ppp_enabled = 1;
  serial_buffers(2048, 64);
  io_->tx_written = 10;  // the application's bytes, not yet sent
  // The reply holds a 68-byte IP packet before framing, but only 54 of the 64 bytes are free.
  // Nothing of it may be left behind, and the 10 pending bytes must survive.
  serial_in(hdlc(0x0021, ping_packet(pattern(40))));
  EXPECT_EQ(ppp_state.ppp_overflow, 1);
  EXPECT_EQ(io_->tx_committed, 0u);
  EXPECT_EQ(io_->tx_written, 10u);
  // Half of 64 is 32, less than the 100 subtracted, so the result stops at 0 instead of wrapping.
  // With 1024 bytes below it is 512 - 100 = 412.
  EXPECT_EQ(p2_nic_max_tx_packet_size(NIC_PPP), 0u) << "min(area 2048, 64 / 2) - 100";
  serial_buffers(2048, 1024);
  EXPECT_EQ(p2_nic_max_tx_packet_size(NIC_PPP), 412u);
  EXPECT_EQ(p2_nic_max_tx_packet_size(NIC_PPPOE), 1436u);
}

// Offsets and lengths near 2^32 must not wrap past the area's bounds.
TEST_F(PppLinkTest, OffsetsAndLengthsThatWouldWrapAreRefused) {
  uint8_t* area = user_buffer + buff_state.ppp_buff_base * 256u;
  const Bytes before(area, area + 64);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // In 32 bits 0xFFFFFFFC + 8 wraps to 4, which would pass a plain "offset + length <= size" test.
  // Such a write could land at the start of the area, which is why its first 64 bytes are
  // compared.
  for (const uint32_t offset : {0xFFFFFFFCu, 0xFFFFFFFEu}) {
    ppp_write(offset, data, sizeof data);
    EXPECT_EQ(ppp_frame_data(offset, 2), nullptr) << offset;
  }
  EXPECT_EQ(Bytes(area, area + 64), before) << "nothing written";
  for (const uint32_t length : {0xFFFFFFFCu, 0xFFFFFFFFu}) ppp_tx(length);
  EXPECT_TRUE(serial_out().empty());
  // Frame data begins 4 bytes behind the frame's offset, after address, control and protocol. So
  // 2042 + 4 + 2 reaches 2048, exactly the end of the 8-page area.
  EXPECT_EQ(ppp_frame_data(8 * 256 - 4 - 2, 2), area + 8 * 256 - 2) << "the last bytes still reachable";
}

TEST_F(PppLinkTest, TcpConnectOverPppoeSendsItsSynToTheAccessConcentrator) {
  SockRecord& r = sock_rec(0);
  r.protocol = PROTO_TCP;
  give_buffers(0, 4);
  r.target_iface = NIC_PPPOE;
  std::memcpy(r.target_ip, PEER_IP.data(), 4);
  r.target_port = 80;
  sock_action(OS_EV_SOCK_CONNECT, 0);
  EXPECT_TRUE(take_sent().empty()) << "no ARP";
  // The state already says SYN sent, but the segment leaves only when the resolution event is
  // handled below.
  EXPECT_EQ(r.engine_state, SST_SYN_SENT);
  const std::vector<uint16_t> queued = os_events();
  ASSERT_EQ(queued, std::vector<uint16_t>{os_ev(OS_EV_SOCK_RESOLVED, 0)});
  os_api_proc1_handle_event(queued[0]);
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 0, 96}}));
  const std::vector<Bytes> sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0];
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Bytes(AC_MAC.begin(), AC_MAC.end()));
  EXPECT_EQ(f[12] << 8 | f[13], 0x8864);
  EXPECT_EQ(f[20] << 8 | f[21], 0x0021);
  const Bytes ip(f.begin() + 22, f.end());
  EXPECT_EQ(static_cast<size_t>(f[18] << 8 | f[19]), ip.size() + 2);
  EXPECT_EQ(Bytes(ip.begin() + 12, ip.begin() + 16), Bytes(LINK_IP.begin(), LINK_IP.end()));
  // The TCP flags are byte 13 of the TCP header, behind 20 bytes of IP header.
  EXPECT_EQ(ip[33], 0x02) << "SYN";
  const uint8_t pseudo[12] = {LINK_IP[0], LINK_IP[1], LINK_IP[2], LINK_IP[3], PEER_IP[0], PEER_IP[1], PEER_IP[2],
                              PEER_IP[3], 0, 6, 0, static_cast<uint8_t>(ip.size() - 20)};
  // The TCP checksum also covers a pseudo header of both addresses, protocol 6 and the segment
  // length. Its sum is passed in as the starting value.
  EXPECT_EQ(ones_sum(ip.data() + 20, ip.size() - 20, ones_sum(pseudo, 12)), 0xFFFF) << "TCP checksum";
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER);

  // Closed before its resolution event: stays closed.
  sock_action(OS_EV_SOCK_RESET, 0);
  os_api_proc1_handle_event(os_ev(OS_EV_SOCK_RESOLVED, 0));
  EXPECT_EQ(r.engine_state, SST_CLOSED);
}

TEST_F(PppLinkTest, UdpSocketOverPppSendsItsDatagramsThroughTheSerialPort) {
  ppp_state.ppp_enabled = 1;
  udp_socket(1, 0);
  SockRecord& r = sock_rec(1);
  r.target_iface = NIC_PPP;
  std::memcpy(r.target_ip, PEER_IP.data(), 4);
  r.target_port = 7000;
  sock_action(OS_EV_SOCK_CONNECT, 1);
  run_os_events();
  EXPECT_EQ(r.engine_state, SST_CONNECTED);
  EXPECT_EQ(vm_events(), (std::vector<Bytes>{{0x85, 1, 129}}));
  queue_datagram(1, {'h', 'i'});
  sock_service();
  EXPECT_TRUE(take_sent().empty());
  const std::vector<Bytes> frames = unstuff(serial_out());
  ASSERT_EQ(frames.size(), 1u);
  const Bytes ip(frames[0].begin() + 4, frames[0].end() - 2);
  // 20 bytes of IP header, 8 of UDP header and the 2 data bytes. The pseudo header below therefore
  // gives a UDP length of 10.
  ASSERT_EQ(ip.size(), 30u);
  EXPECT_EQ(ip[9], 17);
  EXPECT_EQ(ip[22] << 8 | ip[23], 7000);
  const uint8_t pseudo[12] = {LINK_IP[0], LINK_IP[1], LINK_IP[2], LINK_IP[3], PEER_IP[0], PEER_IP[1], PEER_IP[2],
                              PEER_IP[3], 0, 17, 0, 10};
  EXPECT_EQ(ones_sum(ip.data() + 20, 10, ones_sum(pseudo, 12)), 0xFFFF) << "UDP checksum";
  EXPECT_EQ(Bytes(ip.begin() + 28, ip.end()), (Bytes{'h', 'i'}));

  // A reply from the peer over PPP reaches the socket.
  serial_in(hdlc(0x0021, ipv4(PEER_IP, LINK_IP, 17, udp(PEER_IP, LINK_IP, 7000, r.local_port, {'o', 'k'}))));
  const Bytes stored = contents(r.buf.handle[SOCK_BUFF_RX]);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + 2);
  EXPECT_EQ(stored[15] & 0x7F, NIC_PPP);
}

TEST_F(PppLinkTest, DamagedInputOnBothLinksHarmsNothing) {
  ppp_state.ppp_enabled = 1;
  serial_buffers(512, 2048);
  // The fixed seed makes every run produce the same input, so a failure can be repeated.
  std::mt19937 rng(20261218);
  // Flips up to three single bits and cuts one input in four to a random length, possibly zero.
  auto damaged = [&](Bytes b) {
    for (uint32_t k = rng() % 4; k-- > 0 && !b.empty();) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
    return b;
  };
  for (int i = 0; i < 5000; ++i) {
    Bytes bytes(rng() % 200);
    for (uint8_t& b : bytes) b = rng() % 8 == 0 ? 0x7E : static_cast<uint8_t>(rng());
    const uint16_t protocol = rng() % 2 ? 0x0021 : static_cast<uint16_t>(rng());
    const Bytes ip = ipv4(PEER_IP, LINK_IP, static_cast<uint8_t>(rng() % 3 == 0 ? 17 : 1), pattern(rng() % 300));
    // Odd rounds feed noise rich in flags. Even rounds damage the IP packet before framing and the
    // frame afterwards; when the frame escapes damage its FCS is valid, so the broken packet gets
    // past the link check.
    serial_in(i % 2 ? bytes : damaged(hdlc(protocol, damaged(ip))));
    deliver(damaged(eth(OWN_MAC, AC_MAC, 0x8864, pppoe(SESSION, protocol, damaged(ip)))));
    // Both outputs are emptied each round, so that replies do not pile up and the final counts see
    // only the last pings.
    serial_out();
    take_sent();
  }
  // Ends any partial frame left in the receive buffer, so that the ping after it starts cleanly.
  serial_in({0x7E});
  serial_in(hdlc(0x0021, ping_packet({1})));
  EXPECT_EQ(unstuff(serial_out()).size(), 1u) << "PPP still answers";
  deliver(eth(OWN_MAC, AC_MAC, 0x8864, pppoe(SESSION, 0x0021, ping_packet({1}))));
  EXPECT_EQ(take_sent().size(), 1u) << "PPPoE still answers";
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER);
}

// Serial port 0 carries PPP at 115200 bit/s with the link address
// 192.0.2.20.
constexpr const char* PPP_SERIAL_APP = R"(
.project "ppp-serial"
.string ip, 16
.var granted, 2
.event on_sys_init, on_init

start:  init_strings
        ret

on_init:
        sys p2_sc_ser_num_set(u8 0)
        sys p2_sc_ser_rxbuffrq(u16 4, &granted)
        sys p2_sc_ser_txbuffrq(u16 4, &granted)
        sys p2_sc_ppp_buffrq(u16 8, &granted)
        sys p2_sc_sys_buffalloc
        sys p2_sc_lser_baud_s(u8 16)
        sys p2_sc_ser_enabled_s(u8 1)
        strset ip, "192.0.2.20"
        sys p2_sc_ppp_ip_s(ip)
        sys p2_sc_ppp_portnum_s(u8 0)
        sys p2_sc_ppp_enabled_s(u8 1)
        ret
)";

// The runtime with its serial port 0 on a pseudo-terminal: a ping in a PPP
// frame written to the line comes back as a PPP frame.
TEST(PppSerialProcessTest, PingOverTheSerialLineIsAnswered) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const zasm::Result app = zasm::assemble(PPP_SERIAL_APP);
  ASSERT_TRUE(app.ok()) << app.error_text();
  TempDir wd, root;
  write_virtual_board_root(root.path());
  std::filesystem::create_directories(root / "dev");
  ASSERT_TRUE(write_flash_file(wd.path(), zasm::flash_image(app.image)));
  SerialLine line(root.path(), 0);
  ASSERT_TRUE(line.ready());
  ZelkProcess zelk(virtual_board_run(wd.path(), root.path()));
  ASSERT_TRUE(zelk.started());
  ASSERT_TRUE(zelk.wait_for_log("[serial] port 0 opened")) << zelk.log();

  const Bytes data = {0x7E, 0x7D, 0x03, 'p', 'p', 'p'};
  const Bytes frame = hdlc(0x0021, ping_packet(data));
  std::vector<Bytes> frames;
  // The port may open before PPP is enabled: the ping is repeated until
  // an answer comes (bounded).
  for (int attempt = 0; attempt < 10 && frames.empty(); ++attempt) {
    line.send(std::string(frame.begin(), frame.end()));
    Bytes got;
    for (int i = 0; i < 20 && unstuff(got).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string more = line.receive(0);
      got.insert(got.end(), more.begin(), more.end());
    }
    frames = unstuff(got);
  }
  ASSERT_EQ(frames.size(), 1u) << zelk.log();
  const Bytes& f = frames[0];
  EXPECT_EQ(fcs16(f), 0xF0B8);
  ASSERT_EQ(f.size(), 4u + 28 + data.size() + 2);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + 4), (Bytes{0xFF, 0x03, 0x00, 0x21}));
  EXPECT_EQ(Bytes(f.begin() + 4 + 12, f.begin() + 4 + 16), Bytes(LINK_IP.begin(), LINK_IP.end()));
  EXPECT_EQ(f[4 + 20], 0) << "echo reply";
  EXPECT_EQ(Bytes(f.begin() + 4 + 28, f.end() - 2), data);
  EXPECT_EQ(zelk.log().find("Sanitizer"), std::string::npos) << zelk.log();
}

// Checks the stack's own FCS function against the published check value. The complement is applied
// here because ppp_fcs16() returns the raw register, as fcs16() above does.
TEST(PppFcs, CheckValueOfTheStandardSample) {
  const char* sample = "123456789";
  const uint16_t fcs = ppp_fcs16(PPP_FCS_INIT, reinterpret_cast<const uint8_t*>(sample), 9);
  EXPECT_EQ(static_cast<uint16_t>(~fcs), 0x906E) << "CRC-16/X-25 of the sample";
}

}  // namespace
}  // namespace zelk::test
