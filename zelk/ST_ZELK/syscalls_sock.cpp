// The sock object: socket selection, properties, the application's data
// calls on the six buffers, connect/close requests, and the VM thread's
// socket event steps. UDP and raw sockets keep datagrams in their buffers
// as 16-byte record headers followed by the payload.
//
// Every call holds the global lock while it reads or writes the selected
// socket's record (the OS loop changes it under the same lock); the data
// itself moves through the buffers' transactions.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "net/datagram.h"
#include "net/http.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "src/network.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/object_defaults.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/ST_ZELK/syscalls_net.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

constexpr const char* IFACE_NAMES[4] = {"NET", "WLN", "PPP", "PPPoE"};

uint8_t cur() { return ev_state.sock_num % SOCK_COUNT; }
SockRecord& rec() { return sock_rec(cur()); }
SockExtra& extra() { return sock_table.extra[cur()]; }
uint32_t handle(SockBuffKind k) { return rec().buf.handle[k]; }
bool datagram_socket_selected() { return rec().protocol != PROTO_TCP; }
bool idle() { return rec().engine_state <= SST_CLOSED; }

// Inside the data-arrival event of the selected socket.
bool in_arrival_event() { return ev_state.ev2_code == EV_SOCK_DATA && ev_state.ev2_origin == cur(); }

uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void set_u8(uint8_t& field, uint8_t max) {
  GlobalLock lock;
  p2_set_param8(&field, max);
}
void set_u8_idle(uint8_t& field, uint8_t max) {
  GlobalLock lock;
  if (idle()) p2_set_param8(&field, max);
}
void set_u16(uint16_t& field) {
  GlobalLock lock;
  p2_set_param16(&field, 0xFFFF);
}

void get_port_list(const PortList& list) {
  GlobalLock lock;
  store_vm_string(0, {list.text, list.len});
}
void set_port_list(PortList& list) {
  GlobalLock lock;
  const StringParam text(0);
  list.len = std::min<uint8_t>(text.len, PORT_LIST_MAX);
  std::memcpy(list.text, text.chars, list.len);
}

void get_ifaces(uint8_t mask) {
  char text[32];
  size_t len = 0;
  for (uint8_t i = 0; i < 4; ++i) {
    if (!(mask & (1u << i))) continue;
    if (len != 0) text[len++] = ',';
    for (const char* c = IFACE_NAMES[i]; *c; ++c) text[len++] = *c;
  }
  store_vm_string(0, {text, len});
}

bool same_name(std::string_view a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

uint8_t parse_ifaces(std::string_view text) {
  uint8_t mask = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of(", ", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(pos, end - pos);
    for (uint8_t i = 0; i < 4; ++i)
      if (same_name(name, IFACE_NAMES[i])) mask |= static_cast<uint8_t>(1u << i);
    pos = end + 1;
  }
  return mask & sock_table.sock_availableinterfaces;
}

void queue_request(uint8_t type) { ev_fifo_in(os_ev(type, cur())); }

// Reads up to the requested count into the result string at offset 2
// (offset 2 after a 16-bit count); UDP/raw reads stop at the current
// datagram's end.
void data_get(SockBuffKind kind, bool peek, bool datagram_rule) {
  GlobalLock lock;
  if (rec().http_mode) return;
  const uint32_t h = handle(kind);
  uint32_t n = std::min<uint32_t>(os_api_user_buffer_get_string_max_length(2), cbuff_len(h) - cbuff_rt_len(h));
  if (datagram_rule && datagram_socket_selected()) n = std::min<uint32_t>(n, rec().packet_remaining);
  n = std::min<uint32_t>(n, os_api_user_buffer_get_u16(0));
  uint8_t data[VM_STRING_MAX];
  const uint16_t got = cbuff_fetch(h, data, n);
  if (peek) {
    cbuff_rt_abort(h);
  } else {
    cbuff_rt_commit(h);
    if (datagram_rule && datagram_socket_selected()) rec().packet_remaining -= std::min<uint16_t>(got, rec().packet_remaining);
  }
  store_vm_string(2, {reinterpret_cast<const char*>(data), got});
}

// Appends the string at offset 0 to a buffer and commits it.
void set_commit(SockBuffKind kind) {
  GlobalLock lock;
  const StringParam text(0);
  const uint32_t h = handle(kind);
  cbuff_store(h, reinterpret_cast<const uint8_t*>(text.chars), text.len);
  cbuff_wt_commit(h);
}

// Reads min(requested, result capacity, length) bytes and releases them.
void get_release(SockBuffKind kind) {
  GlobalLock lock;
  const uint32_t h = handle(kind);
  uint32_t n = std::min<uint32_t>(os_api_user_buffer_get_u16(0), os_api_user_buffer_get_string_max_length(2));
  uint8_t data[VM_STRING_MAX];
  const uint16_t got = cbuff_fetch(h, data, n);
  cbuff_rt_commit(h);
  store_vm_string(2, {reinterpret_cast<const char*>(data), got});
}

// The 16 bytes of a transmit record header reserved in the open write.
bool reserve_header() {
  const uint32_t tx = handle(SOCK_BUFF_TX);
  SockExtra& x = extra();
  uint8_t* p1 = nullptr;
  uint8_t* p2 = nullptr;
  const uint16_t n1 = cbuff_store_indir(tx, DGRAM_HEADER, &p1);
  const uint16_t n2 = n1 < DGRAM_HEADER ? cbuff_store_indir(tx, DGRAM_HEADER - n1, &p2) : 0;
  if (p1 == nullptr || n1 + n2 != DGRAM_HEADER) {
    cbuff_wt_abort(tx);
    return false;
  }
  x.udpbh_ptr1 = static_cast<uint32_t>(p1 - user_buffer);
  x.udpbh_ptr2 = p2 == nullptr ? 0 : static_cast<uint32_t>(p2 - user_buffer);
  x.udpbh_len = static_cast<uint8_t>(n1);
  return true;
}

void write_header(const uint8_t* h) {
  const SockExtra& x = extra();
  const uint32_t second = DGRAM_HEADER - x.udpbh_len;
  if (user_buffer_range(x.udpbh_ptr1, x.udpbh_len) == nullptr) return;
  std::memcpy(user_buffer + x.udpbh_ptr1, h, x.udpbh_len);
  if (second != 0 && user_buffer_range(x.udpbh_ptr2, second) != nullptr)
    std::memcpy(user_buffer + x.udpbh_ptr2, h + x.udpbh_len, second);
}

void skip_current_datagram(uint8_t s) {
  SockRecord& r = sock_rec(s);
  const uint32_t rx = r.buf.handle[SOCK_BUFF_RX];
  uint32_t left = r.packet_remaining;
  while (left != 0) {
    uint8_t* p = nullptr;
    const uint16_t got = cbuff_fetch_indir(rx, left, &p);
    if (got == 0) break;
    left -= got;
  }
  cbuff_rt_commit(rx);
  r.packet_remaining = 0;
}

// The next datagram of socket s becomes current: 0 done, 1 none.
uint8_t next_packet(uint8_t s) {
  SockRecord& r = sock_rec(s);
  if (r.protocol == PROTO_TCP) return 0;
  const uint32_t rx = r.buf.handle[SOCK_BUFF_RX];
  if (r.packet_remaining != 0) {
    skip_current_datagram(s);
    if (cbuff_len(rx) == 0) return 1;
  }
  uint8_t h[DGRAM_HEADER];
  if (cbuff_fetch(rx, h, DGRAM_HEADER) != DGRAM_HEADER) {
    cbuff_rt_abort(rx);
    return 1;
  }
  cbuff_rt_commit(rx);
  std::memcpy(sock_table.udpbh, h, DGRAM_HEADER);
  r.packet_remaining = get_le16(h + DG_LEN);
  r.last_bcast = (h[DG_FLAGS] & DG_BCAST) ? 1 : 0;
  return 0;
}

// The current datagram's addressing during the data-arrival event, else the
// socket's own.
bool from_current_datagram() { return datagram_socket_selected() && in_arrival_event(); }

}  // namespace

// --- Selection and fixed values

void p2_sc_sock_num_get() { p2_get_param8(ev_state.sock_num); }
void p2_sc_sock_num_set() { ev_state.sock_num = os_api_user_buffer_get_u8_max(0, SOCK_COUNT - 1); }
void p2_sc_sock_numofsock_get() { p2_get_param8(SOCK_COUNT); }

// --- Properties

void p2_sc_sock_protocol_g() { p2_get_param8(rec().protocol); }
void p2_sc_sock_protocol_s() { set_u8_idle(rec().protocol, PROTO_RAW); }
void p2_sc_sock_acceptbcast_g() { p2_get_param8(rec().accept_bcast); }
void p2_sc_sock_acceptbcast_s() { set_u8(rec().accept_bcast, 1); }
void p2_sc_targetbcast_g() { p2_get_param8(rec().target_bcast); }
void p2_sc_targetbcast_s() { set_u8(rec().target_bcast, 1); }
void p2_sc_sock_targetip_g() { p2_ddstr(1, rec().target_ip, 4); }
void p2_sc_sock_targetip_s() { p2_ddval(1, rec().target_ip, 4); }
void p2_sc_sock_targetmac_g() { p2_ddstr(1, extra().target_mac, 6); }
void p2_sc_sock_targetmac_s() { p2_ddval(1, extra().target_mac, 6); }
void p2_sc_sock_targetport_g() { p2_get_param16(rec().target_port); }
void p2_sc_sock_targetport_s() { set_u16(rec().target_port); }
void p2_sc_sock_outport_g() { p2_get_param16(rec().outport); }
void p2_sc_sock_outport_s() { set_u16(rec().outport); }
void p2_sc_sock_connectiontout_g() { p2_get_param16(rec().connection_timeout); }
void p2_sc_sock_connectiontout_s() {
  GlobalLock lock;
  p2_set_param16(&rec().connection_timeout, 0xFFFF);
  rec().timeout_counter = 0;
}
void p2_sc_sock_toutcounter_g() { p2_get_param16(rec().timeout_counter); }
void p2_sc_sock_reconmode_g() { p2_get_param8(rec().reconnect_mode); }
void p2_sc_sock_reconmode_s() { set_u8(rec().reconnect_mode, 3); }
void p2_sc_sock_inconmode_g() { p2_get_param8(rec().incoming_mode); }
void p2_sc_sock_inconmode_s() { set_u8(rec().incoming_mode, 3); }
void p2_sc_sock_inconenabledmaster_g() { p2_get_param8(sock_table.sock_inconenabledmaster); }
void p2_sc_sock_inconenabledmaster_s() { set_u8(sock_table.sock_inconenabledmaster, 1); }
void p2_sc_sock_localportlist_g() { get_port_list(rec().local_ports); }
void p2_sc_sock_localportlist_s() { set_port_list(rec().local_ports); }
void p2_sc_sock_httpportlist_g() { get_port_list(rec().http_ports); }
void p2_sc_sock_httpportlist_s() {
  set_port_list(rec().http_ports);
  char list[PORT_LIST_MAX + 1];
  {
    GlobalLock lock;
    std::memcpy(list, rec().http_ports.text, rec().http_ports.len);
    list[rec().http_ports.len] = 0;
  }
  zelk_api_network_set_http_ports(cur(), list);  // starts processes: outside the lock
}
void p2_sc_sock_splittcppackets_g() { p2_get_param8(rec().split_packets); }
void p2_sc_sock_splittcppackets_s() { set_u8_idle(rec().split_packets, 1); }
void p2_sc_sock_inbandcommands_g() { p2_get_param8(rec().inband); }
void p2_sc_sock_inbandcommands_s() { set_u8_idle(rec().inband, 1); }
void p2_sc_sock_escchar_g() { p2_get_param8(rec().escape_char); }
void p2_sc_sock_escchar_s() { set_u8_idle(rec().escape_char, 255); }
void p2_sc_sock_endchar_g() { p2_get_param8(rec().end_char); }
void p2_sc_sock_endchar_s() { set_u8_idle(rec().end_char, 255); }
void p2_sc_sock_sinkdata_g() { p2_get_param8(extra().sink_data); }
void p2_sc_sock_sinkdata_s() { set_u8(extra().sink_data, 1); }
void p2_sc_sock_gendataarrivalevent_g() { p2_get_param8(rec().gen_data_arrival); }
void p2_sc_sock_gendataarrivalevent_s() { set_u8(rec().gen_data_arrival, 1); }

void p2_sc_sock_targetinterface_g() { p2_get_param8(rec().target_iface); }
void p2_sc_sock_targetinterface_s() {
  GlobalLock lock;
  uint8_t& t = rec().target_iface;
  p2_set_param8(&t, NIC_PPPOE);
  if (t != 0 && !(sock_table.sock_availableinterfaces & (1u << (t - 1)))) t = 0;
}
void p2_sc_sock_currentinterface_g() {
  GlobalLock lock;
  p2_get_param8(from_current_datagram() ? sock_table.udpbh[DG_FLAGS] & 0x7F : rec().current_iface);
}
void p2_sc_sock_allowedinterfaces_g() { get_ifaces(extra().allowed_ifaces); }
void p2_sc_sock_allowedinterfaces_s() {
  const StringParam text(0);
  GlobalLock lock;
  extra().allowed_ifaces = parse_ifaces(text.view());
}
void p2_sc_sock_availableinterfaces_g() { get_ifaces(sock_table.sock_availableinterfaces); }

void p2_sc_sock_state_get() { p2_get_param8(rec().reported_state); }
void p2_sc_sock_statesimple_get() { p2_get_param8(rec().reported_state / 32); }
void p2_sc_sock_localport_get() { p2_get_param16(rec().local_port); }
void p2_sc_sock_remoteport_g() {
  GlobalLock lock;
  p2_get_param16(datagram_socket_selected() ? get_le16(sock_table.udpbh + DG_PORT) : rec().remote_port);
}
void p2_sc_sock_remoteip_g() {
  GlobalLock lock;
  p2_ddstr(1, from_current_datagram() ? sock_table.udpbh + DG_IP : rec().remote_ip, 4);
}
void p2_sc_sock_remotemac_g() {
  GlobalLock lock;
  p2_ddstr(1, from_current_datagram() ? sock_table.udpbh + DG_MAC : rec().remote_mac, 6);
}
void p2_sc_bcast_get() {
  GlobalLock lock;
  p2_get_param8(from_current_datagram() ? sock_table.udpbh[DG_FLAGS] >> 7 : rec().last_bcast);
}
void p2_sc_sock_rxpacketlen_get() { p2_get_param16(rec().packet_remaining); }

// --- Requests to the OS loop

void p2_sc_sock_connect() { queue_request(OS_EV_SOCK_CONNECT); }
void p2_sc_sock_close() {
  if (!rec().http_mode) queue_request(OS_EV_SOCK_CLOSE);
}
void p2_sc_sock_reset() {
  if (!rec().http_mode) queue_request(OS_EV_SOCK_RESET);
}
void p2_sc_sock_discard() {
  if (!rec().http_mode) queue_request(OS_EV_SOCK_DISCARD);
}

// --- Data

void p2_sc_sock_getdata() { data_get(SOCK_BUFF_RX, false, true); }
void p2_sc_sock_peekdata() { data_get(SOCK_BUFF_RX, true, true); }
void p2_sock_gettxdata() { data_get(SOCK_BUFF_TX, false, false); }
void p2_sock_getrpldata() { get_release(SOCK_BUFF_RPL); }
void p2_sock_gettx2data() { get_release(SOCK_BUFF_TX2); }

void p2_sc_sock_setdata() {
  GlobalLock lock;
  if (!http_setdata_allowed(cur())) return;
  const StringParam text(0);
  const uint32_t tx = handle(SOCK_BUFF_TX);
  uint32_t n = text.len;
  if (datagram_socket_selected()) {
    if (cbuff_wt_len(tx) == 0 && !reserve_header()) return;
    const uint32_t written = cbuff_wt_len(tx) - DGRAM_HEADER;
    const uint32_t max = datagram_max_payload(cur());
    n = written >= max ? 0 : std::min(n, max - written);
  }
  cbuff_store(tx, reinterpret_cast<const uint8_t*>(text.chars), n);
}

void p2_sc_sock_send() {
  GlobalLock lock;
  SockRecord& r = rec();
  if (!http_setdata_allowed(cur())) return;
  const uint32_t tx = handle(SOCK_BUFF_TX);
  if (r.protocol == PROTO_TCP) return cbuff_wt_commit(tx);
  if (cbuff_wt_len(tx) == 0 && !reserve_header()) return;
  uint8_t h[DGRAM_HEADER];
  std::memcpy(h, sock_table.udpbh, DGRAM_HEADER);
  const uint32_t len = cbuff_wt_len(tx) - DGRAM_HEADER;
  h[DG_LEN] = static_cast<uint8_t>(len);
  h[DG_LEN + 1] = static_cast<uint8_t>(len >> 8);
  h[DG_ADDR] = in_arrival_event() && r.engine_state == SST_CONNECTED ? 1 : 0;
  h[DG_FLAGS] = static_cast<uint8_t>((h[DG_FLAGS] & 0x7F) | (r.connected_at_once ? DG_BCAST : 0));
  write_header(h);
  cbuff_wt_commit(tx);
  sock_send_datagrams_now(cur());
}

void p2_sc_sock_nextpacket() {
  GlobalLock lock;
  p2_get_param8(next_packet(cur()));
}

void p2_sc_sock_rxclear() {
  GlobalLock lock;
  if (rec().http_mode) return;
  cbuff_clear(handle(SOCK_BUFF_RX));
  rec().packet_remaining = 0;
}

void p2_sc_sock_txclear() {
  GlobalLock lock;
  if (idle()) cbuff_clear(handle(SOCK_BUFF_TX));
}

void p2_sc_sock_notifysent() {
  GlobalLock lock;
  if (rec().http_mode) return;
  extra().ev2_sock_sent_level = os_api_user_buffer_get_u16(0);
  const bool from_sent_event = ev_state.ev2_code == EV_SOCK_SENT && ev_state.ev2_origin == cur();
  ev_state.en_ev2_sock_sent[cur()].store(from_sent_event ? EV_ARMED : EV_ENABLED);
}

namespace {
void inband_read(bool peek) {
  GlobalLock lock;
  const uint32_t h = handle(SOCK_BUFF_CMD);
  uint8_t data[VM_STRING_MAX];
  const uint16_t got = cbuff_fetch(h, data, os_api_user_buffer_get_string_max_length(0));
  if (peek)
    cbuff_rt_abort(h);
  else
    cbuff_rt_commit(h);
  store_vm_string(0, {reinterpret_cast<const char*>(data), got});
}
}  // namespace

void p2_sc_sock_getinband() { inband_read(false); }
void p2_sc_sock_peekinband() { inband_read(true); }
void p2_sc_sock_setsendinband() {
  GlobalLock lock;
  const StringParam text(0);
  const uint32_t h = handle(SOCK_BUFF_RPL);
  if (cbuff_free(h) < cbuff_wt_len(h) + text.len) return;
  cbuff_store(h, reinterpret_cast<const uint8_t*>(text.chars), text.len);
  cbuff_wt_commit(h);
}

void p2_sc_sock_redir() {
  const uint8_t code = os_api_user_buffer_get_u8(0);
  os_api_user_buffer_set_u8(1, p2_rx_redir(code, BUFF_RQ_SOCKET, cur()));
}
void p2_sock_get_redir() {}

void p2_sock_setcommitrxdata() {
  if (rec().protocol == PROTO_TCP && !rec().http_mode) set_commit(SOCK_BUFF_RX);
}
void p2_sock_setcommitcmddata() { set_commit(SOCK_BUFF_CMD); }
void p2_sock_setcommitvardata() { set_commit(SOCK_BUFF_VAR); }
void p2_sock_setcommittx2data() { set_commit(SOCK_BUFF_TX2); }

// --- Buffer sizes and lengths (32-bit results)

namespace {
void committed_minus_read(SockBuffKind k) {
  const uint32_t h = handle(k);
  p2_get_param32(cbuff_len(h) - cbuff_rt_len(h));
}
void committed_plus_open(SockBuffKind k) {
  const uint32_t h = handle(k);
  p2_get_param32(cbuff_len(h) + cbuff_wt_len(h));
}
void free_minus_open(SockBuffKind k) {
  const uint32_t h = handle(k);
  const uint32_t f = cbuff_free(h);
  const uint32_t w = cbuff_wt_len(h);
  p2_get_param32(f > w ? f - w : 0);
}
}  // namespace

void p2_sc_sock_rxbuffsize_g() { p2_get_param32(cbuff_cap(handle(SOCK_BUFF_RX))); }
void p2_sc_sock_txbuffsize_g() { p2_get_param32(cbuff_cap(handle(SOCK_BUFF_TX))); }
void p2_sc_sock_cmdbuffsize_g() { p2_get_param32(cbuff_cap(handle(SOCK_BUFF_CMD))); }
void p2_sc_sock_rplbuffsize_g() { p2_get_param32(cbuff_cap(handle(SOCK_BUFF_RPL))); }
void p2_sc_sock_varbuffsize_g() { p2_get_param32(cbuff_cap(handle(SOCK_BUFF_VAR))); }
void p2_sc_sock_tx2buffsize_g() { p2_get_param32(cbuff_cap(handle(SOCK_BUFF_TX2))); }
void p2_sc_sock_rxlen_g() { committed_minus_read(SOCK_BUFF_RX); }
void p2_sc_sock_cmdlen_g() { committed_minus_read(SOCK_BUFF_CMD); }
void p2_sc_sock_varlen_g() { committed_minus_read(SOCK_BUFF_VAR); }
void p2_sc_sock_txlen_g() { committed_plus_open(SOCK_BUFF_TX); }
void p2_sc_sock_rpllen_g() { committed_plus_open(SOCK_BUFF_RPL); }
void p2_sc_sock_tx2len_g() { committed_plus_open(SOCK_BUFF_TX2); }
void p2_sc_sock_txfree_g() { free_minus_open(SOCK_BUFF_TX); }
void p2_sc_sock_rplfree_g() { free_minus_open(SOCK_BUFF_RPL); }
void p2_sc_sock_newtxlen() {
  const uint32_t open = cbuff_wt_len(handle(SOCK_BUFF_TX));
  p2_get_param32(datagram_socket_selected() && open >= DGRAM_HEADER ? open - DGRAM_HEADER : open);
}

// --- The VM thread's socket event steps (net/sock_events.h)

uint8_t sock_is_http(uint8_t s) { return sock_rec(s).protocol == PROTO_TCP && sock_rec(s).http_mode; }
void sock_rx_discard(uint8_t s) {
  GlobalLock lock;
  cbuff_clear(sock_rec(s).buf.handle[SOCK_BUFF_RX]);
}
uint8_t sock_next_packet(uint8_t s) {
  GlobalLock lock;
  return next_packet(s % SOCK_COUNT) == 0 ? 1 : 0;
}
void sock_data_event_done(uint8_t s) {
  GlobalLock lock;
  if (sock_rec(s).protocol != PROTO_TCP && sock_rec(s).packet_remaining != 0) skip_current_datagram(s % SOCK_COUNT);
}
void sock_store_state(uint8_t s, uint8_t state) {
  GlobalLock lock;
  sock_rec(s).event_state = state;
}
void sock_state_event_done(uint8_t s) {
  GlobalLock lock;
  SockRecord& r = sock_rec(s);
  if (r.engine_state != SST_CLOSED) return;
  cbuff_rt_abort(r.buf.handle[SOCK_BUFF_TX]);
  r.engine_state = SST_IDLE;
}
// Also after the peer's FIN: our direction stays open until our own.
uint8_t sock_established(uint8_t s) {
  GlobalLock lock;
  const SockRecord& r = sock_rec(s);
  return r.engine_state == SST_CONNECTED || (r.protocol == PROTO_TCP && sock_can_send(r)) ? 1 : 0;
}
void sock_tx_abort_write(uint8_t s) { cbuff_wt_abort(sock_rec(s).buf.handle[SOCK_BUFF_TX]); }
void sock_sent_rearm_full(uint8_t s) {
  GlobalLock lock;
  sock_table.extra[s % SOCK_COUNT].ev2_sock_sent_level =
      static_cast<uint16_t>(std::min<uint32_t>(cbuff_cap(sock_rec(s).buf.handle[SOCK_BUFF_TX]), 0xFFFF));
  ev_state.en_ev2_sock_sent[s % SOCK_COUNT].store(EV_ENABLED);
}

void sock_proc2_defaults() {
  GlobalLock lock;
  std::memset(sock_table.udpbh, 0, sizeof sock_table.udpbh);
}
