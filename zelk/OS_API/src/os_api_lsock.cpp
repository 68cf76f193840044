// The lsock object's portable side: kernel socket records, their poll and their events.
#include "zelk/OS_API/src/os_api_lsock.h"

#include <algorithm>
#include <cstring>

#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_proc1.h"

LsockState lsock_state;

namespace {

constexpr uint32_t LISTEN_DATAGRAM_MAX = 1024;
constexpr uint32_t CONNECTED_READ_MAX = 256;
constexpr uint16_t MONITOR_PORT = 65535;
constexpr uint8_t BROADCAST_IP[4] = {255, 255, 255, 255};

LsockRecord& rec(uint8_t s) { return lsock_state.socks[s]; }
uint32_t now() { return os_state.sys_timercount.load(); }

bool same_ip(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 4) == 0; }
bool is_zero_ip(const uint8_t* a) { return a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0; }

bool queue(const uint8_t* record) { return ev2_fifo_in(record) == 0; }

// An event that must not be outstanding twice: `pending` is set only when
// the queue took the record, so a full queue never leaves the socket deaf.
void queue_once(uint8_t& pending, EventCode code, uint8_t s) {
  if (pending != 0) return;
  const uint8_t record[] = {ev2_record_byte(code), s};
  if (queue(record)) pending = 1;
}

// A connectiontout of 0 turns the timeout off. The 16-bit difference stays right when the counter
// passes a multiple of 65536: from 0xFFFA to 0x10004 is 10 ticks.
bool timed_out(const LsockRecord& r) {
  return r.connectiontout != 0 && static_cast<uint16_t>(now() - r.last_exchange) >= r.connectiontout;
}

bool is_monitor_datagram(uint16_t local_port, const uint8_t* data, uint32_t n) {
  return local_port == MONITOR_PORT && n != 0 && data[0] == '_';
}

void close_open_port(uint8_t s, uint16_t port) {
  if (rec(s).protocol == LSOCK_TCP)
    zelk_api_lsock_tcp_close_listening_socket(s, port);
  else
    zelk_api_lsock_udp_close_socket(s, port);
}

void close_listening_ports(uint8_t s) {
  LsockRecord& r = rec(s);
  for (uint8_t i = 0; i < r.open_port_count; ++i) close_open_port(s, r.open_port_list[i]);
  r.open_port_count = 0;
}

bool is_open(const LsockRecord& r, uint16_t port) {
  return std::find(r.open_port_list, r.open_port_list + r.open_port_count, port) != r.open_port_list + r.open_port_count;
}

// Appends to open_port_list without a bound check, so the callers rely on close_listening_ports
// having emptied it first.
void open_listening_ports(uint8_t s) {
  LsockRecord& r = rec(s);
  for (uint8_t i = 0; i < r.local_port_count; ++i) {
    // A port listed twice gets one socket: a second would never be served
    // and would outlive the list.
    if (r.local_port_list[i] != 0 && is_open(r, r.local_port_list[i])) continue;
    const uint16_t port = r.protocol == LSOCK_TCP ? zelk_api_lsock_tcp_create_listening_socket(s, r.local_port_list[i])
                                                  : zelk_api_lsock_udp_create_socket(s, r.local_port_list[i]);
    // The returned port is recorded, not the requested one, because closing and polling use it
    // later; 0 means no socket was made.
    if (port != 0) r.open_port_list[r.open_port_count++] = port;
  }
}

bool incoming_allowed(const LsockRecord& r) { return lsock_state.inconenabledmaster != 0 && r.inconmode != 0; }

// The inconmode filter on a new peer.
bool incoming_matches(const LsockRecord& r, const uint8_t* ip, uint16_t port) {
  switch (r.inconmode) {
    case 1:
      return same_ip(ip, r.target_ip) && port == r.target_port;
    case 2:
      return same_ip(ip, r.target_ip);
    default:
      return true;
  }
}

// Whether a connected socket takes a connection or datagram from (ip, port).
bool can_reconnect(const LsockRecord& r, const uint8_t* ip, uint16_t port) {
  const bool same = same_ip(ip, r.remote_ip);
  if (r.protocol == LSOCK_TCP) {
    switch (r.reconmode) {
      case 0:
        return false;
      case 1:
        return same && port == r.remote_port;
      case 2:
        return same;
      default:
        return true;
    }
  }
  // For UDP, modes 1 and 3 take any sender and the others just the current address. The port is
  // not compared, so the same peer may go on from another port.
  return r.reconmode == 1 || r.reconmode == 3 || same;
}

// The refresh makes the listening steps set up the ports again, in the same poll when a closing
// step calls this, since those run before listening.
void connection_ended(uint8_t s) {
  lsock_set_state(s, LSOCK_IDLE, true);
  rec(s).refresh = 1;
}

void close_tcp_connections(uint8_t s) {
  const LsockRecord& r = rec(s);
  if (r.state == LSOCK_CONNECTED && zelk_api_lsock_tcp_was_connection_closed(s)) {
    zelk_api_lsock_tcp_close_connection(s);
    // A close by the peer is reported as two states, LSOCK_PEER_CLOSED and then LSOCK_IDLE; a
    // timeout or a close from this side goes straight to LSOCK_IDLE.
    lsock_set_state(s, LSOCK_PEER_CLOSED, true);
    connection_ended(s);
  } else if ((r.state == LSOCK_CONNECTED && timed_out(r)) || r.state == LSOCK_CLOSING) {
    zelk_api_lsock_tcp_close_connection(s);
    connection_ended(s);
  }
}

void close_udp_connections(uint8_t s) {
  const LsockRecord& r = rec(s);
  if ((r.state == LSOCK_CONNECTED && timed_out(r)) || r.state == LSOCK_CLOSING) {
    zelk_api_lsock_udp_close_socket(s, r.local_port);
    connection_ended(s);
  }
}

bool tcp_listening_allowed(const LsockRecord& r) {
  // An outgoing connection steps from LSOCK_CONNECTING directly to LSOCK_CONNECTED, while an
  // accepted one passes through LSOCK_ACCEPTED, so previous_state tells them apart. A connection
  // of our own is not replaced by an incoming one.
  const bool own_connection = r.state == LSOCK_CONNECTED && r.previous_state == LSOCK_CONNECTING;
  return incoming_allowed(r) && !own_connection && (r.state != LSOCK_CONNECTED || r.reconmode != 0);
}

void take_tcp_connection(uint8_t s, uint16_t listening_port, const uint8_t* ip, uint16_t port) {
  LsockRecord& r = rec(s);
  // With reconmode 0 nothing may replace this connection, so listening ends here; connection_ended
  // brings the ports back.
  if (r.reconmode == 0) close_listening_ports(s);
  // A replaced connection, or an attempt of our own still in progress.
  if (r.state == LSOCK_CONNECTED || r.state == LSOCK_CONNECTING) zelk_api_lsock_tcp_close_connection(s);
  zelk_api_lsock_tcp_accept_incoming_connection(s);
  r.local_port = listening_port;
  std::memcpy(r.remote_ip, ip, 4);
  r.remote_port = port;
  // The intermediate state is needed: without it an attempt interrupted by this connection would
  // leave LSOCK_CONNECTING in previous_state and pass for an outgoing one.
  lsock_set_state(s, LSOCK_ACCEPTED, true);
  lsock_set_state(s, LSOCK_CONNECTED, true);
  r.last_exchange = now();
}

void listen_for_tcp_connections(uint8_t s) {
  LsockRecord& r = rec(s);
  if (r.refresh != 0) {
    close_listening_ports(s);
    if (r.protocol != LSOCK_TCP) return;  // the UDP step reopens them
    if (tcp_listening_allowed(r)) open_listening_ports(s);
    r.refresh = 0;
  }
  if (r.protocol != LSOCK_TCP) return;
  for (uint8_t i = 0; i < r.open_port_count; ++i) {
    const uint16_t listening_port = r.open_port_list[i];
    uint8_t ip[4];
    uint16_t port = 0;
    if (!zelk_api_lsock_tcp_has_incoming_connection(s, listening_port, ip, &port)) continue;
    const bool wanted = incoming_matches(r, ip, port);
    // A connected socket takes a replacement just on the port its present connection came in on;
    // on its other ports the newcomer is rejected below.
    if (wanted && (r.state != LSOCK_CONNECTED ||
                   (listening_port == r.local_port && can_reconnect(r, ip, port)))) {
      take_tcp_connection(s, listening_port, ip, port);
      return;  // one connection per poll
    }
    zelk_api_lsock_tcp_reject_incoming_connection(s);
  }
}

// The port is copied in the machine's own byte order, and the bytes not filled here stay zero.
void store_packet_params(IoBuffer* io, const uint8_t* ip, uint16_t port, uint8_t bcast) {
  uint8_t params[IO_PACKET_PARAMS] = {};
  std::memcpy(params + LSOCK_PARAM_IP, ip, 4);
  std::memcpy(params + LSOCK_PARAM_PORT, &port, 2);
  params[LSOCK_PARAM_BCAST] = bcast;
  os_api_io_buffer_set_rx_packet_param(io, params);
}

// Both callers store the datagram first, so one that finds no room changes neither the remote
// address nor the timeout.
void note_sender(uint8_t s, const uint8_t* ip, uint16_t port, uint8_t bcast) {
  LsockRecord& r = rec(s);
  std::memcpy(r.remote_ip, ip, 4);
  r.remote_port = port;
  r.last_bcast = bcast;
  store_packet_params(r.io, ip, port, bcast);
  r.last_exchange = now();
}

// The first stored datagram connects the socket to its sender.
void connect_to_datagram(uint8_t s, uint16_t local_port, const uint8_t* ip, uint16_t port, uint8_t bcast) {
  LsockRecord& r = rec(s);
  r.local_port = local_port;
  note_sender(s, ip, port, bcast);
  lsock_set_state(s, LSOCK_CONNECTED, true);
  // The socket that received the datagram lives on as the connection's own. With ports 1000 and
  // 1001 open and a datagram on 1001, port 1000 is closed here and 1001 later by
  // close_udp_connections.
  for (uint8_t i = 0; i < r.open_port_count; ++i)
    if (r.open_port_list[i] != local_port) zelk_api_lsock_udp_close_socket(s, r.open_port_list[i]);
  // Emptying the list also keeps close_listening_ports from closing the connection's socket.
  r.open_port_count = 0;
}

bool datagram_refused(const LsockRecord& r, uint16_t local_port, const uint8_t* data, uint32_t n, const uint8_t* ip,
                      uint16_t port, uint8_t bcast) {
  return is_monitor_datagram(local_port, data, n) || (bcast != 0 && r.acceptbcast == 0) ||
         !incoming_matches(r, ip, port);
}

void listen_for_udp_packets(uint8_t s) {
  LsockRecord& r = rec(s);
  if (r.refresh != 0) {
    // The old ports were closed by listen_for_tcp_connections earlier in this poll. While
    // connected the request is simply used up.
    if (incoming_allowed(r) && r.state != LSOCK_CONNECTED) open_listening_ports(s);
    r.refresh = 0;
  }
  for (uint8_t i = 0; i < r.open_port_count; ++i) {
    const uint16_t local_port = r.open_port_list[i];
    uint8_t data[LISTEN_DATAGRAM_MAX];
    uint8_t ip[4];
    uint16_t port = 0;
    uint8_t bcast = 0;
    const uint32_t n = zelk_api_lsock_udp_receive_packet(s, local_port, data, sizeof data, ip, &port, &bcast);
    // A datagram passed over here has already been received and is lost; the loop moves on to the
    // next port.
    if (n == 0 || datagram_refused(r, local_port, data, n, ip, port, bcast)) continue;
    if (!os_api_io_buffer_add_bytes_to_rx_buffer(r.io, data, n)) continue;
    connect_to_datagram(s, local_port, ip, port, bcast);
    return;
  }
}

void connected(uint8_t s) {
  lsock_set_state(s, LSOCK_CONNECTED, true);
  rec(s).last_exchange = now();
}

void create_tcp_connection(uint8_t s) {
  LsockRecord& r = rec(s);
  uint16_t port = r.outport;
  // 0 means connected and 1 failed; other results leave the state at LSOCK_CONNECTING, which
  // brings poll_socket back here.
  switch (zelk_api_lsock_tcp_create_connection_socket(s, port, r.target_ip, r.target_port)) {
    case 0:
      close_listening_ports(s);
      r.local_port = port;
      std::memcpy(r.remote_ip, r.target_ip, 4);
      r.remote_port = r.target_port;
      connected(s);
      break;
    case 1:
      // The listening ports are still open after a failed attempt, so no refresh is requested.
      lsock_set_state(s, LSOCK_IDLE, true);
      break;
    default:
      break;  // in progress: asked again at the next poll
  }
}

// UDP has no handshake: the socket counts as connected as soon as it is created. On failure
// connection_ended requests the refresh that reopens the ports closed here.
void create_udp_connection(uint8_t s) {
  LsockRecord& r = rec(s);
  // The listening sockets go first: one on the same port as outport would
  // otherwise be found in place of the new one.
  close_listening_ports(s);
  const uint16_t port = zelk_api_lsock_udp_create_socket(s, r.outport);
  if (port == 0) {
    connection_ended(s);
    return;
  }
  r.local_port = port;
  std::memcpy(r.remote_ip, r.target_ip, 4);
  connected(s);
}

void send_tcp_data(uint8_t s) {
  IoBuffer* io = rec(s).io;
  const uint32_t n = os_api_io_buffer_get_commited_tx_bytes_in_buffer(io);
  if (n == 0) return;
  const uint32_t sent = zelk_api_lsock_tcp_send_data(s, os_api_io_buffer_get_tx_buffer(io), n);
  if (sent == 0) return;
  // Just what was accepted is removed; after a partial send the rest waits for the next poll.
  os_api_io_buffer_remove_bytes_from_tx_buffer(io, sent);
  rec(s).last_exchange = now();
}

void send_udp_packet(uint8_t s) {
  LsockRecord& r = rec(s);
  IoBuffer* io = r.io;
  const uint32_t n = os_api_io_buffer_get_commited_tx_bytes_in_buffer(io);
  // In packet mode a queued packet without bytes is a real, empty datagram, not a lack of data.
  const bool empty_packet = n == 0 && io->packet_mode != 0 && !io->tx_packets.empty();
  if (n == 0 && !empty_packet) return;
  // Broadcast comes first, then the last known peer, then the configured target while no peer
  // address is known.
  const uint8_t* ip = r.targetbcast != 0 ? BROADCAST_IP : is_zero_ip(r.remote_ip) ? r.target_ip : r.remote_ip;
  // Replies follow the peer's port from reconmode 2 up. With target_port 1000 and remote_port
  // 5000, mode 1 sends to 1000 and mode 2 to 5000.
  const uint16_t port = r.remote_port != 0 && r.reconmode >= 2 ? r.remote_port : r.target_port;
  const uint32_t sent = zelk_api_lsock_udp_send_packet(s, r.local_port, os_api_io_buffer_get_tx_buffer(io), n, ip, port);
  if (empty_packet) {
    os_api_io_buffer_remove_bytes_from_tx_buffer(io, 0);  // an empty datagram would hold up the queue
    return;
  }
  if (sent == 0) return;
  os_api_io_buffer_remove_bytes_from_tx_buffer(io, sent);
  r.last_exchange = now();
}

void generate_on_lsock_data_sent(uint8_t s) {
  IoBuffer* io = rec(s).io;
  const uint32_t threshold = io->notify_sent_threshold;
  if (!os_api_io_buffer_is_below_notifysent_threshold(io)) return;
  const uint8_t record[] = {ev2_record_byte(EV_LSOCK_SENT), s};
  if (!queue(record)) io->notify_sent_threshold = threshold;  // tried again at the next poll
}

// The free receive space; 0 raises the overrun event once.
uint32_t receive_space(uint8_t s) {
  LsockRecord& r = rec(s);
  const uint32_t free = os_api_io_buffer_get_free_rx_buffer_size(r.io);
  if (free == 0)
    queue_once(r.overrun_pending, EV_LSOCK_OVERRUN, s);
  else
    r.overrun_pending = 0;
  return free;
}

void receive_tcp_data(uint8_t s) {
  const uint32_t free = receive_space(s);
  if (free == 0) return;
  uint8_t data[CONNECTED_READ_MAX];
  // The request is limited to the free space, so the add below has room: with 100 bytes free at
  // most 100 are read, otherwise at most 256 per poll.
  const uint32_t n = zelk_api_lsock_tcp_receive_data(s, data, std::min(free, CONNECTED_READ_MAX));
  if (n == 0) return;
  os_api_io_buffer_add_bytes_to_rx_buffer(rec(s).io, data, n);
  rec(s).last_exchange = now();
}

void receive_udp_packet(uint8_t s) {
  const uint32_t free = receive_space(s);
  if (free == 0) return;
  LsockRecord& r = rec(s);
  uint8_t data[CONNECTED_READ_MAX];
  uint8_t ip[4];
  uint16_t port = 0;
  uint8_t bcast = 0;
  const uint32_t n = zelk_api_lsock_udp_receive_packet(s, r.local_port, data, std::min(free, CONNECTED_READ_MAX), ip,
                                                       &port, &bcast);
  if (n == 0) return;
  // A broadcast is judged by acceptbcast alone; the reconnect rule and the monitor test apply to
  // datagrams sent to this socket directly.
  const bool refused = bcast != 0 ? r.acceptbcast == 0
                                  : is_monitor_datagram(r.local_port, data, n) || !can_reconnect(r, ip, port);
  if (refused || !os_api_io_buffer_add_bytes_to_rx_buffer(r.io, data, n)) return;
  note_sender(s, ip, port, bcast);
}

// arrival_pending holds back further events until the handler finishes or the event is dropped. If
// bytes are still buffered then, the next poll raises another.
void generate_on_lsock_data_arrival(uint8_t s) {
  LsockRecord& r = rec(s);
  if (r.gendataarrivalevent != 0 && r.state == LSOCK_CONNECTED && os_api_io_buffer_get_rx_bytes_in_buffer(r.io) != 0)
    queue_once(r.arrival_pending, EV_LSOCK_DATA, s);
}

void poll_socket(uint8_t s) {
  const bool tcp = rec(s).protocol == LSOCK_TCP;
  // Reads the state afresh for each step, because the steps change it: a connection made in this
  // poll can already send and receive, and one that failed is left alone.
  const auto in_state = [s](uint8_t state) { return rec(s).state == state; };
  if (tcp) close_tcp_connections(s);
  else close_udp_connections(s);
  // Called for UDP as well, since its refresh part closes the old ports before
  // listen_for_udp_packets opens the new ones.
  listen_for_tcp_connections(s);
  if (!tcp) listen_for_udp_packets(s);
  if (in_state(LSOCK_CONNECTING)) tcp ? create_tcp_connection(s) : create_udp_connection(s);
  if (in_state(LSOCK_CONNECTED)) tcp ? send_tcp_data(s) : send_udp_packet(s);
  if (in_state(LSOCK_CONNECTED)) generate_on_lsock_data_sent(s);
  if (in_state(LSOCK_CONNECTED)) tcp ? receive_tcp_data(s) : receive_udp_packet(s);
  generate_on_lsock_data_arrival(s);
}

// rec() indexes without a check, so functions given a socket number from outside test it here
// first.
bool valid(uint8_t s) { return s < LSOCK_COUNT; }

}  // namespace

// Reads decimal ports separated by commas, with blanks allowed around them, and stops at anything
// else: "80, 81 x" gives 80 and 81, and an empty text gives 0 entries. ports must have room for
// LSOCK_MAX_PORTS.
uint8_t lsock_parse_port_list(const char* text, uint32_t len, uint16_t* ports) {
  uint32_t i = 0;
  const auto skip_blanks = [&] {
    while (i < len && text[i] == ' ') ++i;
  };
  const auto is_digit = [&] { return i < len && text[i] >= '0' && text[i] <= '9'; };
  uint8_t count = 0;
  skip_blanks();
  while (is_digit() && count < LSOCK_MAX_PORTS) {
    uint32_t value = 0;
    while (is_digit()) value = value * 10 + static_cast<uint32_t>(text[i++] - '0');
    // Kept modulo 65536: 70000 is stored as 4464.
    ports[count++] = static_cast<uint16_t>(value);
    skip_blanks();
    if (i >= len || text[i] != ',') break;
    ++i;
    skip_blanks();
  }
  return count;
}

void lsock_set_state(uint8_t s, uint8_t state, bool event) {
  LsockRecord& r = rec(s);
  r.previous_state = r.state;
  r.state = state;
  if (!event) return;
  const uint8_t record[] = {ev2_record_byte(EV_LSOCK_EVENT), s, state};
  queue(record);
}

void os_api_lsock_initialize_buffers() {
  for (LsockRecord& r : lsock_state.socks)
    if (r.io == nullptr) r.io = os_api_io_buffer_init();
}

void os_api_lsock_initialize_properties() {
  for (LsockRecord& r : lsock_state.socks) {
    // The buffer pointer is carried over the reset; otherwise the buffer would be lost and the
    // socket no longer polled.
    IoBuffer* io = r.io;
    r = LsockRecord{};
    r.io = io;
    r.gendataarrivalevent = 1;
  }
  lsock_state.socks[0].active = 1;
  lsock_state.selected = 0;
  // -1 means that no arrival event is being handled.
  lsock_state.arrival_socket = -1;
  lsock_state.inconenabledmaster = 1;
}

void os_api_lsock_allocate_buffer_pages() {
  GlobalLock lock;  // the OS loop polls the records under it
  for (LsockRecord& r : lsock_state.socks)
    if (r.io != nullptr) os_api_io_buffer_allocate(r.io);
}

IoBuffer* os_api_lsock_get_io_buffer(uint8_t s) { return valid(s) ? rec(s).io : nullptr; }

// An idle socket with no ports to open or open has nothing to poll: no
// connection to serve or time out, nothing to listen on, no data.
bool os_api_lsock_check_due() {
  GlobalLock lock;
  for (uint8_t s = 0; s < LSOCK_COUNT; ++s) {
    const LsockRecord& r = rec(s);
    const bool idle = r.state == LSOCK_IDLE && r.refresh == 0 && r.open_port_count == 0;
    if (r.active != 0 && r.io != nullptr && !idle) return true;
  }
  return false;
}

void os_api_lsock_check() {
  // Held for the whole round; the helpers above take no lock themselves and rely on it.
  GlobalLock lock;
  for (uint8_t s = 0; s < LSOCK_COUNT; ++s)
    if (rec(s).active != 0 && rec(s).io != nullptr) poll_socket(s);
}

void os_api_lsock_on_state_event(uint8_t s, uint8_t state) {
  if (!valid(s)) return;
  GlobalLock lock;
  lsock_state.selected = s;
  // reported_state follows the events and can lag behind state, which may have moved on while the
  // record was queued.
  rec(s).reported_state = state;
}

void os_api_lsock_on_arrival_event(uint8_t s) {
  if (!valid(s)) return;
  GlobalLock lock;
  // Remembered apart from selected, so that the finish step finds this socket even if another has
  // been selected meanwhile.
  lsock_state.arrival_socket = lsock_state.selected = s;
  if (rec(s).io != nullptr && os_api_io_buffer_get_rx_packet_size(rec(s).io) == 0) os_api_io_buffer_nextpacket(rec(s).io);
}

void os_api_lsock_on_arrival_event_finish() {
  GlobalLock lock;
  const int16_t s = lsock_state.arrival_socket;
  if (s < 0) return;
  LsockRecord& r = rec(static_cast<uint8_t>(s));
  if (r.io != nullptr) os_api_io_buffer_nextpacket(r.io);  // the unread rest of the datagram goes
  lsock_state.arrival_socket = -1;
  // Lets the next poll raise an arrival event for this socket again.
  r.arrival_pending = 0;
}

void os_api_lsock_on_arrival_event_dropped(uint8_t s) {
  if (!valid(s)) return;
  GlobalLock lock;
  // An event thrown away unhandled would otherwise leave the flag set and block later ones. While
  // the socket's handler is running, its finish step clears the flag instead.
  if (lsock_state.arrival_socket != s) rec(s).arrival_pending = 0;
}

void os_api_lsock_on_sent_event(uint8_t s) {
  if (!valid(s)) return;
  GlobalLock lock;
  lsock_state.selected = s;
}

// Leaves overrun_pending set; receive_space clears it when space is free.
void os_api_lsock_on_overrun_event(uint8_t s) {
  if (!valid(s)) return;
  GlobalLock lock;
  lsock_state.selected = s;
}
