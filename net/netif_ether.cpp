// The Ethernet link (interface 1): frames from and to the host's packet
// sockets through the driver (NetDriver), read from the frame the driver
// holds, assembled in temp_buf.
#include <cstring>

#include "net/packet_if.h"
#include "src/zelk_api.h"

uint8_t ether_init() {
  if (net.initialised || net.driver.init == nullptr || net.driver.init() == 0) return 1;
  net.initialised = 1;
  return 0;
}

uint8_t ether_check_next() {
  if (!net.initialised) return 1;
  if (net.rx.left != 0) return 0;
  // The OS loop sleeps 1 ms in every pass already: a second sleep here would
  // halve the frames a pass can take.
  const uint8_t* frame = nullptr;
  uint32_t len = 0;
  if (net.driver.get_packet(&frame, &len) == 0 || frame == nullptr || len == 0) return 1;
  cursor_start(net.rx, frame, len);
  net.frame_on_lo = net.driver.from_loopback != nullptr && net.driver.from_loopback() ? 1 : 0;
  return 0;
}

uint32_t ether_read(uint8_t* dst, uint32_t n, uint8_t mode) { return cursor_read(net.rx, dst, n, mode); }

void ether_write(uint32_t offset, const uint8_t* src, uint32_t n) {
  if (offset >= TEMP_BUF_SIZE) return;
  if (n > TEMP_BUF_SIZE - offset) n = TEMP_BUF_SIZE - offset;
  std::memcpy(net.temp_buf + offset, src, n);
  if (net.ecs) update_checksum(src, n);
}

void ether_tx(uint32_t len) {
  if (!net.initialised || len > TEMP_BUF_SIZE) return;
  net.driver.send_packet(net.temp_buf, len);
}

void ether_discard() {}
uint8_t ether_chk_link() { return zelk_api_network_get_link_state(); }
uint32_t ether_max_tx_packet_size() { return ETHER_MAX_TX; }
uint32_t ether_max_rx_packet_size() { return ETHER_MAX_RX; }

const uint8_t* ether_frame_data(uint32_t offset, uint32_t len) {
  return offset <= TEMP_BUF_SIZE && len <= TEMP_BUF_SIZE - offset ? net.temp_buf + offset : nullptr;
}

NicAddresses ether_addresses() { return {net.addr_ip, net.addr_ether, net.gateway_ip, net.netmask}; }

constinit const NetIf netif_ether = ether_ops(false);

void select_nic_ether() { select_nic_link(netif_ether); }
void select_nic_ethernet() { select_nic_ether(); }
