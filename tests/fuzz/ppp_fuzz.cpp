// PPP input: bytes arriving on the PPP serial port and PPPoE session frames
// from the access concentrator, into the stack with a UDP socket on 5000
// and a raw socket for PPP protocol 0x8021. What the stack sends back on the
// serial port must be whole HDLC-like frames with a good FCS around a well
// formed packet; its PPPoE frames are checked like every Ethernet frame.
//
// The input is records, an operation byte and a length-prefixed body:
//   0 the body arrives on the serial port as it is
//   1 the body, protocol (2 bytes) and packet, arrives framed and stuffed
//   2 the body, protocol and packet, arrives in a PPPoE session frame
#include <cstring>

#include "net/sock_table.h"
#include "tests/fuzz/fuzz_nic.h"
#include "tests/net/ppp_link.h"
#include "zelk/OS_API/src/os_api_ppp.h"

namespace zelk::fuzz {
namespace {

constexpr auto AC_MAC = test::PPP_AC_MAC;
constexpr auto LINK_IP = test::PPP_LINK_IP;
constexpr uint16_t SESSION = test::PPP_SESSION;

// RFC 1662, written here apart from the stack's code.
uint16_t fcs16(const uint8_t* p, size_t n) {
  uint16_t fcs = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    fcs ^= p[i];
    for (int k = 0; k < 8; ++k) fcs = static_cast<uint16_t>(fcs & 1 ? (fcs >> 1) ^ 0x8408 : fcs >> 1);
  }
  return fcs;
}

Bytes hdlc(const Bytes& protocol_and_packet) {
  Bytes inner = Bytes{0xFF, 0x03} + protocol_and_packet;
  const uint16_t fcs = static_cast<uint16_t>(~fcs16(inner.data(), inner.size()));
  inner.push_back(static_cast<uint8_t>(fcs));
  inner.push_back(static_cast<uint8_t>(fcs >> 8));
  Bytes out = {0x7E};
  for (uint8_t c : inner) {
    if (c == 0x7E || c == 0x7D || c < 0x20) {
      out.push_back(0x7D);
      c ^= 0x20;
    }
    out.push_back(c);
  }
  out.push_back(0x7E);
  return out;
}

void serial_in(test::PppLink& link, const Bytes& bytes) {
  link.arrive(bytes);
  nic_deliver({});  // the loop's input step takes the PPP port's frames
}

// Checks and drops what the stack committed to the port.
void check_serial_out(test::PppLink& link) {
  const Bytes p = link.take_sent();
  Bytes frame;
  bool escaped = false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == 0x7E) {
      if (!frame.empty()) {
        fuzz_check(!escaped && frame.size() >= PPP_MIN_FRAME && fcs16(frame.data(), frame.size()) == PPP_FCS_GOOD,
                   "PPP frame sent with a bad FCS or too short");
        if (frame[2] == 0x00 && frame[3] == 0x21) check_ipv4(frame.data() + 4, frame.size() - 6);
      }
      frame.clear();
    } else if (p[i] == 0x7D) {
      escaped = true;
    } else {
      frame.push_back(escaped ? p[i] ^ 0x20 : p[i]);
      escaped = false;
    }
  }
  fuzz_check(frame.empty(), "PPP output ends inside a frame");
}

}  // namespace

void fuzz_init() {}

void fuzz_one(const uint8_t* data, size_t size) {
  nic_reset();
  ppp_state = PppState{};
  ppp_state.ppp_enabled = 1;
  test::PppLink link(1024, 4096);
  nic_listen(0, PROTO_UDP, "5000");
  nic_listen(1, PROTO_RAW, "32801");
  Input in(data, size);
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const uint8_t op = in.u8() % 3;
    const Bytes body = in.record();
    if (op == 0) serial_in(link, body);
    if (op == 1) serial_in(link, hdlc(body));
    if (op == 2) {
      const uint16_t len = static_cast<uint16_t>(body.size());
      const Bytes session = {0x11, 0x00, SESSION >> 8, SESSION & 0xFF, static_cast<uint8_t>(len >> 8),
                             static_cast<uint8_t>(len)};
      nic_deliver(test::eth(OWN_MAC, AC_MAC, ETH_TYPE_PPPOE_SESSION, session + body));
    }
    nic_sent();
    check_serial_out(link);
  }
}

std::vector<Bytes> fuzz_seeds() {
  const Bytes ping = Bytes{0x00, 0x21} + test::ipv4(PEER_IP, LINK_IP, 1, test::icmp_echo(test::pattern(20)));
  const Bytes datagram = Bytes{0x00, 0x21} +
                         test::ipv4(PEER_IP, LINK_IP, 17, test::udp(PEER_IP, LINK_IP, 40000, 5000, test::pattern(30)));
  const Bytes lcp = {0x80, 0x21, 1, 1, 0, 4};
  std::vector<Bytes> seeds;
  for (uint8_t op : {1, 2}) {
    Bytes in;
    for (const Bytes& b : {ping, datagram, lcp}) {
      in.push_back(op);
      add_record(in, b);
    }
    seeds.push_back(in);
  }
  Bytes noise = {0};
  add_record(noise, Bytes{0x7E, 0x7D, 0x7E, 0xFF, 0x03} + hdlc(ping));
  seeds.push_back(noise);
  return seeds;
}

}  // namespace zelk::fuzz
