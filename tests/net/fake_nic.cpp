// The own stack on a fake interface for the stack tests.
#include "tests/net/fake_nic.h"

#include <cstring>

#include "net/packet_if.h"
#include "net/sock_table.h"
#include "tests/support/fresh_runtime.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace zelk::test {
namespace {

struct FakeNic {
  std::deque<Bytes> in;
  std::deque<bool> in_lo;  // the frame comes from lo
  bool current_lo = false;
  std::vector<Bytes> out;
  // Owns the bytes of the frame last handed out, so the pointer given to the stack stays valid
  // after the queue entry is popped, until the next fetch overwrites it.
  Bytes current;
};
FakeNic fake;

uint8_t fake_init() { return 1; }
uint32_t fake_get(const uint8_t** frame, uint32_t* len) {
  if (fake.in.empty()) return 0;
  fake.current = fake.in.front();
  fake.in.pop_front();
  fake.current_lo = fake.in_lo.front();
  fake.in_lo.pop_front();
  *frame = fake.current.data();
  *len = static_cast<uint32_t>(fake.current.size());
  return *len;
}
bool fake_from_lo() { return fake.current_lo; }
int32_t fake_send(const uint8_t* frame, uint32_t len) {
  fake.out.emplace_back(frame, frame + len);
  return static_cast<int32_t>(len);
}

void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace

// Returns the folded sum without complementing it; callers invert it. An odd last byte counts as
// the high half of a word. For FF FF 00 02 the sum 0x10001 folds to 0x0002.
uint16_t ones_sum(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void FakeNicTest::SetUp() {
  fake = FakeNic{};
  zelk::test::fresh_runtime();
  net_reset({fake_init, fake_get, fake_send, fake_from_lo, nullptr});
  ASSERT_EQ(ether_init(), 0);
  std::memcpy(net.addr_ether, OWN_MAC.data(), 6);
  std::memcpy(net.addr_ip, OWN_IP.data(), 4);
  const uint8_t mask[4] = {255, 255, 255, 0};
  std::memcpy(net.netmask, mask, 4);
  sock_init();
  for (unsigned s = 0; s < EV_SOCKETS; ++s) {
    ev_state.en_ev2_sock_data[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_overrun[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_sent[s].store(EV_DISABLED);
  }
}

void FakeNicTest::deliver(const Bytes& frame, bool from_lo) {
  queue_frame(frame, from_lo);
  os_api_net_input();
}

void FakeNicTest::queue_frame(const Bytes& frame, bool from_lo) {
  fake.in.push_back(frame);
  fake.in_lo.push_back(from_lo);
}

// The exchange leaves the list empty, so each call returns only the frames sent since the last
// one.
std::vector<Bytes> FakeNicTest::take_sent() { return std::exchange(fake.out, {}); }

void FakeNicTest::give_buffers(uint8_t s, uint32_t pages) {
  for (SockBuffKind k : {SOCK_BUFF_RX, SOCK_BUFF_TX}) {
    // Handles advance by the buffer's size, so the receive and transmit buffers of all sockets get
    // separate ranges.
    cbuff_init(next_handle_, pages * CBUFF_PAGE_SIZE);
    sock_rec(s).buf.handle[k] = next_handle_;
    next_handle_ += pages * CBUFF_PAGE_SIZE;
  }
}

void FakeNicTest::udp_socket(uint8_t s, uint16_t port, uint32_t pages) {
  SockRecord& r = sock_rec(s);
  r.protocol = PROTO_UDP;
  r.incoming_mode = 3;
  r.reconnect_mode = 3;
  // The port is stored as decimal text with its length and no terminator: 5353 becomes four
  // characters.
  const std::string text = std::to_string(port);
  r.local_ports.len = static_cast<uint8_t>(text.size());
  std::memcpy(r.local_ports.text, text.data(), text.size());
  give_buffers(s, pages);
}

std::vector<Bytes> FakeNicTest::vm_events() {
  std::vector<Bytes> out;
  uint8_t rec[EV2_RECORD_MAX];
  while (ev2_fifo_out(rec) == 0) out.emplace_back(rec, rec + 1 + ev2_data_len(rec[0]));
  return out;
}

std::vector<uint16_t> FakeNicTest::os_events() {
  std::vector<uint16_t> out;
  uint16_t v;
  while (ev_fifo_out(&v) == 0) out.push_back(v);
  return out;
}

Bytes FakeNicTest::contents(uint32_t handle) {
  Bytes out(cbuff_len(handle));
  // Trims the result to what was really fetched.
  out.resize(cbuff_fetch(handle, out.data(), static_cast<uint32_t>(out.size())));
  cbuff_rt_abort(handle);
  return out;
}

// Adds neither padding nor a trailing frame check sequence, so a short payload gives a short
// frame.
Bytes eth(const std::array<uint8_t, 6>& dst, const std::array<uint8_t, 6>& src, uint16_t type, const Bytes& payload) {
  Bytes f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(static_cast<uint8_t>(type >> 8));
  f.push_back(static_cast<uint8_t>(type));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes ipv4(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst, uint8_t proto, const Bytes& payload) {
  Bytes p(20, 0);
  p.reserve(20 + payload.size());
  p[0] = 0x45;
  put16(p, 2, static_cast<uint16_t>(20 + payload.size()));
  p[8] = 64;
  p[9] = proto;
  std::memcpy(p.data() + 12, src.data(), 4);
  std::memcpy(p.data() + 16, dst.data(), 4);
  put16(p, 10, static_cast<uint16_t>(~ones_sum(p.data(), 20)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

Bytes udp(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst, uint16_t sport, uint16_t dport,
          const Bytes& data, bool checksum) {
  Bytes u(8, 0);
  u.reserve(8 + data.size());
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  if (checksum) {
    Bytes pseudo(src.begin(), src.end());
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    pseudo.insert(pseudo.end(), {0, 17, u[4], u[5]});
    const uint16_t cs = static_cast<uint16_t>(~ones_sum(u.data(), u.size(), ones_sum(pseudo.data(), 12)));
    put16(u, 6, cs == 0 ? 0xFFFF : cs);
  }
  return u;
}

Bytes icmp_echo(const Bytes& data, uint8_t type) {
  Bytes m = {type, 0, 0, 0, 0x12, 0x34, 0, 1};
  m.reserve(8 + data.size());
  m.insert(m.end(), data.begin(), data.end());
  put16(m, 2, static_cast<uint16_t>(~ones_sum(m.data(), m.size())));
  return m;
}

Bytes udp_frame(uint16_t sport, uint16_t dport, const Bytes& data, const std::array<uint8_t, 6>& dst_mac,
                const std::array<uint8_t, 4>& dst_ip) {
  return eth(dst_mac, PEER_MAC, 0x0800, ipv4(PEER_IP, dst_ip, 17, udp(PEER_IP, dst_ip, sport, dport, data)));
}

Bytes pattern(size_t n) {
  Bytes b(n);
  // Repeats only after 256 bytes, since 13 is odd, so shifted or lost data shows: 7, 20, 33, and
  // 254 is followed by 11.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + 7);
  return b;
}

}  // namespace zelk::test
