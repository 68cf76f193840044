// IPv4 reception and the in-place reply header.
#include <cstring>

#include "net/net_random.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {

constexpr uint8_t LOOPBACK[4] = {127, 0, 0, 1};
constexpr uint8_t IP_BCAST[4] = {255, 255, 255, 255};
constexpr uint16_t IP_MORE_FRAGMENTS = 0x2000;
constexpr uint16_t IP_FRAGMENT_OFFSET = 0x1FFF;

bool header_ok(const uint8_t* h) { return h[0] == 0x45 && inet_fold(inet_sum(h, 20)) == 0xFFFF; }

bool in_loopback_net(const uint8_t* ip) { return ip[0] == 127; }

void fill_ip_header(uint8_t* h, uint16_t total_len, uint8_t proto, const uint8_t* src, const uint8_t* dst,
                    uint16_t flags_frag) {
  h[0] = 0x45;
  h[1] = 0;
  put_be16(h + 2, total_len);
  // Random identifications: a global counter would show an idle scanner
  // how many packets the device sends to others.
  put_be16(h + 4, static_cast<uint16_t>(net_random32()));
  put_be16(h + 6, flags_frag);
  h[8] = 255;
  h[9] = proto;
  h[10] = h[11] = 0;
  uint8_t addresses[8];  // src and dst may lie in h itself (a reply built in place)
  std::memcpy(addresses, src, 4);
  std::memcpy(addresses + 4, dst, 4);
  std::memcpy(h + 12, addresses, 8);
  put_be16(h + 10, static_cast<uint16_t>(~inet_fold(inet_sum(h, 20))));
}

}  // namespace

bool ip_is_loopback(const uint8_t* ip) { return std::memcmp(ip, LOOPBACK, 4) == 0; }

void write_ip_header(uint16_t total_len, uint8_t proto, const uint8_t* src, const uint8_t* dst, uint16_t flags_frag) {
  uint8_t h[20];
  fill_ip_header(h, total_len, proto, src, dst, flags_frag);
  net.ecs = 0;
  nic_write(IP_OFF, h, 20);
}

void write_eth_header(const uint8_t* dst_mac, uint16_t type) {
  uint8_t h[ETH_HDR];
  std::memcpy(h, dst_mac, 6);
  std::memcpy(h + 6, net.nic_mac_ptr, 6);
  put_be16(h + 12, type);
  net.ecs = 0;
  nic_write(0, h, ETH_HDR);
}

uint32_t proc_ip() {
  uint8_t* h = net.epacket;
  if (nic_read(h, 20, READ_COPY) != 20 || !header_ok(h)) return 0;
  const uint16_t total = get_be16(h + 2);
  if (total < 20) return 0;
  const uint32_t len = total - 20u;
  const uint8_t proto = h[9];
  // A fragment is never taken as a whole datagram: fragments are dropped.
  // The first one of a datagram for the own address counts it as lost.
  const uint16_t fragment = get_be16(h + 6) & (IP_MORE_FRAGMENTS | IP_FRAGMENT_OFFSET);
  if (fragment != 0) {
    if (fragment == IP_MORE_FRAGMENTS && std::memcmp(h + 16, net.nic_ip_ptr, 4) == 0) net_datagram_lost();
    return 0;
  }
  // Loopback addresses belong to lo: from any other link they are martians,
  // and a reply to one would be sent on lo, into the host's own services.
  const bool from_lo = net.nic->loopback;
  if (!from_lo && (in_loopback_net(h + 12) || in_loopback_net(h + 16))) return 0;
  if (std::memcmp(h + 16, IP_BCAST, 4) == 0) net.bcast = 1;

  uint32_t reply = 0;
  if (net.bcast) {
    if (proto != IP_PROTO_UDP) return 0;
  } else if (!ip_is_loopback(h + 16) && std::memcmp(h + 16, net.nic_ip_ptr, 4) != 0) {
    return 0;
  }
  switch (proto) {
    case IP_PROTO_UDP:
      proc_udp(len);  // a monitor request is served after the frame (udp_serve_monitor_request)
      return 0;
    case IP_PROTO_TCP:
      reply = proc_tcp(len);
      break;
    case IP_PROTO_ICMP:
      reply = proc_icpm(len);
      break;
    default:
      return 0;
  }
  if (reply == 0) return 0;
  // The reply goes back to the sender from the address it was sent to
  // (the own one; 127.0.0.1 for loopback traffic).
  uint8_t src[4];
  std::memcpy(src, ip_is_loopback(h + 16) ? LOOPBACK : net.nic_ip_ptr, 4);
  fill_ip_header(h, static_cast<uint16_t>(reply + 20), proto, src, h + 12, get_be16(h + 6));
  net.ecs = 0;
  nic_write(IP_OFF, h, 20);
  return reply + 20;
}
