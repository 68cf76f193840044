// The own stack's PPP and PPPoE links and the link events.
#include "zelk/OS_API/src/os_api_ppp.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/packet_if.h"
#include "net/protocols.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/object_defaults.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_serial.h"

PppState ppp_state;

namespace {

constexpr uint8_t PPP_FLAG = 0x7E;
constexpr uint8_t PPP_ESCAPE = 0x7D;
constexpr uint8_t PPP_ESCAPE_XOR = 0x20;
constexpr uint8_t PPP_ADDRESS = 0xFF;
constexpr uint8_t PPP_CONTROL = 0x03;
constexpr uint16_t PPPOE_VER_TYPE_CODE = 0x1100;

constexpr std::array<uint16_t, 256> make_fcs_table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint16_t v = static_cast<uint16_t>(b);
    for (int i = 0; i < 8; ++i) v = static_cast<uint16_t>(v & 1 ? (v >> 1) ^ 0x8408 : v >> 1);
    table[b] = v;
  }
  return table;
}
constexpr std::array<uint16_t, 256> FCS_TABLE = make_fcs_table();

// The PPP area (buffer slot 203) in data memory.
uint32_t area_size() { return static_cast<uint32_t>(buff_state.ppp_buff_size) * 256; }
uint8_t* area() {
  const uint32_t base = static_cast<uint32_t>(buff_state.ppp_buff_base) * 256;
  const uint32_t size = area_size();
  return size != 0 ? user_buffer_range(base, size) : nullptr;
}

IoBuffer* port_io() { return os_api_serial_get_io_buffer(ppp_state.ppp_portnum); }

bool needs_escape(uint8_t b) { return b == PPP_FLAG || b == PPP_ESCAPE || b < 0x20; }

// The frame stuffed between two flags into the port's transmit buffer as
// one committed piece, ahead of anything the application has written and
// not sent; all or nothing.
void send_stuffed(const uint8_t* frame, uint32_t n) {
  IoBuffer* io = port_io();
  uint32_t stuffed = 2;
  for (uint32_t i = 0; i < n; ++i) stuffed += needs_escape(frame[i]) ? 2 : 1;
  if (io == nullptr || io->tx_area == nullptr || stuffed > io->tx_size - io->tx_written) {
    ppp_state.ppp_overflow = 1;
    return;
  }
  uint8_t* at = io->tx_area.get() + io->tx_committed;
  std::memmove(at + stuffed, at, io->tx_written - io->tx_committed);
  *at++ = PPP_FLAG;
  for (uint32_t i = 0; i < n; ++i) {
    if (needs_escape(frame[i])) {
      *at++ = PPP_ESCAPE;
      *at++ = frame[i] ^ PPP_ESCAPE_XOR;
    } else {
      *at++ = frame[i];
    }
  }
  *at = PPP_FLAG;
  io->tx_committed += stuffed;
  io->tx_written += stuffed;
}

void drop_rx(IoBuffer* io, uint32_t n) {
  std::memmove(io->rx_area.get(), io->rx_area.get() + n, io->rx_count - n);
  io->rx_count -= n;
}

// The next frame between flags in the port's receive buffer, unstuffed into
// the PPP area; its length, 0 when no whole frame is there. The closing flag
// stays as the opening one of the next frame. Bytes before the first flag,
// an aborted frame and one that overfills the receive buffer or the area
// are dropped.
// The work is bounded by the receive buffer: what is looked at is removed.
uint32_t take_frame(IoBuffer* io) {
  for (;;) {
    const uint8_t* rx = io->rx_area.get();
    const uint8_t* end = rx + io->rx_count;
    const uint8_t* open = std::find(rx, end, PPP_FLAG);
    const uint8_t* close = open == end ? end : std::find(open + 1, end, PPP_FLAG);
    if (close == end) {
      // A frame being received waits for the rest, unless it fills the
      // whole buffer and so can never fit.
      const bool waiting = open != end && (open != rx || io->rx_count < io->rx_size);
      drop_rx(io, static_cast<uint32_t>((waiting ? open : end) - rx));
      return 0;
    }
    uint8_t* dst = area();
    const uint32_t room = area_size();
    uint32_t len = 0;
    bool escaped = false, fits = dst != nullptr;
    for (const uint8_t* p = open + 1; p < close && fits; ++p) {
      if (*p == PPP_ESCAPE) {
        escaped = true;
        continue;
      }
      fits = len < room;
      if (fits) dst[len++] = escaped ? *p ^ PPP_ESCAPE_XOR : *p;
      escaped = false;
    }
    drop_rx(io, static_cast<uint32_t>(close - rx));
    if (fits && len != 0 && !escaped) return len;
    // Two flags in a row, a frame too large, or one aborted (an escape
    // right before its closing flag): look for the next one.
  }
}

bool frame_valid(const uint8_t* f, uint32_t len) {
  return len >= PPP_MIN_FRAME && ppp_fcs16(PPP_FCS_INIT, f, len) == PPP_FCS_GOOD && f[0] == PPP_ADDRESS &&
         f[1] == PPP_CONTROL;
}

// A valid frame of `len` bytes at the start of the PPP area.
void process_frame(uint32_t len) {
  const uint8_t* f = area();
  const uint16_t protocol = get_be16(f + 2);
  cursor_start(ppp_state.ppp_rx, f + PPP_HDR, len - PPP_HDR - PPP_FCS_LEN);
  const uint8_t previous = select_nic(NIC_PPP);
  // A link header as the layers above expect it: the peer stands as the
  // access concentrator's address, which the PPP sockets take as their peer.
  std::memcpy(net.eheader, net.nic_mac_ptr, 6);
  std::memcpy(net.eheader + 6, ppp_state.pppoe_acmac, 6);
  put_be16(net.eheader + 12, protocol == PPP_PROTO_IP ? ETH_TYPE_IP : protocol);
  net.bcast = 0;
  net.ecs = 0;
  if (protocol == PPP_PROTO_IP) {
    const uint32_t reply = proc_ip();
    if (reply != 0) {
      write_eth_header(ppp_state.pppoe_acmac, ETH_TYPE_IP);
      nic_tx(reply + ETH_HDR);
    }
  } else {
    proc_raw(protocol);
  }
  cursor_release(ppp_state.ppp_rx);
  select_nic(previous);
}

}  // namespace

uint16_t ppp_fcs16(uint16_t fcs, const uint8_t* data, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) fcs = static_cast<uint16_t>((fcs >> 8) ^ FCS_TABLE[(fcs ^ data[i]) & 0xFF]);
  return fcs;
}

void ppp_write(uint32_t offset, const uint8_t* data, uint32_t count) {
  uint8_t* a = area();
  if (a == nullptr || offset >= area_size() - PPP_HDR) return;
  const uint32_t at = offset + PPP_HDR;
  count = std::min(count, area_size() - at);
  std::memmove(a + at, data, count);
  if (net.ecs) update_checksum(data, count);
}

const uint8_t* ppp_frame_data(uint32_t offset, uint32_t len) {
  const uint8_t* a = area();
  if (a == nullptr || offset > area_size() - PPP_HDR || len > area_size() - PPP_HDR - offset) return nullptr;
  return a + PPP_HDR + offset;
}

void ppp_tx(uint32_t length) {
  uint8_t* f = area();
  if (f == nullptr || length < ETH_HDR || length > area_size() - PPP_HDR) return;
  const uint16_t type = get_be16(f + PPP_HDR + 12);
  const uint32_t payload = length - ETH_HDR;
  f[0] = PPP_ADDRESS;
  f[1] = PPP_CONTROL;
  put_be16(f + 2, type == ETH_TYPE_IP ? PPP_PROTO_IP : type);
  std::memmove(f + PPP_HDR, f + PPP_HDR + ETH_HDR, payload);
  const uint32_t n = PPP_HDR + payload;
  const uint16_t fcs = static_cast<uint16_t>(~ppp_fcs16(PPP_FCS_INIT, f, n));
  f[n] = static_cast<uint8_t>(fcs);
  f[n + 1] = static_cast<uint8_t>(fcs >> 8);
  send_stuffed(f, n + PPP_FCS_LEN);
}

// Escaping can double a frame: half the serial buffer.
uint32_t ppp_max_tx_packet_size() {
  const IoBuffer* io = port_io();
  return std::min(area_size(), io != nullptr ? io->tx_size / 2 : 0);
}

uint32_t ppp_max_rx_packet_size() {
  const IoBuffer* io = port_io();
  return std::min(area_size(), io != nullptr ? io->rx_size / 2 : 0);
}

void pppoe_tx(uint32_t length) {
  if (length < ETH_HDR) return;
  uint8_t* f = net.temp_buf;
  put_be16(f + 12, ETH_TYPE_PPPOE_SESSION);
  put_be16(f + 14, PPPOE_VER_TYPE_CODE);
  put_be16(f + 16, ppp_state.pppoe_session_id);
  put_be16(f + 18, static_cast<uint16_t>(length - 12));
  put_be16(f + 20, PPP_PROTO_IP);
  ether_tx(length + PPPOE_HDR);
}

void ppp_input() {
  GlobalLock lock;
  if (!ppp_state.ppp_enabled) return;
  IoBuffer* io = port_io();
  if (io == nullptr || io->rx_area == nullptr || io->rx_count == 0) return;
  // Damaged frames are skipped at once, so that a stream of them does not
  // pile up in the port's buffer: one good frame per pass, as on Ethernet.
  for (uint32_t len; (len = take_frame(io)) != 0;) {
    if (frame_valid(area(), len)) return process_frame(len);
  }
}

uint8_t os_api_ppp_enabled() { return ppp_state.ppp_enabled; }

void ppp_proc2_defaults() {
  GlobalLock lock;
  static constexpr uint8_t DEFAULT_IP[4] = {1, 0, 0, 1};
  ppp_state.ppp_portnum = 0;
  std::memcpy(ppp_state.ppp_ip, DEFAULT_IP, 4);
  std::memset(ppp_state.pppoe_ip, 0, 4);
  std::memset(ppp_state.pppoe_acmac, 0, 6);
  ppp_state.pppoe_session_id = 0;
}

uint8_t os_api_ppp_link_changed(PppLink link, uint8_t up) {
  const EventCode gprs = up != 0 ? EV_GPRS_UP : EV_GPRS_DOWN;
  const EventCode pppoe = up != 0 ? EV_PPPOE_UP : EV_PPPOE_DOWN;
  const uint8_t record[1] = {ev2_record_byte(link == PPP_LINK_GPRS ? gprs : pppoe)};
  GlobalLock lock;
  return ev2_fifo_in(record) == 0 ? 1 : 0;
}
