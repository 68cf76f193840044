// The own stack on a fake interface for the fuzz targets.
#include "tests/fuzz/fuzz_nic.h"

#include <cstring>
#include <deque>

#include "net/http.h"
#include "net/packet_if.h"
#include "net/sock_table.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace zelk::fuzz {
namespace {

struct Nic {
  std::deque<Bytes> in;
  std::vector<Bytes> out;
  Bytes current;
  uint32_t next_handle = 8 * CBUFF_PAGE_SIZE;
};
Nic nic;

uint8_t nic_init() { return 1; }
uint32_t nic_get(const uint8_t** frame, uint32_t* len) {
  if (nic.in.empty()) return 0;
  nic.current = std::move(nic.in.front());
  nic.in.pop_front();
  *frame = nic.current.data();
  *len = static_cast<uint32_t>(nic.current.size());
  return *len;
}
int32_t nic_send(const uint8_t* frame, uint32_t len) {
  nic.out.emplace_back(frame, frame + len);
  return static_cast<int32_t>(len);
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The ones'-complement sum of a transport segment with its pseudo header
// is 0xFFFF when its checksum is right.
bool transport_sum_ok(const uint8_t* ip, const uint8_t* seg, uint32_t len, uint8_t proto) {
  uint8_t pseudo[12];
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = proto;
  pseudo[10] = static_cast<uint8_t>(len >> 8);
  pseudo[11] = static_cast<uint8_t>(len);
  return test::ones_sum(seg, len, test::ones_sum(pseudo, 12)) == 0xFFFF;
}

// The first thing wrong with an IPv4 packet in `avail` bytes, or null.
const char* ipv4_fault(const uint8_t* ip, size_t avail) {
  if (avail < 20 || ip[0] >> 4 != 4) return "IPv4 header too short or not version 4";
  const uint32_t hl = (ip[0] & 15u) * 4, total = be16(ip + 2);
  if (hl < 20 || total < hl || total > avail) return "IPv4 header or total length wrong";
  if (test::ones_sum(ip, hl) != 0xFFFF) return "IPv4 header checksum wrong";
  if ((be16(ip + 6) & 0x3FFF) != 0) return nullptr;  // a fragment: its transport header may lie elsewhere
  const uint8_t* seg = ip + hl;
  const uint32_t len = total - hl;
  switch (ip[9]) {
    case 1:
      if (len < 8 || test::ones_sum(seg, len) != 0xFFFF) return "ICMP length or checksum wrong";
      break;
    case 17:
      if (len < 8 || be16(seg + 4) != len) return "UDP length wrong";
      if (be16(seg + 6) != 0 && !transport_sum_ok(ip, seg, len, 17)) return "UDP checksum wrong";
      break;
    case 6:
      if (len < 20 || (seg[12] >> 4) * 4u < 20 || (seg[12] >> 4) * 4u > len) return "TCP header length wrong";
      if (!transport_sum_ok(ip, seg, len, 6)) return "TCP checksum wrong";
      break;
  }
  return nullptr;
}

const char* frame_fault(const Bytes& f) {
  if (f.size() < 14 || f.size() > 1514) return "frame shorter than its header or longer than 1514";
  const uint8_t* p = f.data() + 14;
  const size_t avail = f.size() - 14;
  switch (be16(f.data() + 12)) {
    case 0x0800:
      return ipv4_fault(p, avail);
    case 0x0806:
      if (avail < 28 || be16(p) != 1 || be16(p + 2) != 0x0800 || p[4] != 6 || p[5] != 4) return "ARP packet wrong";
      break;
    case 0x8864:
      if (avail < 8 || be16(p + 4) + 6u > avail) return "PPPoE session length wrong";
      if (be16(p + 6) == 0x0021) return ipv4_fault(p + 8, be16(p + 4) - 2u);
      break;
  }
  return nullptr;
}

[[noreturn]] void fail_with(const uint8_t* p, size_t n, const char* what) {
  std::fprintf(stderr, "fuzz: sent:");
  for (size_t i = 0; i < n; ++i) std::fprintf(stderr, " %02x", p[i]);
  std::fprintf(stderr, "\n");
  fuzz_fail(what);
}

}  // namespace

void check_ipv4(const uint8_t* ip, size_t avail) {
  if (const char* fault = ipv4_fault(ip, avail)) fail_with(ip, avail, fault);
}

void check_frame(const Bytes& f) {
  if (const char* fault = frame_fault(f)) fail_with(f.data(), f.size(), fault);
}

void nic_reset() {
  nic = Nic{};
  std::memset(user_buffer, 0, sizeof user_buffer);
  net_reset({nic_init, nic_get, nic_send, nullptr, nullptr});
  ether_init();
  std::memcpy(net.addr_ether, OWN_MAC.data(), 6);
  std::memcpy(net.addr_ip, OWN_IP.data(), 4);
  const uint8_t mask[4] = {255, 255, 255, 0}, gw[4] = {192, 0, 2, 1};
  std::memcpy(net.netmask, mask, 4);
  std::memcpy(net.gateway_ip, gw, 4);
  select_nic_ether();
  sock_init();
  http_state = HttpState{};
  ev2_fifo_init();
  ev_fifo_init();
  for (unsigned s = 0; s < EV_SOCKETS; ++s) {
    ev_state.en_ev2_sock_data[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_overrun[s].store(EV_ENABLED);
    ev_state.en_ev2_sock_sent[s].store(EV_ENABLED);
  }
}

void nic_buffers(uint8_t s, uint32_t pages) {
  for (SockBuffKind k : {SOCK_BUFF_RX, SOCK_BUFF_TX, SOCK_BUFF_VAR}) {
    const uint32_t n = k == SOCK_BUFF_VAR ? 1 : pages;
    cbuff_init(nic.next_handle, n * CBUFF_PAGE_SIZE);
    sock_rec(s).buf.handle[k] = nic.next_handle;
    nic.next_handle += n * CBUFF_PAGE_SIZE;
  }
}

void nic_listen(uint8_t s, uint8_t protocol, const char* ports, bool http) {
  SockRecord& r = sock_rec(s);
  r.protocol = protocol;
  r.incoming_mode = 3;
  r.reconnect_mode = 3;
  r.http_mode = http ? 1 : 0;
  r.local_ports.len = static_cast<uint8_t>(std::strlen(ports));
  std::memcpy(r.local_ports.text, ports, r.local_ports.len);
  nic_buffers(s, 2);
}

void nic_run_events() {
  uint16_t e = 0;
  for (int n = 0; n < 1000 && ev_fifo_out(&e) == 0; ++n) os_api_proc1_handle_event(e);
}

void nic_deliver(const Bytes& frame) {
  nic.in.push_back(frame);
  os_api_net_input();
  nic_run_events();
  sock_service();
}

std::vector<Bytes> nic_sent() {
  for (const Bytes& f : nic.out) check_frame(f);
  return std::exchange(nic.out, {});
}

Bytes tcp_segment(uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, const Bytes& data, uint16_t sport) {
  Bytes t(20, 0);
  auto put16 = [&t](size_t at, uint32_t v) {
    t[at] = static_cast<uint8_t>(v >> 8);
    t[at + 1] = static_cast<uint8_t>(v);
  };
  put16(0, sport);
  put16(2, dport);
  put16(4, seq >> 16);
  put16(6, seq);
  put16(8, ack >> 16);
  put16(10, ack);
  t[12] = 5 << 4;
  t[13] = flags;
  put16(14, 4096);
  t.insert(t.end(), data.begin(), data.end());
  uint8_t pseudo[12] = {PEER_IP[0], PEER_IP[1], PEER_IP[2], PEER_IP[3], OWN_IP[0], OWN_IP[1], OWN_IP[2], OWN_IP[3],
                        0, 6, static_cast<uint8_t>(t.size() >> 8), static_cast<uint8_t>(t.size())};
  put16(16, static_cast<uint16_t>(~test::ones_sum(t.data(), t.size(), test::ones_sum(pseudo, 12))));
  return test::eth(OWN_MAC, PEER_MAC, 0x0800, test::ipv4(PEER_IP, OWN_IP, 6, t));
}

}  // namespace zelk::fuzz
