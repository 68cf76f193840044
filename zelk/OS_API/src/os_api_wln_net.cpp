// The own stack's Wi-Fi interface: frames from and to wlan0 in the form the
// nic_ layer expects of interface 2 (os_api_wln.h).
#include <cstring>

#include "net/packet_if.h"
#include "net/sock_table.h"
#include "src/wifi.h"
#include "src/zelk_api.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_wln.h"

WlnNetState wln_net;

namespace {

// Exists for its side effect: the host functions are installed during static initialisation. It
// stands after wln_net so that the object is initialised first.
const bool host_frames = (wln_net_use_host(), true);

constexpr uint8_t SNAP_HEADER[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};
constexpr uint32_t ADDRS_LEN = 12;   // destination and source MAC
constexpr uint32_t ETHER_HDR = 14;

// The transmit area in data memory; its size 0 when there is none.
uint8_t* tx_area(uint32_t* size) {
  // Base and size are kept in 256-byte units: a size of 6 means 1536 bytes.
  const uint32_t bytes = static_cast<uint32_t>(buff_state.wln_tx_buff_size) * 256;
  uint8_t* base = user_buffer_range(static_cast<uint32_t>(buff_state.wln_tx_buff_base) * 256, bytes);
  *size = base != nullptr ? bytes : 0;
  return base;
}

// Takes the next frame from the source as the chip would present it.
uint8_t wln_check_next() {
  if (wln_net.rx_frame.left != 0) return 0;
  const uint8_t* frame = nullptr;
  uint32_t len = 0;
  if (wln_net.get_packet(&frame, &len) == 0 || frame == nullptr || len < ETHER_HDR ||
      len - ETHER_HDR > sizeof wln_net.rx - ETHER_HDR - WLN_SNAP_LEN)
    return 1;
  uint8_t* rx = wln_net.rx;
  const uint32_t payload = len - ETHER_HDR;
  std::memcpy(rx, frame, ADDRS_LEN);
  put_be16(rx + ADDRS_LEN, static_cast<uint16_t>(WLN_SNAP_LEN + payload));
  std::memcpy(rx + ETHER_HDR, SNAP_HEADER, sizeof SNAP_HEADER);
  std::memcpy(rx + ETHER_HDR + 6, frame + ADDRS_LEN, 2);  // the Ethernet type
  std::memcpy(rx + ETHER_HDR + WLN_SNAP_LEN, frame + ETHER_HDR, payload);
  cursor_start(wln_net.rx_frame, rx, len + WLN_SNAP_LEN);
  return 0;
}

}  // namespace

void wln_net_use_host() {
  wln_net.init = zelk_api_wifi_net_open;
  wln_net.get_packet = zelk_api_wifi_get_packet;
  wln_net.send_packet = zelk_api_wifi_send_packet;
}

void wln_release() { cursor_release(wln_net.rx_frame); }

void wln_write(uint32_t offset, const uint8_t* src, uint32_t n) {
  uint32_t size = 0;
  uint8_t* area = tx_area(&size);
  // Also covers a missing area, whose size is 0, and keeps size - offset below from wrapping.
  if (offset >= size) return;
  if (n > size - offset) n = size - offset;
  std::memcpy(area + offset, src, n);
  if (net.ecs) update_checksum(src, n);
}

void wln_tx(uint32_t len) {
  uint32_t size = 0;
  const uint8_t* area = tx_area(&size);
  // With the length capped first, the sum cannot overflow. A full 1500-byte frame needs 1524 bytes
  // of area; a frame that fails a test is dropped silently.
  if (wln_net.opened && len <= WLN_MAX_PACKET && size >= WLN_TX_HEADROOM + len)
    wln_net.send_packet(area + WLN_TX_HEADROOM, len);
  if (!wln_net.wlnnosw) select_nic_ether();
}

uint32_t wln_max_packet_size() { return WLN_MAX_PACKET; }

const uint8_t* wln_frame_data(uint32_t offset, uint32_t len) {
  uint32_t size = 0;
  const uint8_t* area = tx_area(&size);
  const uint32_t at = WLN_TX_HEADROOM + offset;
  // Testing the start first keeps size - at from wrapping.
  return at <= size && len <= size - at ? area + at : nullptr;
}

void wln_net_input() {
  if (wln_state.wln_enabled.load() == 0) return;
  // The exchange consumes the request, so one request opens the source once; while Wi-Fi is
  // disabled it stays pending.
  if (wln_net.open_requested.exchange(0) != 0) {
    wln_net.opened = wln_net.init();
  }
  if (!wln_net.opened || wln_check_next() != 0) return;
  GlobalLock lock;
  select_nic_wln();
  // Set while the packet is processed, so that wln_tx leaves Wi-Fi selected after a reply;
  // Ethernet is selected again at the end.
  wln_net.wlnnosw = 1;
  os_api_proc_packet();
  wln_net.wlnnosw = 0;
  select_nic_ether();
}

void wln_set_available(uint8_t on) {
  GlobalLock lock;
  // Interfaces count from 1, bits from 0: interface 2 gives the mask 2.
  constexpr uint8_t WLN_BIT = 1u << (NIC_WLN - 1);
  uint8_t& available = sock_table.sock_availableinterfaces;
  available = static_cast<uint8_t>(on ? available | WLN_BIT : available & ~WLN_BIT);
}
