// The net object's conversions and addresses, and the sock object's calls
// on UDP sockets: datagrams read one at a time, records written by send,
// and the property rules.
#include <gtest/gtest.h>

#include <cstring>

#include "net/datagram.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_table.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace zelk::test {
namespace {

// Drives the calls by laying parameters out with SyscallCall, calling by name, and reading results
// from user_buffer or straight from the net and sock records. The SockCalls fixture gives socket S
// two ring buffers: receive puts a header and payload into one, and committed_tx looks at what
// send left in the other. Whether a call counts as running inside the data-arrival event depends
// on ev_state, which the tests set by hand. One SyscallCall serves a whole SockCalls test, so a
// parameter stays in place until something else is stored at its offset.
TEST(NetDottedDecimal, ConversionsBetweenBytesAndText) {
  struct Case {
    std::string bytes;
    uint8_t capacity;
    std::string text;
  };
  const Case to_text[] = {
      {std::string("\xC0\xA8\x01\x00", 4), 20, "192.168.1.0"},
      {std::string("\xFF\x00", 2), 20, "255.0"},
      {"", 20, ""},
      {std::string("\xC0\xA8\x01\x00", 4), 5, "192.1"},  // cut inside a number
      {std::string("\xC0\xA8\x01\x00", 4), 4, "192."},
  };
  for (const Case& c : to_text) {
    SyscallCall sc;
    sc.str(0, c.bytes);
    const uint32_t r = sc.var(4, 2 + c.capacity);
    // A string variable is a length byte, a capacity byte, then the text. var only reserves the
    // bytes, so the capacity has to be written here.
    user_buffer[r + 1] = c.capacity;
    sc.call("p2_sc_ddstr");
    EXPECT_EQ(SyscallCall::text(r), c.text);
  }
  // 300 keeps its low 8 bits: 300 - 256 = 44 = 0x2C. Spaces before a number are skipped, even
  // after a dot.
  const std::pair<std::string, std::string> to_bytes[] = {
      {"10.0.0.300", std::string("\x0A\x00\x00\x2C", 4)},  // numbers in 8 bits
      {"  1.2", std::string("\x01\x02", 2)},
      {"1. 2.3", std::string("\x01\x02\x03", 3)},
      {"7 .8", std::string("\x07", 1)},  // a space after a number ends the text
      {"1.2.3.4.5.6", std::string("\x01\x02\x03\x04", 4)},  // result capacity 4
      {"", ""},
  };
  for (const auto& [text, bytes] : to_bytes) {
    SyscallCall sc;
    sc.str(0, text);
    const uint32_t r = sc.var(4, 6);
    user_buffer[r + 1] = 4;
    sc.call("p2_sc_ddval");
    EXPECT_EQ(SyscallCall::text(r), bytes) << text;
  }
}

TEST(NetObject, AddressSettersKeepUnreadBytesAndWaitForIdleSockets) {
  sock_init();
  const uint8_t start[4] = {9, 9, 9, 9};
  std::memcpy(net.addr_ip, start, 4);
  // This one parameter area serves both the setter and the getter, so offset 0 holds either the
  // address text or the result variable, whichever was stored last.
  SyscallCall sc;
  sc.str(0, "10.1.2");
  sc.call("p2_sc_net_ip_s");
  EXPECT_EQ(std::memcmp(net.addr_ip, "\x0A\x01\x02\x09", 4), 0) << "three numbers change three bytes";
  const uint32_t r = sc.var(0, 20);
  user_buffer[r + 1] = 18;
  sc.call("p2_sc_net_ip_g");
  EXPECT_EQ(SyscallCall::text(r), "10.1.2.9");

  // The refusal is tested with both fields set, the Ethernet interface and a connected state;
  // changing the state alone to closed lifts it.
  sock_rec(4).current_iface = NIC_ETHER;
  sock_rec(4).engine_state = SST_CONNECTED;
  sc.str(0, "192.0.2.10");
  sc.call("p2_sc_net_ip_s");
  EXPECT_EQ(std::memcmp(net.addr_ip, "\x0A\x01\x02\x09", 4), 0) << "a connection over Ethernet is open";
  sock_rec(4).engine_state = SST_CLOSED;
  // The text parameter is still the one from the refused call, so only the socket's state differs
  // between the two attempts.
  sc.call("p2_sc_net_ip_s");
  EXPECT_EQ(std::memcmp(net.addr_ip, "\xC0\x00\x02\x0A", 4), 0);
}

class SockCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    sock_init();
    ev_state.sock_num = S;
    rx_ = 0x4000;
    tx_ = 0x4800;
    cbuff_init(rx_, 0x800);
    cbuff_init(tx_, 0x800);
    sock_rec(S).buf.handle[SOCK_BUFF_RX] = rx_;
    sock_rec(S).buf.handle[SOCK_BUFF_TX] = tx_;
    sock_rec(S).current_iface = NIC_ETHER;
  }
  void receive(const std::string& payload, uint8_t last_ip_byte) {
    uint8_t h[DGRAM_HEADER] = {static_cast<uint8_t>(payload.size()), 0, 0, 2, 0, 0, 0, 0, 1, 192, 0, 2, last_ip_byte,
                               0x40, 0x9C, 1};
    cbuff_store(rx_, h, DGRAM_HEADER);
    cbuff_store(rx_, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()));
    cbuff_wt_commit(rx_);
  }
  std::string getdata(SyscallCall& sc, uint16_t max = 255) {
    sc.u16(0, max);
    const uint32_t r = sc.var(2, 257);
    user_buffer[r + 1] = 255;
    sc.call("p2_sc_sock_getdata");
    return SyscallCall::text(r);
  }
  uint8_t nextpacket(SyscallCall& sc) {
    const uint32_t r = sc.var(0, 1, 0xEE);
    sc.call("p2_sc_sock_nextpacket");
    return user_buffer[r];
  }
  std::string committed_tx() {
    std::string out(cbuff_len(tx_), 0);
    cbuff_fetch(tx_, reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
    cbuff_rt_abort(tx_);
    return out;
  }
  static constexpr uint8_t S = 6;
  SyscallCall sc{0x100};  // first: it clears data memory
  uint32_t rx_ = 0, tx_ = 0;
};

TEST_F(SockCalls, GetdataReadsOnlyTheCurrentDatagram) {
  receive("first", 1);
  receive("second!", 2);
  EXPECT_EQ(getdata(sc), "") << "no datagram is current yet";
  EXPECT_EQ(nextpacket(sc), 0);
  EXPECT_EQ(getdata(sc, 3), "fir");
  EXPECT_EQ(getdata(sc), "st") << "the rest of the first, not the second";
  EXPECT_EQ(getdata(sc), "");
  const uint32_t ip = sc.var(0, 20);
  user_buffer[ip + 1] = 18;
  // With this code and origin the call counts as part of S's event, and the address reported
  // follows the current datagram, not the newest one.
  ev_state.ev2_code = 4;  // the data-arrival event of this socket
  ev_state.ev2_origin = S;
  sc.call("p2_sc_sock_remoteip_g");
  EXPECT_EQ(SyscallCall::text(ip), "192.0.2.1");
  EXPECT_EQ(nextpacket(sc), 0);
  // nextpacket stored its own result variable at offset 0, so the address variable must be put
  // back before the getter runs again.
  sc.u32(0, ip);
  sc.call("p2_sc_sock_remoteip_g");
  EXPECT_EQ(SyscallCall::text(ip), "192.0.2.2");
  EXPECT_EQ(nextpacket(sc), 1) << "none left: the unread second datagram was skipped";
  EXPECT_EQ(cbuff_len(rx_), 0u);
}

TEST_F(SockCalls, SendWritesTheRecordHeader) {
  sc.call("p2_sc_sock_send");
  std::string tx = committed_tx();
  ASSERT_EQ(tx.size(), DGRAM_HEADER) << "an empty datagram";
  EXPECT_EQ(tx[0], 0);
  EXPECT_EQ(tx[2], 0) << "outside the data-arrival event: the socket's own addressing";

  // Without this the empty datagram sent above would still be at the front of the ring, and the
  // next committed_tx would start with it.
  cbuff_clear(tx_);
  receive("x", 7);
  EXPECT_EQ(nextpacket(sc), 0);
  sock_rec(S).engine_state = SST_CONNECTED;
  ev_state.ev2_code = 4;
  ev_state.ev2_origin = S;
  sc.str(0, "hello");
  sc.call("p2_sc_sock_setdata");
  sc.str(0, " world");
  sc.call("p2_sc_sock_setdata");
  // The two setdata calls add up, 5 + 6 = 11 bytes, and are counted here before send turns them
  // into a record.
  const uint32_t n = sc.var(0, 4);
  sc.call("p2_sc_sock_newtxlen");
  EXPECT_EQ(SyscallCall::load(n, 4), 11u);
  sc.call("p2_sc_sock_send");
  tx = committed_tx();
  ASSERT_EQ(tx.size(), DGRAM_HEADER + 11);
  EXPECT_EQ(tx[0], 11);
  EXPECT_EQ(tx[2], 1) << "inside the event: back to the datagram's sender";
  // The sender's last address byte sits at the same offset, 12, as in the header that receive
  // builds.
  EXPECT_EQ(static_cast<uint8_t>(tx[12]), 7);
  EXPECT_EQ(tx.substr(DGRAM_HEADER), "hello world");
}

TEST_F(SockCalls, PropertyRules) {
  sock_rec(S).engine_state = SST_CONNECTED;
  sc.u8(0, PROTO_TCP);
  sc.call("p2_sc_sock_protocol_s");
  EXPECT_EQ(sock_rec(S).protocol, PROTO_UDP) << "idle-only property on a connected socket";
  const uint8_t data[3] = {1, 2, 3};
  cbuff_store(tx_, data, 3);
  cbuff_wt_commit(tx_);
  sc.call("p2_sc_sock_txclear");
  EXPECT_EQ(cbuff_len(tx_), 3u) << "txclear on a connected socket";

  sc.u8(0, 2);
  sc.call("p2_sc_sock_targetinterface_s");
  EXPECT_EQ(sock_rec(S).target_iface, 0) << "Wi-Fi is not available here";
  // The unavailable name is dropped and the rest of the list kept; the getter gives the name back
  // in capitals.
  sc.str(0, "wln, net");
  sc.call("p2_sc_sock_allowedinterfaces_s");
  const uint32_t r = sc.var(0, 34);
  user_buffer[r + 1] = 32;
  sc.call("p2_sc_sock_allowedinterfaces_g");
  EXPECT_EQ(SyscallCall::text(r), "NET");

  const uint32_t rpl = 0x5000;
  // 256 - 223 = 33 bytes of the ring are not open to data. A text of 224 bytes is refused whole
  // instead of being cut to fit.
  cbuff_init(rpl, 256);  // 223 bytes of room
  sock_rec(S).buf.handle[SOCK_BUFF_RPL] = rpl;
  sc.str(0, std::string(224, 'r'));
  sc.call("p2_sc_sock_setsendinband");
  EXPECT_EQ(cbuff_len(rpl), 0u) << "does not fit: nothing is added";
  sc.str(0, std::string(223, 'r'));
  sc.call("p2_sc_sock_setsendinband");
  EXPECT_EQ(cbuff_len(rpl), 223u);

  // Forty characters, more than the list holds, are cut to PORT_LIST_MAX and not refused.
  sc.str(0, "1234567890123456789012345678901234567890");
  sc.call("p2_sc_sock_localportlist_s");
  EXPECT_EQ(sock_rec(S).local_ports.len, PORT_LIST_MAX);
}

}  // namespace
}  // namespace zelk::test
