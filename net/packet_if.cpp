#include "net/packet_if.h"

#include <cstring>

#include "net/protocols.h"
#include "src/network.h"
#include "src/wifi.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_hooks.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"
#include "zelk/OS_API/src/os_api_wln.h"

NetState net;

namespace {

// The address pointers are valid from the start, before net_start.
const bool ethernet_selected = (select_nic_ether(), true);

constexpr uint8_t START_MAC[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0xC8};
constexpr uint8_t START_IP[4] = {1, 0, 0, 1};

void release_frame() {
  net.frame = nullptr;
  net.frame_len = net.frame_left = net.frame_pos = 0;
}

}  // namespace

void net_reset(const NetDriver& driver) {
  std::memcpy(net.addr_ether, START_MAC, 6);
  std::memcpy(net.addr_ip, START_IP, 4);
  std::memset(net.gateway_ip, 0, 4);
  std::memset(net.netmask, 0, 4);
  release_frame();
  net.initialised = 0;
  net.filtered = 0;
  net.packet_cs = 0;
  net.csb = net.ecs = 0;
  net.bcast = 0;
  net.datagrams_lost = 0;
  net.driver = driver;
  select_nic_ether();
}

// --- Running checksum

void checksum_start() {
  net.packet_cs = 0;
  net.csb = 0;
}

void update_checksum(const uint8_t* data, uint32_t n) {
  uint32_t cs = net.packet_cs;
  uint8_t odd = net.csb;
  for (uint32_t i = 0; i < n; ++i) {
    cs += odd ? data[i] : static_cast<uint32_t>(data[i]) << 8;
    odd ^= 1;
    if (cs & 0x80000000u) cs = (cs & 0xFFFF) + (cs >> 16);
  }
  net.packet_cs = cs;
  net.csb = odd;
}

uint16_t checksum_folded() { return inet_fold(net.packet_cs); }

uint32_t inet_sum(const uint8_t* data, uint32_t n, uint32_t sum) {
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += get_be16(data + i);
  if (n & 1) sum += static_cast<uint32_t>(data[n - 1]) << 8;
  return sum;
}

uint16_t inet_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// --- Frame reader and writer

uint8_t ether_init() {
  if (net.initialised || net.driver.init == nullptr || net.driver.init() == 0) return 1;
  net.initialised = 1;
  return 0;
}

uint8_t ether_check_next() {
  if (!net.initialised) return 1;
  if (net.frame_left != 0) return 0;
  // The OS loop sleeps 1 ms in every pass already: a second sleep here would
  // halve the frames a pass can take.
  const uint8_t* frame = nullptr;
  uint32_t len = 0;
  if (net.driver.get_packet(&frame, &len) == 0 || frame == nullptr || len == 0) return 1;
  net.frame = frame;
  net.frame_on_lo = net.driver.from_loopback != nullptr && net.driver.from_loopback() ? 1 : 0;
  net.frame_len = net.frame_left = len;
  net.frame_pos = 0;
  return 0;
}

uint32_t ether_read(uint8_t* dst, uint32_t n, uint8_t mode) {
  if (net.frame == nullptr) return 0;
  if (mode == READ_START && net.frame_pos != 0) {
    release_frame();
    return 0;
  }
  const uint32_t count = n < net.frame_left ? n : net.frame_left;
  const uint8_t* src = net.frame + net.frame_pos;
  if (mode != READ_SKIP) std::memcpy(dst, src, count);
  if (net.ecs) update_checksum(src, count);
  net.frame_pos += count;
  net.frame_left -= count;
  if (net.frame_left == 0) release_frame();
  return count;
}

void ether_release() { release_frame(); }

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

// --- Interface abstraction. Ethernet, PPP over the ppp object's serial port,
// PPPoE (Ethernet frames with the session header) and, while it is enabled,
// Wi-Fi (os_api_wln.h) are present on this host.

namespace {

// PPPoE frames keep the 8-byte session header behind the link header.
uint32_t pppoe_offset(uint32_t offset) { return offset > ETH_HDR - 1 ? offset + PPPOE_HDR : offset; }

uint32_t less_reserve(uint32_t size) { return size > NIC_SIZE_RESERVE ? size - NIC_SIZE_RESERVE : 0; }

}  // namespace

uint32_t nic_read(uint8_t* dst, uint32_t n, uint8_t mode) {
  switch (net.nic_curr_iface) {
    case NIC_ETHER:
    case NIC_PPPOE:
      return ether_read(dst, n, mode);
    case NIC_PPP:
      return ppp_read(mode == READ_SKIP ? nullptr : dst, n);
    case NIC_WLN:
      return wln_read(dst, n, mode);
    default:
      return 0;
  }
}

void nic_write(uint32_t offset, const uint8_t* src, uint32_t n) {
  switch (net.nic_curr_iface) {
    case NIC_ETHER:
      return ether_write(offset, src, n);
    case NIC_PPPOE:
      return ether_write(pppoe_offset(offset), src, n);
    case NIC_PPP:
      return ppp_write(offset, src, n);
    case NIC_WLN:
      return wln_write(offset + WLN_TX_HEADROOM, src, n);
    default:
      return;
  }
}

void nic_tx(uint32_t len) {
  switch (net.nic_curr_iface) {
    case NIC_ETHER:
      return ether_tx(len);
    case NIC_PPPOE:
      return pppoe_tx(len);
    case NIC_PPP:
      return ppp_tx(len);
    case NIC_WLN:
      return wln_tx(len);
    default:
      return;
  }
}

const uint8_t* nic_frame_data(uint32_t offset, uint32_t len) {
  if (net.nic_curr_iface == NIC_PPP) return ppp_frame_data(offset, len);
  if (net.nic_curr_iface == NIC_WLN) return wln_frame_data(offset, len);
  if (net.nic_curr_iface == NIC_PPPOE) offset = pppoe_offset(offset);
  return offset <= TEMP_BUF_SIZE && len <= TEMP_BUF_SIZE - offset ? net.temp_buf + offset : nullptr;
}

uint32_t nic_rx_left() {
  switch (net.nic_curr_iface) {
    case NIC_ETHER:
    case NIC_PPPOE:
      return net.frame_left;
    case NIC_PPP:
      return ppp_state.ppp_rx_len;
    case NIC_WLN:
      return wln_net.rx_left;
    default:
      return 0;
  }
}

uint32_t nic_max_tx_packet_size() { return p2_nic_max_tx_packet_size(net.nic_curr_iface); }
uint32_t nic_max_rx_packet_size() { return p2_nic_max_rx_packet_size(net.nic_curr_iface); }

uint32_t p2_nic_max_tx_packet_size(uint8_t iface) {
  switch (iface) {
    case NIC_ETHER:
    case NIC_PPPOE:
      return ETHER_MAX_TX - NIC_SIZE_RESERVE;
    case NIC_PPP:
      return less_reserve(ppp_max_tx_packet_size());
    case NIC_WLN:
      return less_reserve(wln_max_packet_size());
    default:
      return NIC_SIZE_RESERVE;
  }
}

uint32_t p2_nic_max_rx_packet_size(uint8_t iface) {
  switch (iface) {
    case NIC_ETHER:
    case NIC_PPPOE:
      return ETHER_MAX_RX - NIC_SIZE_RESERVE;
    case NIC_PPP:
      return less_reserve(ppp_max_rx_packet_size());
    case NIC_WLN:
      return less_reserve(wln_max_packet_size());
    default:
      return 0;
  }
}

void select_nic_ether() {
  net.nic_curr_iface = NIC_ETHER;
  net.nic_ip_ptr = net.addr_ip;
  net.nic_mac_ptr = net.addr_ether;
  net.nic_gatewayip_ptr = net.gateway_ip;
  net.nic_netmask_ptr = net.netmask;
  net.checksum_offload_var = 0;
}

void select_nic_ethernet() { select_nic_ether(); }

// PPP and PPPoE have an address of their own and no gateway; frames on
// PPPoE leave with the Ethernet MAC.
void select_nic_ppp() {
  net.nic_curr_iface = NIC_PPP;
  net.nic_ip_ptr = ppp_state.ppp_ip;
  net.nic_mac_ptr = net.addr_ether;
  net.nic_gatewayip_ptr = ppp_state.no_address;
  net.nic_netmask_ptr = ppp_state.no_address;
  net.checksum_offload_var = 0;
}

void select_nic_pppoe() {
  select_nic_ppp();
  net.nic_curr_iface = NIC_PPPOE;
  net.nic_ip_ptr = ppp_state.pppoe_ip;
}

uint8_t select_nic(uint8_t iface) {
  const uint8_t previous = net.nic_curr_iface;
  if (iface == previous) return previous;
  if (iface == NIC_PPP)
    select_nic_ppp();
  else if (iface == NIC_PPPOE)
    select_nic_pppoe();
  else if (iface == NIC_WLN)
    select_nic_wln();
  else
    select_nic_ether();
  return previous;
}

// --- Dispatcher

void os_api_proc_packet() {
  net.ecs = 0;
  if (nic_read(net.eheader, ETH_HDR, READ_START) != ETH_HDR) return;
  if (net.nic_curr_iface == NIC_WLN) {
    // An LLC/SNAP header follows; its last two bytes are the Ethernet type.
    uint8_t snap[WLN_SNAP_LEN];
    if (nic_read(snap, sizeof snap, READ_COPY) != sizeof snap) return;
    std::memcpy(net.eheader + 12, snap + 6, 2);
  }
  static constexpr uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  net.bcast = std::memcmp(net.eheader, BCAST, 6) == 0 ? 1 : 0;
  // The interface is promiscuous: frames for other stations are theirs.
  if (!net.bcast && !net.frame_on_lo && std::memcmp(net.eheader, net.nic_mac_ptr, 6) != 0) return ether_release();
  const uint16_t type = get_be16(net.eheader + 12);
  uint32_t reply = 0;
  if (type == ETH_TYPE_IP)
    reply = proc_ip();
  else if (type == ETH_TYPE_ARP)
    reply = proc_arp();
  else
    reply = proc_raw(type);
  // Padding and unread rest: the frame is done with.
  if (net.nic_curr_iface == NIC_WLN)
    wln_release();
  else
    ether_release();
  nic_reply(reply);
}

void nic_reply(uint32_t len) {
  if (len == 0) return;
  std::memcpy(net.eheader, net.eheader + 6, 6);
  std::memcpy(net.eheader + 6, net.nic_mac_ptr, 6);
  net.ecs = 0;
  nic_write(0, net.eheader, ETH_HDR);
  nic_tx(len + ETH_HDR);
}

// The frames waiting, each processed under the global lock (the socket
// records are shared with the VM thread's system calls), which is given up
// between frames.
namespace {

// The kernel drops what the stack would (frames of the host's own traffic
// on eth0, which shares the MAC), so that they cost no pass.
void refresh_filter() {
  if (!net.initialised || net.driver.filter == nullptr) return;
  GlobalLock lock;
  if (net.filtered && std::memcmp(net.filter_mac, net.addr_ether, 6) == 0 &&
      std::memcmp(net.filter_ip, net.addr_ip, 4) == 0)
    return;
  std::memcpy(net.filter_mac, net.addr_ether, 6);
  std::memcpy(net.filter_ip, net.addr_ip, 4);
  net.filtered = 1;
  net.driver.filter(net.filter_mac, net.filter_ip);
}

}  // namespace

bool os_api_net_input() {
  refresh_filter();
  ppp_input();
  for (unsigned k = 0; k < NET_FRAMES_PER_PASS; ++k) {
    if (ether_check_next() != 0) return false;
    {
      GlobalLock lock;
      os_api_proc_packet();
    }
    if (monitor_link.request_pending != 0) udp_serve_monitor_request();
    // A monitor request that waited for the VM may have frozen the loop.
    if (os_state.frozen) return false;
  }
  return true;
}

unsigned os_api_net_wait_fds(int* fds) {
  const unsigned n = zelk_api_network_rx_fds(fds);
  fds[n] = zelk_api_wifi_frame_fd();
  return n + 1;
}

uint8_t* os_api_net_mac() { return net.addr_ether; }

void net_datagram_lost() {
  ++net.datagrams_lost;
  ev_fifo_in(OS_EV_NIC_OVERFLOW);
}

// Only an IPv4 packet for the own address counts: eth0 also carries the
// host's own traffic, in frames the host's offloads may make longer.
void os_api_net_frame_too_long(const uint8_t* head, uint32_t len) {
  static constexpr uint8_t BCAST_IP[4] = {255, 255, 255, 255};
  if (len < L4_OFF || get_be16(head + 12) != ETH_TYPE_IP) return;
  const uint8_t* dst = head + IP_OFF + 16;
  if (std::memcmp(dst, net.addr_ip, 4) == 0 || std::memcmp(dst, BCAST_IP, 4) == 0) net_datagram_lost();
}

int net_start() {
  net_reset(host_net_driver);
  const uint8_t failed = ether_init();
  if (failed == 0) zelk_api_network_get_mac_address(net.addr_ether, 6);
  return failed;
}
