// The TCP engine: reception, transmission, retransmission and the application's requests.
#include "net/tcp.h"

#include <algorithm>
#include <cstring>

#include "net/http.h"
#include "net/net_random.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_table.h"
#include "src/network.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_str.h"
#include "zelk/OS_API/src/os_api_wln.h"

namespace {

constexpr uint8_t F_FIN = 0x01, F_SYN = 0x02, F_RST = 0x04, F_PSH = 0x08, F_ACK = 0x10;
constexpr uint32_t TCP_HDR = 20;
constexpr uint32_t TCP_SYN_HDR = 24;  // with the MSS option
constexpr uint16_t PEER_MSS_NONE = 255;
constexpr uint8_t NO_WSCALE = 0xFF;
constexpr uint8_t WSCALE_MAX = 14;
constexpr uint16_t IP_DONT_FRAGMENT = 0x4000;
constexpr uint16_t RELAY_CONNECTION_TIMEOUT = 2;
constexpr uint8_t LOOPBACK[4] = {127, 0, 0, 1};
// fin_wanted: our FIN after the peer's, once the application is done with
// the connection (it has read what came and sent what it had), or closed it.
constexpr uint8_t FIN_AFTER_APP = 1;
constexpr uint8_t FIN_CLOSED = 2;

// Reported codes by engine state 0-9: reset received, retries exhausted.
constexpr uint8_t reset_code[10] = {8, 8, 3, 5, 6, 4, 6, 7, 7, 8};
constexpr uint8_t give_up_code[10] = {12, 12, 10, 12, 13, 11, 13, 14, 14, 12};

struct Segment {
  uint16_t src_port, dst_port;
  uint32_t seq, ack;
  uint8_t flags;
  uint16_t window;
  uint16_t mss;
  uint8_t wscale;  // window scale option, NO_WSCALE without one
  uint32_t len;   // payload length
  uint32_t kept;  // payload bytes read into str + 1
  const uint8_t* src_ip;
  const uint8_t* dst_ip;
  bool has(uint8_t f) const { return (flags & f) != 0; }
};

uint32_t rx_of(const SockRecord& r) { return r.buf.handle[SOCK_BUFF_RX]; }
// The stream that leaves: tx, or tx2 (replies and escaped data) with inband.
uint32_t send_buf(const SockRecord& r) { return r.buf.handle[r.inband ? SOCK_BUFF_TX2 : SOCK_BUFF_TX]; }
uint32_t in_flight(const SockRecord& r) { return cbuff_rt_len(send_buf(r)); }
uint32_t pending(const SockRecord& r) {
  const uint32_t b = send_buf(r);
  return cbuff_len(b) - cbuff_rt_len(b);
}
uint32_t rx_free(const SockRecord& r) {
  const uint32_t rx = rx_of(r);
  const uint32_t f = cbuff_free(rx), w = cbuff_wt_len(rx);
  return f > w ? f - w : 0;
}
uint16_t announced_window(const SockRecord& r) { return static_cast<uint16_t>(std::min<uint32_t>(rx_free(r), 0xFFFF)); }
// The window of a segment to the peer. The ACK of a segment that came out
// of order repeats the last one's window when it acknowledges the same
// bytes: only then does the peer count it as a duplicate and resend the
// missing segment at once (RFC 5681), not after its timeout. With the same
// receive next no byte has come into rx since, so the space is still there.
uint16_t window_for(SockRecord& r, bool duplicate) {
  if (duplicate && r.ack_sent == r.receive_next) return r.window_sent;
  r.ack_sent = r.receive_next;
  r.window_sent = announced_window(r);
  return r.window_sent;
}
// The free space is worth announcing again once it exceeds both the own MSS
// and half of the buffer.
bool window_large(const SockRecord& r) {
  const uint32_t f = rx_free(r);
  return f > r.own_mss && f > cbuff_cap(rx_of(r)) / 2;
}
uint32_t segment_size(const SockRecord& r) {
  return std::min<uint32_t>({r.send_window, r.peer_mss, p2_nic_max_tx_packet_size(r.current_iface)});
}
// Data the engine may take from tx: not while an HTTP socket receives its
// request (the reply header waits there for the page).
bool data_allowed(uint8_t s) { return http_output_passed(s); }

// The payload of the next data segment of `size` bytes at most, from `pend`
// pending bytes. Split packets: all of it in one segment, or nothing. And
// no segment smaller than `size` while bytes are in flight: the rest waits
// for their acknowledgement, which sends it (silly-window avoidance).
// Without that rule a sender that adds a little per pass, as the HTTP page
// output does, sends ever smaller segments, each acknowledged by a frame
// of its own, until a loaded server takes a frame for every byte. Nor while
// the HTTP server is still writing the reply: it tells when it pauses.
uint32_t sendable(uint8_t s, uint32_t size, uint32_t pend) {
  const SockRecord& r = sock_rec(s);
  if (r.split_packets && !r.inband && pend > size) return 0;
  const uint32_t n = std::min(size, pend);
  return n < size && (in_flight(r) != 0 || (r.http_mode && http_output_corked(s))) ? 0 : n;
}

void put_pseudo_sum(uint32_t& sum, const uint8_t* src, const uint8_t* dst, uint32_t tcp_len) {
  sum = inet_sum(src, 4, sum);
  sum = inet_sum(dst, 4, sum);
  sum += IP_PROTO_TCP + tcp_len;
}

// The TCP header at offset 34 of the transmit frame, its checksum over the
// pseudo-header, the header and the `data_len` payload bytes already written
// behind it.
void write_tcp_header(const uint8_t* src_ip, const uint8_t* dst_ip, uint16_t sport, uint16_t dport, uint32_t seq,
                      uint32_t ack, uint8_t flags, uint16_t window, uint16_t mss_option, uint32_t data_len) {
  uint8_t h[TCP_SYN_HDR] = {};
  const uint32_t hl = mss_option != 0 ? TCP_SYN_HDR : TCP_HDR;
  put_be16(h, sport);
  put_be16(h + 2, dport);
  put_be32(h + 4, seq);
  put_be32(h + 8, ack);
  h[12] = static_cast<uint8_t>((hl / 4) << 4);
  h[13] = flags;
  put_be16(h + 14, window);
  if (mss_option != 0) {
    h[20] = 2;
    h[21] = 4;
    put_be16(h + 22, mss_option);
  }
  uint32_t sum = 0;
  put_pseudo_sum(sum, src_ip, dst_ip, hl + data_len);
  sum = inet_sum(h, hl, sum);
  // Null only for a frame larger than the interface's, which is not sent.
  const uint8_t* data = nic_frame_data(L4_OFF + hl, data_len);
  if (data != nullptr) sum = inet_sum(data, data_len, sum);
  const uint16_t cs = static_cast<uint16_t>(~inet_fold(sum));
  put_be16(h + 16, cs == 0 ? 0xFFFF : cs);
  net.ecs = 0;
  nic_write(L4_OFF, h, hl);
}

// Continues the read transaction of `buf` by up to n bytes, copied into the
// transmit frame at `offset`; the count copied.
uint32_t copy_out(uint32_t buf, uint32_t offset, uint32_t n) {
  uint32_t done = 0;
  net.ecs = 0;
  while (done < n) {
    uint8_t* p = nullptr;
    const uint16_t k = cbuff_fetch_indir(buf, n - done, &p);
    if (k == 0) break;
    nic_write(offset + done, p, k);
    done += k;
  }
  return done;
}

uint16_t own_mss(const SockRecord& r) {
  const uint32_t cap = cbuff_cap(rx_of(r));
  return static_cast<uint16_t>(
      std::min<uint32_t>({cap >= 2 ? cap / 2 - 1 : 0, TCP_PAYLOAD_KEPT, p2_nic_max_rx_packet_size(r.current_iface)}));
}

// An initial sequence number no outsider can predict: a keyed hash of the
// connection's addresses and ports, plus a clock of 4 µs steps, so that a
// new connection of the same four numbers starts ahead of the last one.
uint32_t initial_seq(const uint8_t* local_ip, uint16_t local_port, const uint8_t* remote_ip, uint16_t remote_port) {
  uint8_t t[12];
  std::memcpy(t, local_ip, 4);
  std::memcpy(t + 4, remote_ip, 4);
  put_be16(t + 8, local_port);
  put_be16(t + 10, remote_port);
  constexpr uint32_t STEPS_PER_MS = 250;
  return static_cast<uint32_t>(net_keyed_hash(t, sizeof t)) + zelk_api_get_time() * STEPS_PER_MS;
}

void start_sequence(SockRecord& r, uint32_t isn) { r.send_next = r.send_unacked = r.send_max = isn; }

// Send next has moved on: the highest number sent moves with it.
void note_sent(SockRecord& r) {
  uint32_t d = 0;
  if (comp_long_buff_ptrs(r.send_next, r.send_max, &d) == 1) r.send_max = r.send_next;
}

// Sends one segment of socket s with up to `data` bytes of its send buffer,
// on the socket's interface; the payload bytes sent.
uint32_t emit(uint8_t s, uint8_t flags, uint32_t seq, uint32_t data, bool mss_option) {
  SockRecord& r = sock_rec(s);
  const uint8_t previous = select_nic(r.current_iface);
  const uint8_t* src = r.relay_seq != 0 ? LOOPBACK : net.nic_ip_ptr;
  const uint32_t hl = mss_option ? TCP_SYN_HDR : TCP_HDR;
  if (mss_option) r.own_mss = own_mss(r);
  data = copy_out(send_buf(r), L4_OFF + hl, data);
  if (data != 0) flags |= F_PSH;
  write_eth_header(r.remote_mac, ETH_TYPE_IP);
  write_ip_header(static_cast<uint16_t>(20 + hl + data), IP_PROTO_TCP, src, r.remote_ip, IP_DONT_FRAGMENT);
  write_tcp_header(src, r.remote_ip, r.local_port, r.remote_port, seq, r.receive_next, flags, window_for(r, false),
                   mss_option ? r.own_mss : 0, data);
  r.ack_pending = 0;
  nic_tx(ETH_HDR + 20 + hl + data);
  select_nic(previous);
  return data;
}

// The bytes in flight were sent to this connection's peer: they are
// dropped with it, so that the next connection on the socket does not
// start with the tail of the last one.
void drop_in_flight(SockRecord& r) { cbuff_rt_commit(send_buf(r)); }

// A relayed connection's end also ends the host's copy of it. The engine
// took over at the copy's first number after its SYN (relay sequence + 1):
// anything sent since has moved the relay past the copy.
void end_relayed(const SockRecord& r) {
  if (r.relay_seq != 0 && ip_is_loopback(r.remote_ip))
    zelk_api_network_relay_closed(r.remote_port, r.send_max != r.relay_seq + 1);
}

void close_with(uint8_t s, uint8_t code) {
  SockRecord& r = sock_rec(s);
  end_relayed(r);
  drop_in_flight(r);
  http_leave(s);
  r.zero_window = 0;
  r.retx_timer = 0;
  r.engine_state = SST_CLOSED;
  gen_sock_ev(s, code);
  http_tx_progress(s);
}

void forget_held(uint8_t s);

void reset_states(uint8_t s) {
  SockRecord& r = sock_rec(s);
  r.inband_state = 0;
  r.inband_overflow = 0;
  r.escape_pending = 0;
  r.fin_wanted = 0;
  r.request_halfsecs = 0;
  r.ack_sent = r.receive_next + 0x80000000u;  // no window of the last connection is repeated
  r.ack_pending = 0;
  r.relay_unpulled = 0;
  r.relay_pull_due = 0;
  http_sock(s).event_pending = 0;
  forget_held(s);
}

// --- Receiving

// The MSS and window scale options (the others are skipped).
void parse_options(const uint8_t* opt, uint32_t n, Segment& g) {
  g.mss = PEER_MSS_NONE;
  g.wscale = NO_WSCALE;
  for (uint32_t i = 0; i < n;) {
    const uint8_t kind = opt[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= n || opt[i + 1] < 2) break;
    if (kind == 2 && opt[i + 1] == 4 && i + 4 <= n) g.mss = get_be16(opt + i + 2);
    if (kind == 3 && opt[i + 1] == 3 && i + 3 <= n) g.wscale = std::min(opt[i + 2], WSCALE_MAX);
    i += opt[i + 1];
  }
}

uint32_t drop() {
  net.ecs = 0;
  return 0;
}

// Reads header, options and payload; false when the segment is to be dropped.
bool read_segment(uint32_t len, Segment& g) {
  uint8_t* h = net.phdr;
  g.src_ip = net.epacket + 12;
  g.dst_ip = net.epacket + 16;
  checksum_start();
  uint8_t ph[12];
  std::memcpy(ph, g.src_ip, 4);
  std::memcpy(ph + 4, g.dst_ip, 4);
  ph[8] = 0;
  ph[9] = IP_PROTO_TCP;
  put_be16(ph + 10, static_cast<uint16_t>(len));
  update_checksum(ph, sizeof ph);
  net.ecs = 1;
  if (len < TCP_HDR || nic_read(h, TCP_HDR, READ_COPY) != TCP_HDR) return drop(), false;
  const uint32_t hl = (h[12] >> 4) * 4u;
  if (hl < TCP_HDR || hl > len) return drop(), false;
  uint8_t opt[40];
  const uint32_t ol = hl - TCP_HDR;
  if (nic_read(opt, ol, READ_COPY) != ol) return drop(), false;
  g.src_port = get_be16(h);
  g.dst_port = get_be16(h + 2);
  g.seq = get_be32(h + 4);
  g.ack = get_be32(h + 8);
  g.flags = h[13];
  g.window = get_be16(h + 14);
  parse_options(opt, ol, g);
  g.len = len - hl;
  g.kept = std::min(g.len, TCP_PAYLOAD_KEPT);
  if (nic_read(str + 1, g.kept, READ_COPY) != g.kept) return drop(), false;
  if (g.len > g.kept && nic_read(nullptr, g.len - g.kept, READ_SKIP) != g.len - g.kept) return drop(), false;
  net.ecs = 0;
  return checksum_folded() == 0xFFFF;
}

// A reply segment for no socket, built at offset 34 for proc_ip to finish.
uint32_t reply_reset(const Segment& g, uint32_t seq, uint32_t ack, uint8_t flags) {
  uint8_t dst[4], src[4];
  std::memcpy(src, g.dst_ip, 4);
  std::memcpy(dst, g.src_ip, 4);
  write_tcp_header(src, dst, g.dst_port, g.src_port, seq, ack, flags, 0, 0, 0);
  return TCP_HDR;
}

// A new connection on socket s: an ordinary incoming one, or one that an
// HTTP port relay opened, which the HTTP server serves. It starts with
// empty buffers and fresh HTTP fields on every port: nothing of the last
// peer (a request's rest, an unsent reply, its variables) reaches this one.
void accept_on(uint8_t s, const RxPacket& p) {
  SockRecord& r = sock_rec(s);
  r.current_iface = p.iface;
  r.http_mode = check_port_match(p.dst_port, s, 0) == 0 ? 0 : 1;
  http_reset(s);
  sock_table.extra[s].http_counter = 0;
  // A redirected rx is another object's tx: not this connection's to clear.
  if (r.buf.rx_redir == 0) cbuff_clear(r.buf.handle[SOCK_BUFF_RX]);
  for (SockBuffKind k : {SOCK_BUFF_TX, SOCK_BUFF_CMD, SOCK_BUFF_RPL, SOCK_BUFF_VAR, SOCK_BUFF_TX2})
    cbuff_clear(r.buf.handle[k]);
}

void passive_open(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  std::memcpy(r.remote_mac, net.eheader + 6, 6);
  std::memcpy(r.remote_ip, g.src_ip, 4);
  r.remote_port = g.src_port;
  r.local_port = g.dst_port;
  r.engine_state = SST_SYN_RECEIVED;
  gen_sock_ev(s, SCODE_SYN_RECEIVED);
  restart_retx(s);
  ev_fifo_in(os_ev(OS_EV_SOCK_SEND, s));
  r.timeout_counter = 0;
  r.send_window = g.window;
  r.zero_window = g.window == 0 ? 1 : 0;
  start_sequence(r, initial_seq(g.dst_ip, g.dst_port, g.src_ip, g.src_port));
  r.peer_mss = g.mss;
  r.peer_wscale = 0;  // we offer no window scale
  r.receive_next = g.seq + 1;
  reset_states(s);
}

// --- Connections waiting for a socket

// A connection that came while every socket that would take it was busy:
// a SYN on an own port (the peer gets no RST and waits), or a relayed
// connection that the host's listener completed (its bytes wait in the
// host's copy). The next socket that frees takes the oldest.
struct WaitingConnection {
  uint8_t used;
  uint8_t relayed;
  uint8_t stage;  // relayed: RELAY_SYN, RELAY_SYN_ACK, RELAY_ESTABLISHED
  uint8_t iface;
  uint8_t mac[6];
  uint8_t ip[4];
  uint8_t own_ip[4];
  uint16_t src_port, dst_port;  // relayed: the relay's port, the listener's
  uint32_t seq;                 // the peer's initial number (relayed: the relay's)
  uint32_t host_seq;            // relayed: the listener's initial number
  uint16_t window, mss;
  uint8_t wscale, host_wscale;
  uint32_t since_ms;  // first seen: the order of taking and the end of the wait
};
constexpr uint32_t WAITING_MAX = 64;
constexpr uint8_t RELAY_SYN = 1, RELAY_SYN_ACK = 2, RELAY_ESTABLISHED = 3;
// A waiting SYN is refused (RST) this long after it came (its peer's
// repeats meanwhile keep its place); a relayed connection waits as long as
// a client would, then the host's copy of it is closed.
constexpr uint32_t SYN_WAIT_MS = 3000;
constexpr uint32_t RELAY_WAIT_MS = 30000;
// A half-open connection this old (10 ms ticks) gives way to a new SYN that
// finds no free socket: a real peer answers a SYN-ACK at once.
constexpr uint32_t HALF_OPEN_GRACE_TICKS = 50;

struct Waiting {
  WaitingConnection c[WAITING_MAX];
};
Waiting waiting;

WaitingConnection* waiting_find(bool relayed, const uint8_t* ip, uint16_t src_port, uint16_t dst_port) {
  for (WaitingConnection& w : waiting.c)
    if (w.used && w.relayed == relayed && w.src_port == src_port && w.dst_port == dst_port &&
        std::memcmp(w.ip, ip, 4) == 0)
      return &w;
  return nullptr;
}

void give_up_waiting(const WaitingConnection& w);

// A new entry; with the table full the oldest is refused and goes.
WaitingConnection& waiting_add() {
  WaitingConnection* slot = &waiting.c[0];
  const uint32_t now = zelk_api_get_time();
  for (WaitingConnection& w : waiting.c) {
    if (!w.used) {
      slot = &w;
      break;
    }
    if (now - w.since_ms > now - slot->since_ms) slot = &w;
  }
  if (slot->used) give_up_waiting(*slot);
  *slot = WaitingConnection{};
  slot->used = 1;
  slot->since_ms = now;
  return *slot;
}

void wait_for_socket(const Segment& g, const RxPacket& p, bool relayed) {
  WaitingConnection* w = waiting_find(relayed, g.src_ip, g.src_port, g.dst_port);
  if (w == nullptr) {
    w = &waiting_add();
    w->relayed = relayed;
    w->stage = RELAY_SYN;
    w->iface = p.iface;
    std::memcpy(w->mac, net.eheader + 6, 6);
    std::memcpy(w->ip, g.src_ip, 4);
    std::memcpy(w->own_ip, g.dst_ip, 4);
    w->src_port = g.src_port;
    w->dst_port = g.dst_port;
  }
  w->seq = g.seq;
  w->window = g.window;
  w->mss = g.mss;
  w->wscale = g.wscale;
}

// The listener's SYN-ACK and the relay's ACK of a waiting relayed
// connection; true when the segment was one of them.
bool relay_handshake_waiting(const Segment& g) {
  const uint8_t ctl = g.flags & (F_SYN | F_ACK | F_FIN | F_RST);
  if (ctl == (F_SYN | F_ACK)) {
    WaitingConnection* w = waiting_find(true, g.dst_ip, g.dst_port, g.src_port);
    if (w == nullptr || w->stage != RELAY_SYN || g.ack != w->seq + 1) return false;
    w->stage = RELAY_SYN_ACK;
    w->host_seq = g.seq;
    w->host_wscale = g.wscale;
    return true;
  }
  WaitingConnection* w = waiting_find(true, g.src_ip, g.src_port, g.dst_port);
  if (w == nullptr || !g.has(F_ACK) || g.ack != w->host_seq + 1) return false;
  if (w->stage == RELAY_SYN_ACK) w->stage = RELAY_ESTABLISHED;
  w->window = g.window;
  return true;
}

// A waiting relayed connection that its client ended before it sent anything
// (wrk opens one after each reply that ends at the close, and closes it at
// once) leaves the queue: closed, the host's copy ends it with a FIN, and no
// socket is taken up by a connection without a request. True when the
// segment was that FIN.
bool relay_ended_waiting(const Segment& g) {
  WaitingConnection* w = waiting_find(true, g.src_ip, g.src_port, g.dst_port);
  if (w == nullptr || w->stage != RELAY_ESTABLISHED || g.len != 0 || g.seq != w->seq + 1) return false;
  w->used = 0;
  give_up_waiting(*w);
  return true;
}

uint16_t scaled_window(const SockRecord& r, uint32_t window) {
  return static_cast<uint16_t>(std::min<uint32_t>(window << r.peer_wscale, 0xFFFF));
}

// The three segments of a relay's handshake with the host's listener: the
// socket that takes the connection watches them and then serves it in the
// listener's place. True when the segment was one of them.
bool relay_takeover(const Segment& g, const RxPacket& p) {
  const uint8_t ctl = g.flags & (F_SYN | F_ACK | F_FIN | F_RST);
  if (ctl == F_SYN) {
    if (!sock_table.sock_inconenabledmaster || zelk_api_network_check_port_match(g.dst_port) != 0) return false;
    const uint8_t f = find_free_sock(p);
    if (f == 255) {
      wait_for_socket(g, p, true);
      return true;
    }
    if (f == 0 || sock_rec(f - 1).http_ports.len == 0) return false;
    const uint8_t s = f - 1;
    SockRecord& r = sock_rec(s);
    accept_on(s, p);
    std::memcpy(r.remote_mac, net.eheader + 6, 6);
    std::memcpy(r.remote_ip, g.src_ip, 4);
    r.local_port = g.src_port;
    r.remote_port = g.dst_port;
    r.engine_state = SST_SYN_SENT;
    gen_sock_ev(s, SCODE_SYN_SENT);
    restart_retx(s);
    r.connection_timeout = RELAY_CONNECTION_TIMEOUT;
    r.timeout_counter = 0;
    // The relay's own options: its MSS (the loopback's) and window scale.
    r.peer_mss = g.mss;
    r.peer_wscale = g.wscale;
    r.relay_seq = g.seq;
    reset_states(s);
    return true;
  }
  if (ctl == (F_FIN | F_ACK)) return find_active_sock(p) == 0 && relay_ended_waiting(g);
  if (ctl != (F_SYN | F_ACK) && ctl != F_ACK) return false;
  const uint8_t n = find_active_sock(p);
  if (n == 0) return relay_handshake_waiting(g);
  const uint8_t s = n - 1;
  SockRecord& r = sock_rec(s);
  if (r.http_ports.len == 0 || r.relay_seq == 0 || r.engine_state != SST_SYN_SENT || g.ack != r.relay_seq + 1)
    return false;
  r.timeout_counter = 0;
  if (ctl == (F_SYN | F_ACK)) {
    r.local_port = g.src_port;
    r.remote_port = g.dst_port;
    r.relay_seq = g.seq;
    // Windows are scaled only when both ends offered it.
    r.peer_wscale = g.wscale != NO_WSCALE && r.peer_wscale != NO_WSCALE ? r.peer_wscale : 0;
    return true;
  }
  r.engine_state = SST_CONNECTED;
  gen_sock_ev(s, SCODE_CONNECTED);
  r.retx_timer = 0;
  r.local_port = g.dst_port;
  r.remote_port = g.src_port;
  r.receive_next = g.seq;
  r.send_next = r.send_max = g.ack;
  r.send_unacked = g.ack - 1;
  r.send_window = scaled_window(r, g.window);
  return true;
}

// How long socket s has been half-open, in 10 ms ticks (its SYN-ACK timer
// runs from the SYN on).
uint32_t half_open_age(const SockRecord& r) {
  return r.retry_count * static_cast<uint32_t>(RETX_TICKS) + (RETX_TICKS - std::min(r.retx_timer, RETX_TICKS));
}

// For a SYN that finds no free socket: the socket of the oldest half-open
// connection that is past its grace time and would take the SYN, or 255.
uint8_t stale_half_open(const RxPacket& p) {
  uint8_t oldest = 255;
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    const SockRecord& r = sock_rec(s);
    bool relay = false;
    if (r.engine_state != SST_SYN_RECEIVED || !sock_would_accept(s, p, &relay) || relay) continue;
    if (half_open_age(r) < HALF_OPEN_GRACE_TICKS) continue;
    if (oldest == 255 || half_open_age(r) > half_open_age(sock_rec(oldest))) oldest = s;
  }
  return oldest;
}

// True when some socket would take the packet once it is free.
bool port_served(const RxPacket& p) {
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    bool relay = false;
    if (sock_would_accept(s, p, &relay)) return true;
  }
  return false;
}

// A SYN for socket s (free, or half-open for too long: that connection
// gives way, which a flood of forged SYNs cannot hold).
void open_for_syn(uint8_t s, const Segment& g, const RxPacket& p) {
  accept_on(s, p);
  passive_open(s, g);
}

uint32_t no_socket(const Segment& g, const RxPacket& p) {
  if (g.has(F_RST)) return 0;
  if (g.has(F_SYN) && !g.has(F_ACK) && sock_table.sock_inconenabledmaster) {
    const uint8_t f = find_free_sock(p);
    if (f == 255) return 0;
    if (f != 0) {
      open_for_syn(f - 1, g, p);
      return 0;
    }
    if (const uint8_t h = stale_half_open(p); h != 255) {
      open_for_syn(h, g, p);
      return 0;
    }
    // All busy: the SYN waits for a socket, the peer for the SYN-ACK.
    if (port_served(p)) {
      wait_for_socket(g, p, false);
      return 0;
    }
  }
  // The host's own loopback connections are none of the engine's business.
  if (ip_is_loopback(g.src_ip)) return 0;
  if (g.has(F_SYN)) return reply_reset(g, 0, g.seq + 1, F_RST | F_ACK);
  return reply_reset(g, g.ack, 0, F_RST);
}

// Inband commands: escape sequences go to cmd, the rest is data. Returns the
// bytes parsed; the data kept is in `out` (*kept bytes), never more than fits.
uint32_t parse_inband(SockRecord& r, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room, uint32_t* kept) {
  const uint32_t cmd = r.buf.handle[SOCK_BUFF_CMD];
  uint32_t k = 0, i = 0;
  for (; i < n; ++i) {
    const uint8_t b = in[i];
    if (r.inband_state == 2) {
      if (cbuff_store(cmd, &b, 1) != 1) r.inband_overflow = 1;
      if (b == r.end_char) {
        r.inband_state = 0;
        if (r.inband_overflow)
          cbuff_wt_abort(cmd);
        else
          cbuff_wt_commit(cmd);
      }
      continue;
    }
    const bool escape = b == r.escape_char;
    if (r.inband_state == 1 && !escape) {
      r.inband_state = 2;
      r.inband_overflow = 0;
      continue;
    }
    if (r.inband_state == 0 && escape) {
      r.inband_state = 1;
      continue;
    }
    if (k == room) break;  // a data byte that does not fit
    r.inband_state = 0;
    out[k++] = b;
  }
  *kept = k;
  return i;
}

bool relayed(const SockRecord& r) { return r.relay_seq != 0 && ip_is_loopback(r.remote_ip); }

// A relayed connection's bytes, from the host's copy of it, as many as fit
// (sink data: all, dropped); true when there were any. `ended`: the copy has
// had the relay's FIN and every byte before it.
bool relay_pull(uint8_t s, bool& ended) {
  SockRecord& r = sock_rec(s);
  const uint32_t rx = rx_of(r);
  const bool sink = sock_table.extra[s].sink_data != 0;
  uint8_t chunk[512];
  bool any = false;
  for (uint32_t room; (room = sink ? sizeof chunk : std::min<uint32_t>(rx_free(r), sizeof chunk)) > 0;) {
    const uint32_t n = zelk_api_network_relay_read(r.remote_port, chunk, room, &ended);
    if (n == 0) {
      r.relay_pull_due = 0;
      break;
    }
    if (!sink) cbuff_store(rx, chunk, n);
    r.relay_unpulled -= std::min(n, r.relay_unpulled);
    any = true;
  }
  cbuff_wt_commit(rx);
  return any;
}

// --- Segments that came ahead of receive next
//
// A link may reorder segments (a veth pair whose sender's segments leave
// from several processors does, every few hundred); without a place for
// them every segment behind a late one is dropped and the peer, its window
// spent, resends them after its timeout. A few are held here until the
// gap before them is filled.
struct HeldSegment {
  uint8_t used;
  uint8_t sock;
  uint16_t len;
  uint32_t seq;
  uint8_t data[TCP_PAYLOAD_KEPT];
};
constexpr unsigned HELD_MAX = 16;
HeldSegment held[HELD_MAX];

void forget_held(uint8_t s) {
  for (HeldSegment& h : held)
    if (h.sock == s) h.used = 0;
}

// Holds the segment `ahead` bytes past receive next (it fits the window
// announced) in a free place or, with none, in place of one of the
// socket's held further ahead.
void hold_ahead(uint8_t s, const Segment& g, uint32_t ahead) {
  const SockRecord& r = sock_rec(s);
  if (g.kept != g.len || ahead + g.len > rx_free(r)) return;
  HeldSegment* slot = nullptr;
  for (HeldSegment& h : held) {
    if (h.used && h.sock == s && h.seq == g.seq) return;
    if (!h.used && slot == nullptr) slot = &h;
  }
  if (slot == nullptr) {
    uint32_t furthest = ahead;
    for (HeldSegment& h : held)
      if (h.sock == s && h.seq - r.receive_next > furthest) furthest = h.seq - r.receive_next, slot = &h;
  }
  if (slot == nullptr) return;
  slot->used = 1;
  slot->sock = s;
  slot->seq = g.seq;
  slot->len = static_cast<uint16_t>(g.len);
  std::memcpy(slot->data, str + 1, g.len);
}

// Bytes for the plain stream of rx (or the sink); the count taken.
uint32_t deliver(uint8_t s, const uint8_t* data, uint32_t n) {
  SockRecord& r = sock_rec(s);
  const uint32_t k = sock_table.extra[s].sink_data != 0 ? n : cbuff_store(rx_of(r), data, n);
  r.receive_next += k;
  return k;
}

// After receive next moved on: the held segments it reaches follow.
void deliver_held(uint8_t s) {
  SockRecord& r = sock_rec(s);
  for (bool more = true; more;) {
    more = false;
    for (HeldSegment& h : held) {
      if (!h.used || h.sock != s) continue;
      const uint32_t d = r.receive_next - h.seq;  // bytes of it already in
      if (d > 0x10000 && h.seq - r.receive_next < 0x10000) continue;  // still ahead
      h.used = 0;
      if (d < h.len && deliver(s, h.data + d, h.len - d) == h.len - d) more = true;
    }
  }
}

// The segment's new bytes into the socket; true when there were any. The
// host's copy of a relayed connection acknowledges every byte the relay
// sends, so that none is sent again: its bytes come from that copy, and the
// segment only moves receive next on.
bool take_data(uint8_t s, const Segment& g, bool& out_of_order) {
  SockRecord& r = sock_rec(s);
  uint32_t d = 0;
  if (relayed(r)) {
    if (comp_long_buff_ptrs(g.seq + g.len, r.receive_next, &d) == 1) {
      r.receive_next = g.seq + g.len;
      r.relay_unpulled += d;
    }
    bool ended = false;  // the FIN's own segment says so
    return relay_pull(s, ended);
  }
  const uint8_t c = comp_long_buff_ptrs(r.receive_next, g.seq, &d);
  const bool plain = !r.inband && !r.split_packets;
  if (c == 2 || c == 3) {
    out_of_order = g.len != 0;
    if (c == 2 && plain) hold_ahead(s, g, d);
    return false;
  }
  // Nothing new: a repeat whose ACK was lost, or a window probe one byte
  // back; both wait for an ACK, else the peer repeats them for ever.
  if (d >= g.kept) {
    out_of_order = g.len != 0 || c == 1;
    return false;
  }
  const uint8_t* data = str + 1 + d;
  const uint32_t n = g.kept - d;
  const uint32_t rx = rx_of(r);
  const bool sink = sock_table.extra[s].sink_data != 0;
  if (r.inband) {
    uint8_t kept_bytes[TCP_PAYLOAD_KEPT];
    uint32_t kept = 0;
    const uint32_t parsed = parse_inband(r, data, n, kept_bytes, sink ? n : rx_free(r), &kept);
    if (!sink) cbuff_store(rx, kept_bytes, kept);
    r.receive_next += parsed;
  } else if (plain) {
    if (deliver(s, data, n) == n) deliver_held(s);
  } else if (sink) {
    r.receive_next += n;
  } else {
    const uint16_t k = cbuff_store(rx, data, n);
    r.receive_next += k;
    if (k != 0) {
      const uint8_t record[] = {ev2_record_byte(EV_SOCK_TCP_LEN), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
      ev2_fifo_in(record);
    }
  }
  cbuff_wt_commit(rx);
  return true;
}

uint32_t abort_connection(uint8_t s, const Segment& g) {
  close_with(s, SCODE_PROTOCOL_ERROR);
  return reply_reset(g, g.ack, 0, F_RST);
}

// An ACK of bytes never sent, or far behind those acknowledged, may be a
// blind attacker's guess: the segment is dropped and answered with an ACK
// (RFC 793, RFC 5961 section 5).
bool ack_acceptable(const SockRecord& r, uint32_t ack) {
  uint32_t d = 0;
  const uint8_t c = comp_long_buff_ptrs(ack, r.send_max, &d);
  if (c == 1 || c == 3) return false;
  return comp_long_buff_ptrs(r.send_unacked, ack, &d) != 3;
}

// An ACK of what the socket has, without data: the answer to a segment
// that is not taken (the challenge ACK of RFC 5961).
uint32_t ack_now(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  uint8_t src[4], dst[4];
  std::memcpy(src, g.dst_ip, 4);
  std::memcpy(dst, g.src_ip, 4);
  write_tcp_header(src, dst, r.local_port, r.remote_port, r.send_next, r.receive_next, F_ACK, window_for(r, false), 0, 0);
  return TCP_HDR;
}

// The peer's acknowledgement and window; false when it is unacceptable.
bool take_ack_fields(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  uint32_t d = 0;
  switch (comp_long_buff_ptrs(r.send_unacked, g.ack, &d)) {
    case 2:
      restart_retx(s);
      r.send_unacked = g.ack;
      break;
    case 3:
      return false;
    default:
      break;
  }
  if (!data_allowed(s)) {
    r.send_window = g.window;
    return true;
  }
  const uint32_t buf = send_buf(r);
  const uint32_t flight = in_flight(r);
  switch (comp_long_buff_ptrs(r.send_next, r.send_unacked, &d)) {
    case 1:
      if (d > flight) return false;
      cbuff_rt_commit_part(buf, flight - d);
      r.send_window = static_cast<uint16_t>(g.window > d ? g.window - d : 0);
      break;
    case 2: {
      // Acknowledged bytes that a retransmission had taken back.
      if (d > pending(r)) return false;
      cbuff_rt_commit(buf);
      uint8_t* p = nullptr;
      for (uint32_t left = d; left > 0;) {
        const uint16_t k = cbuff_fetch_indir(buf, left, &p);
        if (k == 0) break;
        left -= k;
      }
      cbuff_rt_commit(buf);
      r.send_next += d;
      r.send_window = g.window;
      break;
    }
    case 3:
      return false;
    default:
      cbuff_rt_commit(buf);
      r.retx_timer = 0;
      r.send_window = g.window;
      break;
  }
  return true;
}

// As take_ack_fields; a page output waiting for room in tx learns of the
// bytes acknowledged.
bool take_ack(uint8_t s, const Segment& g) {
  const uint32_t before = in_flight(sock_rec(s));
  const bool ok = take_ack_fields(s, g);
  if (in_flight(sock_rec(s)) < before) http_tx_progress(s);
  return ok;
}

// How the ACK due for a segment goes: at once; at once as a duplicate (the
// segment came out of order); or from the service pass after the frames
// waiting now (data in order: one ACK for all of them, which spares the
// link and the peer an ACK per segment).
enum class Ack { now, duplicate, after_frames };

// Step after the segment was taken in: data to send, or an ACK when one is
// due. The reply's length (header and data), 0 none.
uint32_t reply(uint8_t s, const Segment& g, bool ack_due, uint32_t advance, Ack how = Ack::now) {
  SockRecord& r = sock_rec(s);
  uint32_t size = 0;
  if (r.send_window != 0) {
    size = segment_size(r);
    r.zero_window = 0;
  } else {
    if (!r.zero_window) r.retry_count = 0;
    r.zero_window = 1;
    r.retx_timer = RETX_TICKS;
  }
  const uint32_t data_max = sock_can_send(r) && data_allowed(s) ? sendable(s, size, pending(r)) : 0;
  r.receive_next += advance;
  const bool small = !window_large(r);
  if (data_max == 0 && !ack_due && !r.window_update_pending) return 0;
  r.window_update_pending = small ? 1 : 0;
  if (data_max == 0 && how == Ack::after_frames) {
    r.ack_pending = 1;
    return 0;
  }
  uint8_t src[4], dst[4];
  std::memcpy(src, g.dst_ip, 4);
  std::memcpy(dst, g.src_ip, 4);
  const uint32_t data = copy_out(send_buf(r), L4_OFF + TCP_HDR, data_max);
  write_tcp_header(src, dst, r.local_port, r.remote_port, r.send_next, r.receive_next,
                   static_cast<uint8_t>(F_ACK | (data != 0 ? F_PSH : 0)), window_for(r, how == Ack::duplicate && data == 0), 0, data);
  r.ack_pending = 0;
  if (data != 0) {
    r.send_next += data;
    note_sent(r);
    r.send_window = static_cast<uint16_t>(r.send_window - data);
    if (r.retx_timer == 0) restart_retx(s);
  }
  return TCP_HDR + data;
}

void established_active(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  r.engine_state = SST_CONNECTED;
  gen_sock_ev(s, SCODE_CONNECTED);
  r.retx_timer = 0;
  r.send_window = g.window;
  r.zero_window = g.window == 0 ? 1 : 0;
  r.peer_mss = g.mss;
  r.peer_wscale = 0;
  reset_states(s);
  r.receive_next = g.seq;
  if (g.has(F_ACK) && g.ack == r.send_next) r.send_unacked = g.ack;
}

// The peer's FIN ends its direction only: what the application still
// sends goes before ours. An HTTP reply ends with the server's close.
void enter_peer_closed(uint8_t s) {
  SockRecord& r = sock_rec(s);
  r.engine_state = SST_PEER_CLOSED;
  gen_sock_ev(s, SCODE_PEER_CLOSED);
  if (!r.http_mode) {
    r.fin_wanted = FIN_AFTER_APP;
    restart_retx(s);  // bounds the wait for the application
  }
  ev_fifo_in(os_ev(OS_EV_SOCK_SEND, s));
}

// A FIN of the peer, taken when it comes in order (all data before it is
// in). Returns the reply.
uint32_t peer_fin(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  const uint8_t state = r.engine_state;
  bool out_of_order = false;
  if (state == SST_CONNECTED) take_data(s, g, out_of_order);
  if (sock_can_send(r) && !take_ack(s, g)) return abort_connection(s, g);
  const uint32_t end = g.seq + g.len;
  const bool in_order = state == SST_CONNECTED ? r.receive_next == end : r.receive_next == g.seq;
  if (!in_order) return reply(s, g, true, 0);
  if (state != SST_CONNECTED) r.receive_next = end;
  if (state == SST_CLOSING || (state == SST_FIN_SENT && g.has(F_ACK) && g.ack == r.send_next)) {
    const uint32_t len = reply(s, g, true, 1);
    close_with(s, SCODE_WE_CLOSED_DONE);
    return len;
  }
  if (state == SST_PEER_CLOSED || state == SST_LAST_ACK) return reply(s, g, true, 0);  // a repeated FIN
  enter_peer_closed(s);
  return reply(s, g, true, 1);
}

// A RST resets only when it is exactly in sequence; one elsewhere in the
// window gets a challenge ACK, which a real peer answers with an exact
// RST (RFC 5961 section 3). In SYN-SENT it must acknowledge our SYN.
uint32_t on_reset(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  const uint8_t code = reset_code[std::min<uint8_t>(r.engine_state, 9)];
  if (r.engine_state == SST_SYN_SENT) {
    if (g.has(F_ACK) && g.ack == r.send_next) close_with(s, code);
    return 0;
  }
  uint32_t d = 0;
  const uint8_t c = comp_long_buff_ptrs(g.seq, r.receive_next, &d);
  if (c == 0) {
    close_with(s, code);
    return 0;
  }
  if (c == 1 && d < std::max<uint32_t>(announced_window(r), 1)) return ack_now(s, g);
  return 0;
}

// The third segment of a passive open: it must acknowledge our SYN, else it
// is answered with a RST of its own number and the socket waits on.
uint32_t handshake_ack(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  if (g.ack != r.send_next) return reply_reset(g, g.ack, 0, F_RST);
  r.send_unacked = g.ack;
  r.engine_state = SST_CONNECTED;
  gen_sock_ev(s, SCODE_INCOMING);
  return 0;
}

// The socket whose connection has this segment's addresses and ports, past
// the SYN it sent; 0 none, else its number + 1.
uint8_t find_connection(const Segment& g, uint8_t iface) {
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    const SockRecord& r = sock_rec(s);
    if (r.protocol != PROTO_TCP || r.engine_state < SST_SYN_RECEIVED || r.engine_state > SST_CLOSING ||
        r.engine_state == SST_SYN_SENT)
      continue;
    if (r.local_port == g.dst_port && r.remote_port == g.src_port && r.current_iface == iface &&
        std::memcmp(r.remote_ip, g.src_ip, 4) == 0)
      return static_cast<uint8_t>(s + 1);
  }
  return 0;
}

// A SYN on a connection that has one: a repeat of the peer's SYN gets the
// SYN-ACK again; any other gets a challenge ACK (RFC 5961 section 4),
// which a peer that really starts anew answers with an exact RST.
uint32_t syn_on_connection(uint8_t s, const Segment& g) {
  const SockRecord& r = sock_rec(s);
  if (r.engine_state == SST_SYN_RECEIVED && !g.has(F_ACK) && g.seq + 1 == r.receive_next) {
    ev_fifo_in(os_ev(OS_EV_SOCK_SEND, s));
    return 0;
  }
  return ack_now(s, g);
}

uint32_t segment_for(uint8_t s, const Segment& g) {
  SockRecord& r = sock_rec(s);
  if (g.has(F_RST)) return on_reset(s, g);
  if (g.has(F_SYN)) {
    r.timeout_counter = 0;
    // A SYN from a new peer that the socket's reconnect rules admit.
    if (r.engine_state != SST_SYN_SENT) {
      passive_open(s, g);
      return 0;
    }
    established_active(s, g);
    if (g.has(F_ACK)) return reply(s, g, true, 1);
    r.receive_next += 1;
    return 0;
  }
  if (r.engine_state == SST_SYN_SENT) {
    close_with(s, SCODE_SYN_SENT_GOT_OTHER);
    return reply_reset(g, g.ack, 0, F_RST);
  }
  // Past the handshake every segment carries an acceptable ACK.
  if (!g.has(F_ACK)) return 0;
  if (r.engine_state == SST_SYN_RECEIVED) {
    if (const uint32_t len = handshake_ack(s, g); len != 0 || r.engine_state != SST_CONNECTED) return len;
  } else if (!ack_acceptable(r, g.ack)) {
    return ack_now(s, g);
  }
  r.timeout_counter = 0;
  if (g.has(F_FIN)) return peer_fin(s, g);
  switch (r.engine_state) {
    case SST_CONNECTED:
      break;
    case SST_PEER_CLOSED:
      // Our data still flows; the peer sends nothing new after its FIN.
      if (!take_ack(s, g)) return abort_connection(s, g);
      return reply(s, g, g.len != 0, 0);
    case SST_LAST_ACK:
      if (g.ack == r.send_next) close_with(s, SCODE_PEER_CLOSED_DONE);
      return 0;
    case SST_FIN_SENT:
      r.engine_state = SST_CLOSING;
      restart_retx(s);
      return 0;
    default:
      return 0;
  }
  bool out_of_order = false;
  const bool arrived = take_data(s, g, out_of_order);
  if (!take_ack(s, g)) return abort_connection(s, g);
  // The host's copy of a relayed connection acknowledges for the engine.
  return reply(s, g, (arrived || out_of_order) && !relayed(r), 0,
               arrived ? Ack::after_frames : out_of_order ? Ack::duplicate : Ack::now);
}

// --- Sending

// After the peer's FIN: everything sent is acknowledged and, unless the
// application closed, it has read what came (its data-arrival event is not
// outstanding), so that what it answers is in the stream already. An HTTP
// reply ends only with the server's close (HTTP mode may have been set
// after the FIN came); a request the parser has taken whole without
// completing it never will be: there is nothing to answer.
bool fin_due(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (pending(r) != 0 || in_flight(r) != 0) return false;
  if (r.fin_wanted == FIN_CLOSED) return true;
  const bool all_read = cbuff_len(rx_of(r)) == 0 && ev_state.en_ev2_sock_data[s].load() != EV_DISABLED;
  if (r.http_mode) return all_read && !http_output_passed(s);
  return r.fin_wanted != 0 && all_read;
}

// The FIN after the peer's, at once: the application had its time.
void send_late_fin(uint8_t s) {
  SockRecord& r = sock_rec(s);
  r.fin_wanted = FIN_CLOSED;
  if (in_flight(r) == 0 && pending(r) == 0) send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0);
}

// Moves rpl and tx into tx2 for a socket with inband commands, doubling the
// escape character in the application's data.
void fill_tx2(SockRecord& r) {
  const uint32_t tx2 = r.buf.handle[SOCK_BUFF_TX2];
  const uint32_t rpl = r.buf.handle[SOCK_BUFF_RPL];
  const uint32_t tx = r.buf.handle[SOCK_BUFF_TX];
  auto room = [&] {
    const uint32_t f = cbuff_free(tx2), w = cbuff_wt_len(tx2);
    return f > w ? f - w : 0;
  };
  const uint8_t esc = r.escape_char;
  if (r.escape_pending && cbuff_store(tx2, &esc, 1) == 1) r.escape_pending = 0;
  if (!r.escape_pending) {
    uint8_t chunk[256];
    for (uint32_t n; (n = std::min<uint32_t>({room(), cbuff_len(rpl) - cbuff_rt_len(rpl), sizeof chunk})) > 0;) {
      cbuff_store(tx2, chunk, cbuff_fetch(rpl, chunk, n));
    }
    uint8_t b = 0;
    while (room() > 0 && cbuff_fetch(tx, &b, 1) == 1) {
      cbuff_store(tx2, &b, 1);
      if (b != esc) continue;
      if (cbuff_store(tx2, &b, 1) != 1) {
        r.escape_pending = 1;
        break;
      }
    }
  }
  cbuff_rt_commit(rpl);
  cbuff_rt_commit(tx);
  cbuff_wt_commit(tx2);
}

}  // namespace

uint8_t comp_long_buff_ptrs(uint32_t a, uint32_t b, uint32_t* diff) {
  const uint32_t ahead = a - b, behind = b - a;
  *diff = 0;
  if (a == b) return 0;
  if (ahead <= 0x10000) {
    *diff = ahead;
    return 1;
  }
  if (behind <= 0x10000) {
    *diff = behind;
    return 2;
  }
  return 3;
}

uint32_t proc_tcp(uint32_t len) {
  Segment g{};
  if (!read_segment(len, g)) return 0;
  const RxPacket p{PROTO_TCP, g.dst_port, g.src_port, g.src_ip, net.eheader + 6, net.nic_curr_iface, g.has(F_SYN)};
  if (g.has(F_SYN) && !g.has(F_RST)) {
    if (const uint8_t c = find_connection(g, p.iface); c != 0) return syn_on_connection(static_cast<uint8_t>(c - 1), g);
  }
  if (relay_takeover(g, p)) return 0;
  const uint8_t n = find_active_sock(p);
  if (n == 0) return no_socket(g, p);
  if (!g.has(F_SYN)) g.window = scaled_window(sock_rec(n - 1), g.window);
  return segment_for(static_cast<uint8_t>(n - 1), g);
}

void send_tcp(uint8_t s, uint8_t mode, uint8_t force) {
  SockRecord& r = sock_rec(s);
  uint8_t flags = 0;
  uint32_t seq = r.send_next, data = 0;
  bool mss = false;
  if (mode == TCP_SEND_RESET) {
    end_relayed(r);
    drop_in_flight(r);
    http_leave(s);
    r.engine_state = SST_CLOSED;
    r.zero_window = 0;
    r.retx_timer = 0;
    emit(s, F_RST | F_ACK, seq, 0, false);
    return;
  }
  if (mode == TCP_SEND_CLOSE) {
    r.engine_state = SST_FIN_SENT;
    gen_sock_ev(s, SCODE_WE_CLOSED);
    restart_retx(s);
    flags = F_FIN | F_ACK;
  } else {
    switch (r.engine_state) {
      case SST_SYN_RECEIVED:  // also a repeat: the SYN-ACK keeps its number
        seq = r.send_unacked;
        r.send_next = seq;
        flags = F_SYN | F_ACK;
        mss = true;
        break;
      case SST_CONNECTED: {
        if (data_allowed(s)) data = sendable(s, segment_size(r), pending(r));
        if (data == 0 && !force) return;
        flags = F_ACK;
        break;
      }
      case SST_PEER_CLOSED:
        if (data_allowed(s)) data = sendable(s, segment_size(r), pending(r));
        if (data == 0 && fin_due(s)) {
          r.engine_state = SST_LAST_ACK;
          restart_retx(s);
          flags = F_FIN | F_ACK;
          break;
        }
        if (data == 0 && !force) return;
        flags = F_ACK;
        break;
      case SST_SYN_SENT:
        start_sequence(r, initial_seq(net.nic_ip_ptr, r.local_port, r.remote_ip, r.remote_port));
        seq = r.send_next;
        r.receive_next = 0;
        r.zero_window = 0;
        r.window_update_pending = 0;
        flags = F_SYN;
        mss = true;
        break;
      default:
        return;
    }
  }
  data = emit(s, flags, seq, data, mss);
  r.send_next = seq + data + ((flags & (F_SYN | F_FIN)) != 0 ? 1 : 0);
  note_sent(r);
  r.send_window = static_cast<uint16_t>(r.send_window > data ? r.send_window - data : 0);
  r.timeout_counter = 0;
  if (!force && r.retx_timer == 0) restart_retx(s);
}

void send_tcp_on_curr_nic(uint8_t s, uint8_t mode, uint8_t force) {
  // Interface 0 sends nothing. Wi-Fi stays selected over every segment.
  const uint8_t iface = sock_rec(s).current_iface;
  if (iface == NIC_NONE && mode == TCP_SEND_NORMAL) return;
  const uint8_t nosw = wln_net.wlnnosw;
  if (iface == NIC_WLN) wln_net.wlnnosw = 1;
  send_tcp(s, mode, force);
  wln_net.wlnnosw = nosw;
}

void tcp_on_resolved(uint8_t s) {
  SockRecord& r = sock_rec(s);
  r.engine_state = SST_SYN_SENT;
  gen_sock_ev(s, SCODE_SYN_SENT);
  restart_retx(s);
  send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0);
}

void tcp_on_send(uint8_t s) { send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0); }

void tcp_close(uint8_t s, uint8_t reset) {
  SockRecord& r = sock_rec(s);
  if (r.engine_state == SST_CONNECTED && reset == 0) return send_tcp_on_curr_nic(s, TCP_SEND_CLOSE, 0);
  if (r.engine_state == SST_PEER_CLOSED && reset == 0) {
    // Our FIN follows the data still to send.
    r.fin_wanted = FIN_CLOSED;
    return send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0);
  }
  send_tcp_on_curr_nic(s, TCP_SEND_RESET, 0);
  gen_sock_ev(s, SCODE_RESET_BY_APP);
}

void tcp_retransmit(uint8_t s) {
  SockRecord& r = sock_rec(s);
  switch (r.engine_state) {
    case SST_PEER_CLOSED:
      if (in_flight(r) == 0 && pending(r) == 0) {
        if (!r.http_mode) send_late_fin(s);
        return;
      }
      [[fallthrough]];
    case SST_CONNECTED:
      if (r.zero_window && r.send_window == 0) {
        // Persist: a segment one byte back makes the peer answer with its window.
        emit(s, F_ACK, r.send_next - 1, 0, false);
        return;
      }
      r.send_window = static_cast<uint16_t>(std::min<uint32_t>(r.send_window + in_flight(r), 0xFFFF));
      r.send_next -= in_flight(r);
      cbuff_rt_abort(send_buf(r));
      send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 1);
      return;
    case SST_LAST_ACK:
    case SST_FIN_SENT:
      emit(s, F_FIN | F_ACK, r.send_next - 1, 0, false);
      return;
    case SST_CLOSING:
      return;
    default:
      send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0);
  }
}

void tcp_give_up(uint8_t s) {
  const uint8_t code = give_up_code[std::min<uint8_t>(sock_rec(s).engine_state, 9)];
  send_tcp_on_curr_nic(s, TCP_SEND_RESET, 0);
  gen_sock_ev(s, code);
}

void tcp_timeout(uint8_t s) {
  send_tcp_on_curr_nic(s, TCP_SEND_RESET, 0);
  gen_sock_ev(s, SCODE_TCP_TIMEOUT);
}

void tcp_service(uint8_t s) {
  SockRecord& r = sock_rec(s);
  // While an HTTP reply is sent only the relay's FIN is to come, and its
  // segment pulls when it comes; a request may come in segments longer than
  // a frame, which lo does not deliver.
  const bool replying = r.http_mode && http_output_passed(s);
  if (relayed(r) && (!replying || r.relay_unpulled != 0 || r.relay_pull_due)) {
    bool ended = false;
    relay_pull(s, ended);  // what waited while rx was full
    // A relay's FIN that came while its connection waited for a socket was
    // seen by no socket: the host's copy tells it.
    if (ended && r.engine_state == SST_CONNECTED) enter_peer_closed(s);
  }
  if (r.inband) fill_tx2(r);
  auto data_due = [&] { return r.send_window != 0 && data_allowed(s) && sendable(s, segment_size(r), pending(r)) != 0; };
  if (data_due()) {
    // As much as the window allows; each segment shrinks the window.
    for (unsigned k = 0; k < TCP_SEGMENTS_PER_PASS && data_due(); ++k) send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0);
  } else if (r.engine_state == SST_PEER_CLOSED && fin_due(s)) {
    send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 0);
  } else if (r.ack_pending || (r.window_update_pending && window_large(r))) {
    const bool large = window_large(r);
    send_tcp_on_curr_nic(s, TCP_SEND_NORMAL, 1);
    if (large) r.window_update_pending = 0;
  }
  r.ack_pending = 0;
  // The wait for the application after the peer's FIN is bounded by the timer.
  if (r.engine_state == SST_PEER_CLOSED && r.fin_wanted == FIN_AFTER_APP && !r.http_mode && r.retx_timer == 0)
    restart_retx(s);
}

void tcp_init() {
  waiting = Waiting{};
  for (HeldSegment& h : held) h.used = 0;
}

namespace {

// A waiting connection taken by socket s: a SYN as if it came now, a
// relayed connection as the relay handshake would have left it.
void take_waiting(uint8_t s, const WaitingConnection& w, const RxPacket& p) {
  SockRecord& r = sock_rec(s);
  Segment g{};
  g.src_port = w.src_port;
  g.dst_port = w.dst_port;
  g.seq = w.seq;
  g.flags = F_SYN;
  g.window = w.window;
  g.mss = w.mss;
  g.wscale = w.wscale;
  g.src_ip = w.ip;
  g.dst_ip = w.own_ip;
  if (!w.relayed) {
    open_for_syn(s, g, p);
    std::memcpy(r.remote_mac, w.mac, 6);
    return;
  }
  accept_on(s, p);
  std::memcpy(r.remote_mac, w.mac, 6);
  std::memcpy(r.remote_ip, w.ip, 4);
  reset_states(s);
  r.local_port = w.dst_port;
  r.remote_port = w.src_port;
  r.connection_timeout = RELAY_CONNECTION_TIMEOUT;
  r.timeout_counter = 0;
  r.peer_mss = w.mss;
  r.peer_wscale = w.wscale != NO_WSCALE && w.host_wscale != NO_WSCALE ? w.wscale : 0;
  r.relay_seq = w.host_seq != 0 ? w.host_seq : 1;
  r.receive_next = w.seq + 1;
  r.send_next = r.send_max = w.host_seq + 1;
  r.send_unacked = w.host_seq;
  r.send_window = scaled_window(r, w.window);
  r.retx_timer = 0;
  r.relay_pull_due = 1;  // its bytes and end came while it waited
  gen_sock_ev(s, SCODE_SYN_SENT);
  r.engine_state = SST_CONNECTED;
  gen_sock_ev(s, SCODE_CONNECTED);
}

}  // namespace

namespace {

// The end of a wait without a socket: the peer is refused as if no socket
// had been there.
void give_up_waiting(const WaitingConnection& w) {
  if (w.relayed) return zelk_api_network_relay_closed(w.src_port, false);
  const uint8_t previous = select_nic(w.iface);
  net.ecs = 0;
  write_eth_header(w.mac, ETH_TYPE_IP);
  write_ip_header(20 + TCP_HDR, IP_PROTO_TCP, w.own_ip, w.ip, IP_DONT_FRAGMENT);
  write_tcp_header(w.own_ip, w.ip, w.dst_port, w.src_port, 0, w.seq + 1, F_RST | F_ACK, 0, 0, 0);
  nic_tx(ETH_HDR + 20 + TCP_HDR);
  select_nic(previous);
}

}  // namespace

int32_t tcp_waiting_due_ms() {
  const uint32_t now = zelk_api_get_time();
  int32_t due = -1;
  for (const WaitingConnection& w : waiting.c) {
    if (!w.used) continue;
    const uint32_t limit = w.relayed ? RELAY_WAIT_MS : SYN_WAIT_MS;
    const uint32_t age = now - w.since_ms;
    const int32_t left = age > limit ? 0 : static_cast<int32_t>(limit + 1 - age);
    if (due < 0 || left < due) due = left;
  }
  return due;
}

namespace {

// Only an idle socket takes a relayed connection: with none (every HTTP
// socket busy, as under load) no waiting one need be tried.
bool idle_tcp_socket() {
  for (uint8_t s = 0; s < SOCK_COUNT; ++s)
    if (sock_rec(s).protocol == PROTO_TCP && sock_rec(s).engine_state == SST_IDLE) return true;
  return false;
}

}  // namespace

void tcp_serve_waiting() {
  const uint32_t now = zelk_api_get_time();
  bool tried[WAITING_MAX] = {};
  for (;;) {
    const bool idle = idle_tcp_socket();
    // The oldest ready connection not tried yet in this pass.
    uint32_t next = WAITING_MAX;
    for (uint32_t k = 0; k < WAITING_MAX; ++k) {
      WaitingConnection& w = waiting.c[k];
      if (!w.used || tried[k]) continue;
      if (now - w.since_ms > (w.relayed ? RELAY_WAIT_MS : SYN_WAIT_MS)) {
        w.used = 0;
        give_up_waiting(w);
        continue;
      }
      if (w.relayed && (w.stage != RELAY_ESTABLISHED || !idle)) continue;
      if (next == WAITING_MAX || now - w.since_ms > now - waiting.c[next].since_ms) next = k;
    }
    if (next == WAITING_MAX) return;
    tried[next] = true;
    const WaitingConnection w = waiting.c[next];
    const RxPacket p{PROTO_TCP, w.dst_port, w.src_port, w.ip, w.mac, w.iface, true};
    const uint8_t f = sock_table.sock_inconenabledmaster ? find_free_sock(p) : 0;
    uint8_t s = f != 0 && f != 255 ? static_cast<uint8_t>(f - 1) : 255;
    if (s == 255 && !w.relayed) s = stale_half_open(p);
    if (s == 255) continue;
    waiting.c[next].used = 0;
    take_waiting(s, w, p);
  }
}
