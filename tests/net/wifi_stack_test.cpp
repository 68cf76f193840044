// The own stack on the Wi-Fi interface: frames from a fake wlan0 reach the
// protocol layers through the chip's frame form, replies and socket sends
// go out on Wi-Fi from the transmit area with the Wi-Fi addresses, and
// Ethernet is selected again afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "net/datagram.h"
#include "net/protocols.h"
#include "net/sock_table.h"
#include "tests/net/fake_nic.h"
#include "vm/object_defaults.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_wln.h"

namespace zelk::test {
namespace {

constexpr std::array<uint8_t, 6> WLN_MAC = {0x02, 0, 0, 0, 0, 0x0B};
constexpr std::array<uint8_t, 4> WLN_IP = {192, 0, 2, 20};
constexpr std::array<uint8_t, 4> WLN_GATEWAY = {192, 0, 2, 1};
// A page number, not a byte offset: pages hold 256 bytes, so the area starts at byte 240 * 256 =
// 61440 of user_buffer.
constexpr uint16_t AREA_PAGE = 240;

// Stands in for the interface's driver: `in` holds frames waiting to be read, `out` holds copies
// of what the stack sent, and `current` keeps the bytes of the frame last handed out.
struct FakeWlan {
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  Bytes current;
};
FakeWlan wlan;

uint8_t wlan_open() { return 1; }
uint32_t wlan_get(const uint8_t** frame, uint32_t* len) {
  if (wlan.in.empty()) return 0;
  // The frame is copied before the pop because the caller gets a pointer, not a copy. It stays
  // valid until the next frame is fetched or the fixture resets `wlan`.
  wlan.current = wlan.in.front();
  wlan.in.pop_front();
  *frame = wlan.current.data();
  *len = static_cast<uint32_t>(wlan.current.size());
  // The length doubles as the "got a frame" result, so an empty frame would look the same as an
  // empty queue.
  return *len;
}
int32_t wlan_send(const uint8_t* frame, uint32_t len) {
  // Copies the bytes, so a later frame assembled at the same place cannot change what a test
  // inspects.
  wlan.out.emplace_back(frame, frame + len);
  return static_cast<int32_t>(len);
}

class WifiStack : public FakeNicTest {
 protected:
  void SetUp() override {
    FakeNicTest::SetUp();
    // `wlan` is a global shared by the tests, so frames left over from an earlier one are dropped
    // here.
    wlan = FakeWlan{};
    wln_net.init = wlan_open;
    wln_net.get_packet = wlan_get;
    wln_net.send_packet = wlan_send;
    wln_release();
    wln_proc2_defaults();
    wln_state.wln_enabled.store(1);
    wln_set_available(1);
    std::memcpy(wln_state.wln_mac, WLN_MAC.data(), 6);
    std::memcpy(wln_state.wln_ip, WLN_IP.data(), 4);
    std::memcpy(wln_state.wln_gateway_ip, WLN_GATEWAY.data(), 4);
    const uint8_t mask[4] = {255, 255, 255, 0};
    std::memcpy(wln_state.wln_netmask, mask, 4);
    buff_state.wln_tx_buff_base = AREA_PAGE;
    // Counted in pages: 8 * 256 = 2048 bytes, enough for the headroom and the 342-byte echo reply
    // (14 + 20 + 8 + 300).
    buff_state.wln_tx_buff_size = 8;
    // The request flag alone opens nothing; the hooks, addresses and area are set first because
    // the poll below acts on them.
    wln_net.open_requested = 1;
    wln_poll();  // the OS loop's next pass opens the interface
    ASSERT_EQ(wln_net.opened, 1);
  }
  // These settings are globals that outlive the fixture, so the interface is marked closed and the
  // transmit area is taken away again.
  void TearDown() override {
    wln_proc2_defaults();
    wln_net_use_host();
    wln_net.opened = 0;
    buff_state.wln_tx_buff_base = buff_state.wln_tx_buff_size = 0;
  }

  // One pass of the OS loop's Wi-Fi poll with `frame` waiting on wlan0.
  void deliver_wlan(const Bytes& frame) {
    wlan.in.push_back(frame);
    wln_poll();
    // Checked after each delivery, so a handler that leaves Wi-Fi selected fails at the very frame
    // that caused it.
    EXPECT_EQ(net.nic_curr_iface, NIC_ETHER) << "Ethernet is the resting selection";
  }
  // Taking the list also empties it: each call returns only the frames sent since the previous
  // one.
  static std::vector<Bytes> wlan_sent() { return std::exchange(wlan.out, {}); }

  // Runs the OS events the stack queued (resolved addresses, sends).
  void run_os_events() {
    for (uint16_t e : os_events()) {
      // The low byte carries the event type in its upper four bits, and the high byte carries the
      // socket number. Other event types are passed over.
      const uint8_t type = e & 0xF0, s = static_cast<uint8_t>(e >> 8);
      if (type == OS_EV_SOCK_RESOLVED) sock_resolved(s);
    }
  }
};

// The destination MAC is at bytes 0-5 and the source at 6-11. A failed size check leaves only this
// helper, not the calling test, but it does prevent reads past the end.
void expect_from_wifi(const Bytes& f, const std::array<uint8_t, 6>& dst_mac) {
  ASSERT_GE(f.size(), 14u);
  EXPECT_TRUE(std::equal(dst_mac.begin(), dst_mac.end(), f.begin()));
  EXPECT_TRUE(std::equal(WLN_MAC.begin(), WLN_MAC.end(), f.begin() + 6));
}

// The UDP or TCP checksum over the pseudo header verifies.
void expect_transport_checksum(const Bytes& f, uint8_t proto) {
  const uint16_t len = static_cast<uint16_t>(f.size() - L4_OFF);
  uint8_t pseudo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, proto, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  // The source and destination IP addresses are adjacent at offset 26 (14 of Ethernet + 12 into
  // the IP header), so one 8-byte copy fills both.
  std::memcpy(pseudo, f.data() + 26, 8);
  // The pseudo header's sum seeds the sum over the segment. With the checksum field included, a
  // correct segment adds up to 0xFFFF.
  EXPECT_EQ(ones_sum(f.data() + L4_OFF, len, ones_sum(pseudo, 12)), 0xFFFF);
}

// Builds an ARP body for IPv4 over Ethernet with the target MAC left zero. Only the low byte of
// `op` is kept: 1 is a request, 2 a reply.
Bytes arp(uint16_t op, const std::array<uint8_t, 6>& sha, const std::array<uint8_t, 4>& spa,
          const std::array<uint8_t, 4>& tpa) {
  Bytes a = {0, 1, 8, 0, 6, 4, 0, static_cast<uint8_t>(op)};
  a.insert(a.end(), sha.begin(), sha.end());
  a.insert(a.end(), spa.begin(), spa.end());
  a.insert(a.end(), 6, 0);
  a.insert(a.end(), tpa.begin(), tpa.end());
  return a;
}

TEST_F(WifiStack, EchoRequestOnWifiIsAnsweredOnWifiFromTheTransmitArea) {
  const Bytes data = pattern(300);
  deliver_wlan(eth(WLN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, WLN_IP, 1, icmp_echo(data))));
  EXPECT_TRUE(take_sent().empty()) << "nothing on Ethernet";
  const std::vector<Bytes> sent = wlan_sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& f = sent[0];
  expect_from_wifi(f, PEER_MAC);
  EXPECT_EQ(get_be16(f.data() + 12), 0x0800);
  // Offsets in the frame: the source IP at 14 + 12 = 26, the ICMP header at 14 + 20 = 34, and the
  // echo data at 34 + 8 = 42.
  EXPECT_TRUE(std::equal(WLN_IP.begin(), WLN_IP.end(), f.begin() + 26));
  EXPECT_EQ(f[34], 0) << "echo reply";
  EXPECT_EQ(ones_sum(f.data() + 14, 20), 0xFFFF);
  EXPECT_EQ(ones_sum(f.data() + 34, f.size() - 34), 0xFFFF);
  EXPECT_EQ(Bytes(f.begin() + 42, f.end()), data);
  const uint8_t* area = user_buffer + AREA_PAGE * 256 + WLN_TX_HEADROOM;
  EXPECT_EQ(Bytes(area, area + f.size()), f) << "assembled in the area behind the chip's headroom";

  // The same request, but with Ethernet's MAC and IP, arriving on Wi-Fi.
  deliver_wlan(eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, OWN_IP, 1, icmp_echo(data))));
  EXPECT_TRUE(wlan_sent().empty()) << "Ethernet's address is not Wi-Fi's";
}

TEST_F(WifiStack, ArpOnWifiAnswersForTheWifiAddressOnly) {
  deliver_wlan(eth(BCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, WLN_IP)));
  std::vector<Bytes> sent = wlan_sent();
  ASSERT_EQ(sent.size(), 1u);
  expect_from_wifi(sent[0], PEER_MAC);
  EXPECT_EQ(get_be16(sent[0].data() + 12), 0x0806);
  // The ARP body starts at 14, so the operation is at 14 + 6 = 20 and the sender's MAC at 14 + 8 =
  // 22.
  EXPECT_EQ(get_be16(sent[0].data() + 20), 2);
  EXPECT_TRUE(std::equal(WLN_MAC.begin(), WLN_MAC.end(), sent[0].begin() + 22));
  // Asking on Wi-Fi for Ethernet's address must bring no answer on either interface.
  deliver_wlan(eth(BCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, OWN_IP)));
  EXPECT_TRUE(wlan_sent().empty());
  EXPECT_TRUE(take_sent().empty());
}

TEST_F(WifiStack, DatagramsOnWifiReachOnlySocketsThatAllowWifiAndTheReplyGoesBackOnWifi) {
  udp_socket(0, 5000);  // allows Ethernet only
  udp_socket(1, 5001);
  // The value 3 sets both low bits, which lets this socket take Wi-Fi datagrams as well.
  sock_table.extra[1].allowed_ifaces = 3;
  const Bytes payload = {'h', 'e', 'y'};
  deliver_wlan(udp_frame(40000, 5000, payload, WLN_MAC, WLN_IP));
  EXPECT_EQ(sock_rec(0).engine_state, SST_IDLE);
  deliver_wlan(udp_frame(40000, 5001, payload, WLN_MAC, WLN_IP));
  EXPECT_EQ(sock_rec(1).engine_state, SST_CONNECTED);
  EXPECT_EQ(sock_rec(1).current_iface, NIC_WLN);
  const Bytes stored = contents(sock_rec(1).buf.handle[SOCK_BUFF_RX]);
  ASSERT_EQ(stored.size(), DGRAM_HEADER + payload.size());
  EXPECT_EQ(stored[DG_FLAGS], NIC_WLN);

  // The queued datagram's header carries just the payload length. The remaining bytes stay zero,
  // so the destination has to come from the connection that the received datagram set up.
  Bytes h(DGRAM_HEADER, 0);
  h[0] = static_cast<uint8_t>(payload.size());
  const uint32_t tx = sock_rec(1).buf.handle[SOCK_BUFF_TX];
  cbuff_store(tx, h.data(), DGRAM_HEADER);
  cbuff_store(tx, payload.data(), static_cast<uint32_t>(payload.size()));
  // Header and payload are stored separately but committed once, so they become available
  // together.
  cbuff_wt_commit(tx);
  sock_service();
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER);
  EXPECT_TRUE(take_sent().empty());
  const std::vector<Bytes> sent = wlan_sent();
  ASSERT_EQ(sent.size(), 1u);
  expect_from_wifi(sent[0], PEER_MAC);
  EXPECT_TRUE(std::equal(WLN_IP.begin(), WLN_IP.end(), sent[0].begin() + 26));
  // The UDP header starts at 34: its source port is the socket's own 5001, and its destination is
  // the peer's 40000, the reverse of the received frame.
  EXPECT_EQ(get_be16(sent[0].data() + 34), 5001);
  EXPECT_EQ(get_be16(sent[0].data() + 36), 40000);
  expect_transport_checksum(sent[0], 17);
}

TEST_F(WifiStack, ConnectOverWifiResolvesThroughTheWifiGatewayAndSendsItsSyn) {
  SockRecord& r = sock_rec(2);
  r.protocol = PROTO_TCP;
  give_buffers(2, 4);
  const std::array<uint8_t, 4> far = {198, 51, 100, 7};
  std::memcpy(r.target_ip, far.data(), 4);
  r.target_port = 7000;
  r.target_iface = NIC_WLN;
  sock_action(OS_EV_SOCK_CONNECT, 2);
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER);
  EXPECT_TRUE(take_sent().empty());
  std::vector<Bytes> sent = wlan_sent();
  ASSERT_EQ(sent.size(), 1u);
  expect_from_wifi(sent[0], BCAST_MAC);
  // Within the ARP body the sender's IP is at 14 + 14 = 28 and the target's IP at 14 + 24 = 38.
  EXPECT_TRUE(std::equal(WLN_IP.begin(), WLN_IP.end(), sent[0].begin() + 28)) << "sender: the Wi-Fi address";
  EXPECT_TRUE(std::equal(WLN_GATEWAY.begin(), WLN_GATEWAY.end(), sent[0].begin() + 38)) << "another subnet";

  // The reply names the right gateway address but comes in on the wrong interface.
  deliver(eth(OWN_MAC, PEER_MAC, 0x0806, arp(2, PEER_MAC, WLN_GATEWAY, OWN_IP)));
  EXPECT_TRUE(os_events().empty()) << "a reply on Ethernet does not resolve a Wi-Fi connection";
  deliver_wlan(eth(WLN_MAC, PEER_MAC, 0x0806, arp(2, PEER_MAC, WLN_GATEWAY, WLN_IP)));
  run_os_events();
  sent = wlan_sent();
  ASSERT_EQ(sent.size(), 1u);
  expect_from_wifi(sent[0], PEER_MAC);
  // The IP destination at 14 + 16 = 30 is still the far host; only the MAC address is the
  // gateway's.
  EXPECT_TRUE(std::equal(far.begin(), far.end(), sent[0].begin() + 30));
  // The TCP flags are at 14 + 20 + 13 = 47; exactly 0x02 means SYN without ACK.
  EXPECT_EQ(sent[0][47], 0x02) << "SYN";
  expect_transport_checksum(sent[0], 6);
  EXPECT_EQ(net.nic_curr_iface, NIC_ETHER);
  EXPECT_EQ(wln_net.wlnnosw, 0);
}

TEST_F(WifiStack, WithoutATransmitAreaNothingIsSent) {
  // The base page stays set; a size of zero alone has to stop the reply.
  buff_state.wln_tx_buff_size = 0;
  deliver_wlan(eth(WLN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, WLN_IP, 1, icmp_echo(pattern(10)))));
  EXPECT_TRUE(wlan_sent().empty());
  buff_state.wln_tx_buff_size = 1;  // 256 bytes: room for 232-byte frames
  // The reply would take 14 + 20 + 8 + 400 = 442 bytes, over the 232 available. The 100-byte echo
  // below needs 142 and fits, which shows that the drop does not block later replies.
  deliver_wlan(eth(WLN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, WLN_IP, 1, icmp_echo(pattern(400)))));
  EXPECT_TRUE(wlan_sent().empty()) << "a reply longer than the area is dropped";
  deliver_wlan(eth(WLN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, WLN_IP, 1, icmp_echo(pattern(100)))));
  EXPECT_EQ(wlan_sent().size(), 1u);
}

TEST_F(WifiStack, DisabledWifiTakesNoFramesAndNoSocketTargetsIt) {
  os_api_wifi_worker(0, WLN_NOT_CONNECTED);  // the interface went away
  EXPECT_EQ(wln_state.wln_enabled.load(), 0);
  wlan.in.push_back(eth(WLN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, WLN_IP, 1, icmp_echo(pattern(10)))));
  wln_poll();
  EXPECT_EQ(wlan.in.size(), 1u) << "not read";
  // Only the lowest bit, Ethernet's, is left.
  EXPECT_EQ(sock_table.sock_availableinterfaces, 1);
  SockRecord& r = sock_rec(0);
  r.protocol = PROTO_TCP;
  r.target_iface = NIC_WLN;
  sock_action(OS_EV_SOCK_CONNECT, 0);
  EXPECT_EQ(r.engine_state, SST_IDLE) << "a connect over an absent interface starts nothing";
}

TEST_F(WifiStack, MaximumPacketSizesOfTheWifiInterface) {
  // This call names its interface, whereas the two below answer for the selected one, hence the
  // switch to Wi-Fi and back.
  EXPECT_EQ(p2_nic_max_tx_packet_size(NIC_WLN), 1400u);
  select_nic_wln();
  EXPECT_EQ(nic_max_rx_packet_size(), 1400u);
  EXPECT_EQ(nic_max_tx_packet_size(), 1400u);
  // Other code relies on Ethernet being selected at rest, so the selection is put back.
  select_nic_ether();
}

}  // namespace
}  // namespace zelk::test
