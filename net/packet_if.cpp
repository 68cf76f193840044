// The bottom of the own stack: the nic_ layer over the links' tables, the frame cursor,
// the running checksum, the frame dispatcher and the OS loop's input step.
#include "net/packet_if.h"

#include <cstring>

#include "net/protocols.h"
#include "src/network.h"
#include "src/wifi.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"

NetState net;

namespace {

// The address pointers are valid from the start, before net_start.
const bool ethernet_selected = (select_nic_ether(), true);

// Stays the Ethernet address if the driver fails to start; otherwise net_start requests the host's
// address over it.
constexpr uint8_t START_MAC[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0xC8};
constexpr uint8_t START_IP[4] = {1, 0, 0, 1};

}  // namespace

void net_reset(const NetDriver& driver) {
  std::memcpy(net.addr_ether, START_MAC, 6);
  std::memcpy(net.addr_ip, START_IP, 4);
  std::memset(net.gateway_ip, 0, 4);
  std::memset(net.netmask, 0, 4);
  cursor_release(net.rx);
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

// The odd flag survives between calls, so a message may be summed in pieces of odd length: 0x12 in
// one call and 0x34 in the next give 0x1200, then 0x1234.
void update_checksum(const uint8_t* data, uint32_t n) {
  uint32_t cs = net.packet_cs;
  uint8_t odd = net.csb;
  for (uint32_t i = 0; i < n; ++i) {
    cs += odd ? data[i] : static_cast<uint32_t>(data[i]) << 8;
    odd ^= 1;
    // Folding as soon as bit 31 is set keeps the sum from overflowing, as one step adds at most
    // 0xFF00.
    if (cs & 0x80000000u) cs = (cs & 0xFFFF) + (cs >> 16);
  }
  net.packet_cs = cs;
  net.csb = odd;
}

uint16_t checksum_folded() { return inet_fold(net.packet_cs); }

// --- The frame cursor

void cursor_start(FrameCursor& c, const uint8_t* data, uint32_t len) { c = {data, len, 0, len}; }

void cursor_release(FrameCursor& c) { c = {}; }

uint32_t cursor_read(FrameCursor& c, uint8_t* dst, uint32_t n, uint8_t mode) {
  if (c.data == nullptr) return 0;
  if (mode == READ_START && c.pos != 0) {
    cursor_release(c);
    return 0;
  }
  const uint32_t count = n < c.left ? n : c.left;
  const uint8_t* src = c.data + c.pos;
  if (mode != READ_SKIP) std::memcpy(dst, src, count);
  if (net.ecs) update_checksum(src, count);
  c.pos += count;
  c.left -= count;
  if (c.left == 0) cursor_release(c);
  return count;
}

// --- Interface abstraction: the selected link's table (netif.h).

namespace {

// Stops at 0 where a plain subtraction would wrap for sizes below the reserve.
uint32_t less_reserve(uint32_t size) { return size > NIC_SIZE_RESERVE ? size - NIC_SIZE_RESERVE : 0; }

}  // namespace

uint32_t nic_read(uint8_t* dst, uint32_t n, uint8_t mode) { return cursor_read(*net.nic->rx, dst, n, mode); }
void nic_write(uint32_t offset, const uint8_t* src, uint32_t n) { net.nic->write(offset, src, n); }
void nic_tx(uint32_t len) { net.nic->tx(len); }
const uint8_t* nic_frame_data(uint32_t offset, uint32_t len) { return net.nic->frame_data(offset, len); }
uint32_t nic_rx_left() { return net.nic->rx->left; }
uint32_t nic_max_tx_packet_size() { return less_reserve(net.nic->max_tx()); }
uint32_t nic_max_rx_packet_size() { return less_reserve(net.nic->max_rx()); }

uint32_t p2_nic_max_tx_packet_size(uint8_t iface) {
  const NetIf* link = netif_of(iface);
  return link != nullptr ? less_reserve(link->max_tx()) : NIC_SIZE_RESERVE;
}

uint32_t p2_nic_max_rx_packet_size(uint8_t iface) {
  const NetIf* link = netif_of(iface);
  return link != nullptr ? less_reserve(link->max_rx()) : 0;
}

const NetIf* netif_of(uint8_t iface) {
  switch (iface) {
    case NIC_ETHER:
      return &netif_ether;
    case NIC_WLN:
      return &netif_wifi;
    case NIC_PPP:
      return &netif_ppp;
    case NIC_PPPOE:
      return &netif_pppoe;
    default:
      return nullptr;
  }
}

void select_nic_link(const NetIf& link) {
  const NicAddresses a = link.addresses();
  net.nic = &link;
  net.nic_curr_iface = link.iface;
  net.nic_ip_ptr = a.ip;
  net.nic_mac_ptr = a.mac;
  net.nic_gatewayip_ptr = a.gateway;
  net.nic_netmask_ptr = a.netmask;
  net.checksum_offload_var = 0;
}

// Loopback shares Ethernet's number: selecting Ethernet keeps it.
uint8_t select_nic(uint8_t iface) {
  const uint8_t previous = net.nic_curr_iface;
  if (iface == previous) return previous;
  const NetIf* link = netif_of(iface);
  select_nic_link(link != nullptr ? *link : netif_ether);
  return previous;
}

// --- Dispatcher

void os_api_proc_packet() {
  net.ecs = 0;
  const NetIf& link = *net.nic;
  if (nic_read(net.eheader, ETH_HDR, READ_START) != ETH_HDR) return;
  if (link.snap_len != 0) {
    uint8_t snap[8];
    if (link.snap_len > sizeof snap || nic_read(snap, link.snap_len, READ_COPY) != link.snap_len) return;
    std::memcpy(net.eheader + 12, snap + link.snap_len - 2, 2);
  }
  static constexpr uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  net.bcast = std::memcmp(net.eheader, BCAST, 6) == 0 ? 1 : 0;
  // The interface is promiscuous: frames for other stations are theirs.
  if (!net.bcast && !link.loopback && std::memcmp(net.eheader, net.nic_mac_ptr, 6) != 0)
    return cursor_release(*link.rx);
  const uint16_t type = get_be16(net.eheader + 12);
  uint32_t reply = 0;
  if (type == ETH_TYPE_IP)
    reply = proc_ip();
  else if (type == ETH_TYPE_ARP)
    reply = proc_arp();
  else
    reply = proc_raw(type);
  // Padding and unread rest: the frame is done with.
  cursor_release(*link.rx);
  nic_reply(reply);
}

// len excludes the link header. A ping with 32 data bytes gives 40 from proc_icpm, 60 from proc_ip
// and 74 bytes sent.
void nic_reply(uint32_t len) {
  if (len == 0) return;
  // The sender's address must move to the front before the own one overwrites its place.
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
      // A frame from lo is read on the loopback link, for that frame only.
      if (net.frame_on_lo) select_nic_loopback();
      os_api_proc_packet();
      if (net.nic == &netif_loopback) select_nic_ether();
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
  zelk_api_network_report_too_long(os_api_net_frame_too_long);
  net_reset(host_net_driver);
  const uint8_t failed = ether_init();
  if (failed == 0) zelk_api_network_get_mac_address(net.addr_ether, 6);
  return failed;
}
