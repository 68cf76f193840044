// The datagram record header and datagram reception shared by UDP and raw sockets.
#include "net/datagram.h"

#include <cstring>

#include "net/packet_if.h"
#include "net/protocols.h"
#include "vm/event_codes.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace {

constexpr uint8_t BCAST_MAC[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void raise_overrun(uint8_t s) {
  const uint8_t record[] = {ev2_record_byte(EV_SOCK_OVERRUN), s};
  ev2_raise(ev_state.en_ev2_sock_overrun[s], record);
}

// Moves n payload bytes from the frame into the open write transaction (at
// most two pieces); the count moved.
uint32_t store_from_frame(uint32_t rx, uint32_t n) {
  // The loop ends early when the buffer offers no more room or the frame read falls short, so the
  // caller compares the count with n.
  uint32_t moved = 0;
  for (int piece = 0; piece < 2 && moved < n; ++piece) {
    uint8_t* ptr = nullptr;
    const uint16_t room = cbuff_store_indir(rx, n - moved, &ptr);
    if (room == 0 || ptr == nullptr) break;
    moved += nic_read(ptr, room, READ_COPY);
  }
  return moved;
}

}  // namespace

uint8_t datagram_socket(const RxPacket& p) {
  uint8_t n = find_active_sock(p);
  if (n != 0) return n;
  if (!sock_table.sock_inconenabledmaster) return 0;
  n = find_free_sock(p);
  // 0 and 255 both mean that no socket can take the datagram; any other value is a socket number +
  // 1.
  if (n == 0 || n == 255) return 0;
  sock_accept_datagram(static_cast<uint8_t>(n - 1), p.iface);
  return n;
}

void datagram_record_sender(uint8_t s, const RxPacket& p) {
  SockRecord& r = sock_rec(s);
  std::memcpy(r.remote_mac, p.src_mac, 6);
  if (p.proto == PROTO_RAW)
    std::memset(r.remote_ip, 0xFF, 4);
  else
    std::memcpy(r.remote_ip, p.src_ip, 4);
  // Below mode 2 the sender's own port is ignored and replies keep going to the configured target
  // port.
  r.remote_port = r.reconnect_mode >= 2 ? p.src_port : r.target_port;
  r.local_port = p.dst_port;
  r.timeout_counter = 0;
}

bool datagram_refused(uint8_t s) {
  return (net.bcast && !sock_rec(s).accept_bcast) || sock_table.extra[s].sink_data;
}

void datagram_store(uint8_t s, const DatagramIn& d) {
  SockRecord& r = sock_rec(s);
  const uint32_t rx = r.buf.handle[SOCK_BUFF_RX];
  if (rx == 0) return;  // no buffer (or redirected to a port without one): not kept
  const uint32_t len = d.prefix_len + d.frame_len;
  bool fits = true;
  if (!redir_takes_bare(r.buf.rx_redir)) {
    uint8_t h[DGRAM_HEADER] = {};
    put_le16(h + DG_LEN, static_cast<uint16_t>(len));
    std::memcpy(h + DG_MAC, d.packet->src_mac, 6);
    if (d.packet->proto == PROTO_RAW)
      std::memset(h + DG_IP, 0xFF, 4);
    else
      std::memcpy(h + DG_IP, d.packet->src_ip, 4);
    put_le16(h + DG_PORT, d.packet->src_port);
    h[DG_FLAGS] = static_cast<uint8_t>((net.bcast ? DG_BCAST : 0) | d.packet->iface);
    fits = cbuff_store(rx, h, DGRAM_HEADER) == DGRAM_HEADER;
  }
  if (fits && d.prefix_len != 0) fits = cbuff_store(rx, d.prefix, d.prefix_len) == d.prefix_len;
  if (fits) fits = store_from_frame(rx, d.frame_len) == d.frame_len;
  net.ecs = 0;
  if (!fits) {
    cbuff_wt_abort(rx);
    if (d.overrun_event) raise_overrun(s);
    return;
  }
  if (d.check_sum && checksum_folded() != 0xFFFF) {
    cbuff_wt_abort(rx);
    return;
  }
  cbuff_wt_commit(rx);
}

bool redir_takes_bare(uint8_t code) {
  if (code >= 1 && code <= 5) return true;
  return code >= 6 && code < 6 + SOCK_COUNT && sock_rec(static_cast<uint8_t>(code - 6)).protocol == PROTO_TCP;
}

uint32_t datagram_max_payload(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (r.current_iface != NIC_ETHER) return p2_nic_max_tx_packet_size(r.current_iface);
  return ETHER_FRAME_MAX - (r.protocol == PROTO_RAW ? ETH_HDR : UDP_DATA_OFF);
}

bool tx_is_bare(uint8_t s) { return redir_takes_bare(sock_rec(s).buf.rx_redir); }

bool datagram_next_tx(uint8_t s, uint8_t* hdr, uint32_t max_len) {
  const uint32_t tx = sock_rec(s).buf.handle[SOCK_BUFF_TX];
  if (cbuff_len(tx) == 0) return false;
  std::memset(hdr, 0, DGRAM_HEADER);
  if (tx_is_bare(s)) {
    const uint32_t len = cbuff_len(tx);
    // With 3000 bytes waiting and max_len 1400 the datagram gets 1400; the rest stays for the next
    // ones.
    put_le16(hdr + DG_LEN, static_cast<uint16_t>(len < max_len ? len : max_len));
    return true;
  }
  if (cbuff_fetch(tx, hdr, DGRAM_HEADER) == DGRAM_HEADER) return true;
  cbuff_rt_commit(tx);  // a torn record: what is there is dropped
  return false;
}

bool datagram_copy_payload(uint8_t s, uint32_t offset, uint32_t len) {
  const uint32_t tx = sock_rec(s).buf.handle[SOCK_BUFF_TX];
  uint32_t copied = 0;
  for (int piece = 0; piece < 2 && copied < len; ++piece) {
    uint8_t* ptr = nullptr;
    const uint16_t got = cbuff_fetch_indir(tx, len - copied, &ptr);
    if (got == 0 || ptr == nullptr) break;
    nic_write(offset + copied, ptr, got);
    copied += got;
  }
  return copied == len;
}

const uint8_t* datagram_dst_mac(uint8_t s, const uint8_t* hdr) {
  const SockRecord& r = sock_rec(s);
  // The result may point into hdr or the socket record, so it must be used before either changes.
  if (hdr[DG_ADDR] == 1) return (hdr[DG_FLAGS] & DG_BCAST) ? BCAST_MAC : hdr + DG_MAC;
  return r.target_bcast ? BCAST_MAC : r.remote_mac;
}

uint16_t datagram_dst_port(uint8_t s, const uint8_t* hdr) {
  const SockRecord& r = sock_rec(s);
  // Unlike the MAC, the record's port also needs reconnect mode 2 or higher.
  return r.reconnect_mode >= 2 && hdr[DG_ADDR] == 1 ? get_le16(hdr + DG_PORT) : r.remote_port;
}

void datagram_sent(uint8_t s) {
  sock_rec(s).timeout_counter = 0;
  cbuff_rt_commit(sock_rec(s).buf.handle[SOCK_BUFF_TX]);
}
