// The socket table: start values, matching of received packets, incoming
// connections, the application's connect/close requests and the periodic
// work (next-hop resolution retries, connection timeouts).
#include "net/sock_table.h"

#include <cstring>

#include "net/http.h"
#include "net/net_random.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/tcp.h"
#include "src/network.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_ppp.h"

SockTable sock_table;

namespace {

constexpr uint16_t AUTO_PORT_BASE = 10000;

bool same_ip(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }
bool same_mac(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }

// The peer is the socket's remote (raw: by MAC, others: by IP).
bool peer_is_remote(const SockRecord& r, const RxPacket& p) {
  return p.proto == PROTO_RAW ? same_mac(p.src_mac, r.remote_mac) : same_ip(p.src_ip, r.remote_ip);
}

// For raw sockets the wanted MAC is in SockExtra, not in the record.
bool peer_is_target(uint8_t s, const RxPacket& p) {
  const SockRecord& r = sock_rec(s);
  return p.proto == PROTO_RAW ? same_mac(p.src_mac, sock_table.extra[s].target_mac) : same_ip(p.src_ip, r.target_ip);
}

// Whether a packet outside the current connection may take over an open socket. Mode 0 lets only
// UDP/raw do so, from the same host; mode 1 ties TCP to the same host and port but leaves UDP/raw
// open; mode 2 asks for the same host on any port; other values admit everyone.
bool reconnect_allows(const SockRecord& r, const RxPacket& p) {
  switch (r.reconnect_mode) {
    case 0:
      return p.proto != PROTO_TCP && peer_is_remote(r, p);
    case 1:
      return p.proto != PROTO_TCP || (p.src_port == r.remote_port && peer_is_remote(r, p));
    case 2:
      return peer_is_remote(r, p);
    default:
      return true;
  }
}

constexpr uint8_t WLN_BIT = 1u << (NIC_WLN - 1);

bool wln_available() { return (sock_table.sock_availableinterfaces & WLN_BIT) != 0; }

// New connections: on Ethernet every socket, on Wi-Fi those that allow it.
bool iface_accepts(uint8_t s, const RxPacket& p) {
  // PPP and PPPoE packets are refused here, so they reach a socket only through same_connection.
  return p.iface == NIC_ETHER || (p.iface == NIC_WLN && (sock_table.extra[s].allowed_ifaces & WLN_BIT) != 0);
}

// Mode 1 asks for the target host and port, mode 2 for the target host, mode 3 takes anyone. Mode
// 0, the start value, refuses all incoming connections.
bool incoming_allows(uint8_t s, const RxPacket& p) {
  switch (sock_rec(s).incoming_mode) {
    case 1:
      return p.src_port == sock_rec(s).target_port && peer_is_target(s, p);
    case 2:
      return peer_is_target(s, p);
    case 3:
      return true;
    default:
      return false;
  }
}

bool same_connection(const SockRecord& r, const RxPacket& p) {
  if (r.remote_port != p.src_port || r.current_iface != p.iface) return false;
  if (!r.target_bcast && !peer_is_remote(r, p)) return false;
  // A SYN belongs to the connection only while our own SYN is out. In other states it counts as a
  // new connection and has to pass the reconnect and incoming rules in find_active_sock.
  return !(p.proto == PROTO_TCP && p.syn && r.engine_state != SST_SYN_SENT);
}

uint16_t next_auto_port() {
  if (!sock_table.port_num_seeded) {
    sock_table.port_num_ctr = static_cast<uint8_t>(net_random32());
    sock_table.port_num_seeded = 1;
  }
  return static_cast<uint16_t>(AUTO_PORT_BASE + sock_table.port_num_ctr++);
}

// The next hop by the addresses of the socket's interface, then its ARP
// request there.
void start_resolving(uint8_t s) {
  SockRecord& r = sock_rec(s);
  const uint8_t previous = select_nic(r.current_iface);
  bool other_subnet = false;
  // XOR leaves the differing bits and the mask keeps those of the subnet part. Bytes 1 and 2 give
  // 3: under mask 255 that is another subnet and the gateway is used, under mask 252 it is 0 and
  // the target is asked directly.
  for (int i = 0; i < 4; ++i)
    other_subnet |= ((r.target_ip[i] ^ net.nic_ip_ptr[i]) & net.nic_netmask_ptr[i]) != 0;
  std::memcpy(r.next_hop_ip, other_subnet ? net.nic_gatewayip_ptr : r.target_ip, 4);
  r.connected_at_once = 0;
  r.engine_state = SST_RESOLVING;
  gen_sock_ev(s, SCODE_ARP_SENT);
  restart_retx(s);
  send_arp(s);
  select_nic(previous);
}

void sock_connect(uint8_t s) {
  SockRecord& r = sock_rec(s);
  // A closed socket is not enough: it must have left SST_CLOSED for SST_IDLE before it can connect
  // again.
  if (r.engine_state != SST_IDLE) return;
  const bool ppp = r.target_iface == NIC_PPP || r.target_iface == NIC_PPPOE;
  // Wi-Fi exists while it is enabled; an absent interface starts nothing.
  const bool wln = r.target_iface == NIC_WLN && wln_available();
  if (r.target_iface != NIC_ETHER && !ppp && !wln) return;
  r.current_iface = r.target_iface;
  std::memcpy(r.remote_ip, r.target_ip, 4);
  r.remote_port = r.target_port;
  r.local_port = r.outport != 0 ? r.outport : next_auto_port();
  r.timeout_counter = 0;
  // Broadcast UDP and raw sockets have no next hop to look up, so they are connected without ARP.
  if ((r.protocol == PROTO_UDP && r.target_bcast) || r.protocol == PROTO_RAW) {
    r.connected_at_once = 1;
    r.engine_state = SST_CONNECTED;
    gen_sock_ev(s, SCODE_CONNECTED);
    return;
  }
  if (!ppp) return start_resolving(s);
  // The link's peer is the next hop: nothing to resolve.
  std::memcpy(r.remote_mac, ppp_state.pppoe_acmac, 6);
  r.connected_at_once = 0;
  // SST_SYN_SENT marks the wait for the queued event even on a UDP socket; sock_resolved ignores a
  // PPP socket in any other state.
  r.engine_state = SST_SYN_SENT;
  ev_fifo_in(os_ev(OS_EV_SOCK_RESOLVED, s));
}

void sock_close_request(uint8_t s, uint8_t reset) {
  const SockRecord& r = sock_rec(s);
  if (r.engine_state <= SST_CLOSED) return;
  // Without TCP, or before the next hop is known, there is no peer to notify, so `reset` makes no
  // difference.
  if (r.protocol != PROTO_TCP || r.engine_state == SST_RESOLVING)
    sock_close_silently(s, SCODE_CLOSED_BY_APP);
  else
    tcp_close(s, reset);
}

// Socket s's retransmission timer counts on the next 10 ms tick.
bool retransmission_counts(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  const bool resolving = r.engine_state == SST_RESOLVING;
  const bool tcp_busy = r.protocol == PROTO_TCP && r.engine_state >= SST_SYN_RECEIVED && r.engine_state <= SST_CLOSING;
  return (resolving || tcp_busy) && r.relay_seq == 0 && r.retx_timer != 0;
}

void retransmission_tick(uint8_t s) {
  if (!retransmission_counts(s)) return;
  SockRecord& r = sock_rec(s);
  const bool resolving = r.engine_state == SST_RESOLVING;
  if (--r.retx_timer != 0) return;
  r.retx_timer = RETX_TICKS;
  if (r.retry_count++ > RETRY_LIMIT) {
    if (resolving)
      sock_close_silently(s, SCODE_NOT_RESOLVED);
    else
      tcp_give_up(s);
  } else if (resolving) {
    const uint8_t previous = select_nic(r.current_iface);
    send_arp(s);
    select_nic(previous);
  } else {
    tcp_retransmit(s);
  }
}

// An HTTP request must be complete this long (half-seconds) after the
// connection or the last reply: a client that trickles its header in
// cannot hold a socket.
constexpr uint8_t HTTP_REQUEST_LIMIT = 10;

bool request_overdue(uint8_t s) {
  SockRecord& r = sock_rec(s);
  if (r.protocol != PROTO_TCP || !r.http_mode || !sock_can_send(r) || http_sock(s).output_phase != 0) {
    r.request_halfsecs = 0;
    return false;
  }
  return ++r.request_halfsecs > HTTP_REQUEST_LIMIT;
}

void timeout_tick(uint8_t s) {
  SockRecord& r = sock_rec(s);
  if (r.engine_state < SST_SYN_RECEIVED) return;
  if (request_overdue(s)) return tcp_timeout(s);
  if (r.connection_timeout == 0) {
    r.timeout_counter = 1;
    return;
  }
  if (++r.timeout_counter <= r.connection_timeout) return;
  if (r.protocol == PROTO_TCP)
    tcp_timeout(s);
  else
    sock_close_silently(s, SCODE_UDP_TIMEOUT);
}

// Decimal numbers separated by anything else.
bool port_in_list(uint16_t port, const PortList& list) {
  uint32_t value = 0;
  bool digits = false;
  // Runs one step past the text and feeds a comma there, so that the last number is compared too:
  // in "80,443" the 443 would otherwise never be tested.
  for (uint8_t i = 0; i <= list.len && i <= PORT_LIST_MAX; ++i) {
    const char c = i < list.len ? list.text[i] : ',';
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // The cap lies above every 16-bit port and leaves room for the next digit, so a long run
      // such as 4294967376 cannot wrap around to 80.
      if (value > 0xFFFFF) value = 0xFFFFF;
      digits = true;
    } else {
      // `digits` keeps an empty entry, whose value is 0, from matching port 0.
      if (digits && value == port) return true;
      value = 0;
      digits = false;
    }
  }
  return false;
}

}  // namespace

void sock_init() {
  GlobalLock lock;
  tcp_init();
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    SockRecord& r = sock_table.sock[s];
    r = SockRecord{};
    std::memset(r.remote_mac, 0xFF, 6);
    r.escape_char = 255;
    r.end_char = 13;
    r.gen_data_arrival = 1;
    r.target_iface = NIC_ETHER;
    sock_table.extra[s] = SockExtra{};
    sock_table.extra[s].allowed_ifaces = 1;
  }
  sock_table.sock_inconenabledmaster = 1;
  sock_table.sock_availableinterfaces = 1;
  sock_table.port_num_seeded = 0;
}

// A state event that does not fit the VM queue is not lost: a socket in
// state 1 waits for its delivery to become idle. Later changes wait behind
// it (the application then learns the latest state), keeping their order.
void gen_sock_ev(uint8_t s, uint8_t code) {
  GlobalLock lock;
  sock_rec(s).reported_state = code;
  uint8_t& lost = sock_table.extra[s % SOCK_COUNT].state_event_lost;
  const uint8_t record[] = {ev2_record_byte(EV_SOCK_EVENT), s, code};
  if (lost || ev2_fifo_in(record) != 0) lost = 1;
}

void sock_retry_state_event(uint8_t s) {
  GlobalLock lock;
  uint8_t& lost = sock_table.extra[s % SOCK_COUNT].state_event_lost;
  if (!lost) return;
  const uint8_t record[] = {ev2_record_byte(EV_SOCK_EVENT), s, sock_rec(s).reported_state};
  if (ev2_fifo_in(record) == 0) lost = 0;
}

SockBuffers& sock_buffers(uint8_t s) { return sock_rec(s).buf; }
uint8_t sock_engine_state(uint8_t s) {
  GlobalLock lock;
  return sock_rec(s).engine_state;
}

void restart_retx(uint8_t s) {
  sock_rec(s).retx_timer = RETX_TICKS;
  sock_rec(s).retry_count = 0;
}

void sock_close_silently(uint8_t s, uint8_t code) {
  SockRecord& r = sock_rec(s);
  http_leave(s);
  r.zero_window = 0;
  r.retx_timer = 0;
  // Closed, not idle: find_free_sock and sock_connect take only idle sockets, so this one is not
  // reused while the application has yet to be told.
  r.engine_state = SST_CLOSED;
  gen_sock_ev(s, code);
}

// Sets neither the peer's address nor the ports. The caller has to record them, since
// find_active_sock compares the next packet with them.
void sock_accept_datagram(uint8_t s, uint8_t iface) {
  SockRecord& r = sock_rec(s);
  r.http_mode = 0;
  r.current_iface = iface;
  r.connected_at_once = 0;
  r.engine_state = SST_CONNECTED;
  gen_sock_ev(s, SCODE_INCOMING);
}

uint8_t check_port_match(uint16_t port, uint8_t s, uint8_t list) {
  if (list != 0) return zelk_api_network_check_port_match(port);
  return port_in_list(port, sock_rec(s).local_ports) ? 0 : 1;
}

// The lowest matching socket wins, and both rules are tried on one socket before the next is
// looked at.
uint8_t find_active_sock(const RxPacket& p) {
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    SockRecord& r = sock_rec(s);
    if (r.engine_state < SST_SYN_RECEIVED || r.protocol != p.proto || r.local_port != p.dst_port) continue;
    if (same_connection(r, p)) return s + 1;
    if (iface_accepts(s, p) && reconnect_allows(r, p) && incoming_allows(s, p)) {
      // A new peer may come in on another interface; replies must leave there.
      r.current_iface = p.iface;
      return s + 1;
    }
  }
  return 0;
}

bool sock_would_accept(uint8_t s, const RxPacket& p, bool* relay) {
  const SockRecord& r = sock_rec(s);
  *relay = false;
  if (r.protocol != p.proto || !iface_accepts(s, p)) return false;
  if (check_port_match(p.dst_port, s, 0) == 0) return incoming_allows(s, p);
  // Relay ports serve the sockets that declared HTTP ports, none other.
  *relay = p.proto == PROTO_TCP && r.http_ports.len != 0 && check_port_match(p.dst_port, s, 1) == 0 &&
           r.incoming_mode != 0 && incoming_allows(s, p);
  return *relay;
}

uint8_t find_free_sock(const RxPacket& p) {
  uint8_t result = 0;
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    bool relay = false;
    if (!sock_would_accept(s, p, &relay)) continue;
    if (sock_rec(s).engine_state == SST_IDLE) return s + 1;  // the relay preparation belongs to the TCP engine
    if (relay) result = 255;
  }
  return result;
}

void sock_action(uint8_t type, uint8_t s) {
  // sock_rec wraps the number, so without this check 33 would act on socket 1.
  if (s >= SOCK_COUNT) return;
  GlobalLock lock;
  switch (type) {
    case OS_EV_SOCK_CONNECT:
      sock_connect(s);
      break;
    case OS_EV_SOCK_CLOSE:
      sock_close_request(s, 0);
      break;
    case OS_EV_SOCK_RESET:
      sock_close_request(s, 1);
      break;
    case OS_EV_SOCK_DISCARD:
      // Closes without a packet even for TCP; the peer is not told.
      if (sock_rec(s).engine_state >= SST_SYN_RECEIVED) sock_close_silently(s, SCODE_CLOSED_BY_APP);
      break;
    default:
      break;
  }
}

void sock_resolved(uint8_t s) {
  if (s >= SOCK_COUNT) return;
  GlobalLock lock;
  SockRecord& r = sock_rec(s);
  // A PPP or PPPoE socket is in SYN_SENT from its connect (a socket closed
  // meanwhile is not opened again).
  const bool ppp = (r.target_iface == NIC_PPP || r.target_iface == NIC_PPPOE) && r.engine_state == SST_SYN_SENT;
  if (r.engine_state != SST_RESOLVING && !ppp) return;
  // Stops the ARP repeats. For TCP, tcp_on_resolved starts the timer again for the SYN.
  r.retx_timer = 0;
  if (r.protocol == PROTO_TCP) return tcp_on_resolved(s);
  r.engine_state = SST_CONNECTED;
  r.timeout_counter = 0;
  gen_sock_ev(s, SCODE_CONNECTED);
}

void sock_send(uint8_t s) {
  if (s >= SOCK_COUNT) return;
  GlobalLock lock;
  tcp_on_send(s);
}

void sock_periodic_10ms() {
  GlobalLock lock;
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) retransmission_tick(s);
  zelk_api_network_serve_relays();
  tcp_serve_waiting();
}

int32_t sock_periodic_10ms_due_ms() {
  GlobalLock lock;
  for (uint8_t s = 0; s < SOCK_COUNT; ++s)
    if (retransmission_counts(s)) return 0;
  const int32_t waiting = tcp_waiting_due_ms();
  const int32_t held = zelk_api_network_relays_due_ms();
  if (waiting < 0) return held;
  return held < 0 || waiting < held ? waiting : held;
}

void sock_periodic_halfsec() {
  GlobalLock lock;
  if (pcode.pmst.load() != 1) return;
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) timeout_tick(s);
}
