// ARP: answering for the own address and resolving sockets' next hops.
// There is no cache: every connection resolves its next hop anew.
#include <cstring>

#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_table.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace {

constexpr uint32_t ARP_LEN = 28;
constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

// Offsets in the ARP packet.
constexpr uint32_t OP = 6, SHA = 8, SPA = 14, THA = 18, TPA = 24;

void resolve_sockets(const uint8_t* sender_ip, const uint8_t* sender_mac) {
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    SockRecord& r = sock_rec(s);
    // A reply on Wi-Fi resolves the sockets connecting over Wi-Fi only.
    const bool on_wln = r.current_iface == NIC_WLN;
    if (r.engine_state != SST_RESOLVING || on_wln != (net.nic_curr_iface == NIC_WLN) ||
        std::memcmp(r.next_hop_ip, sender_ip, 4) != 0)
      continue;
    std::memcpy(r.remote_mac, sender_mac, 6);
    ev_fifo_in(os_ev(OS_EV_SOCK_RESOLVED, s));
  }
}

}  // namespace

uint32_t proc_arp() {
  uint8_t* a = net.epacket;
  if (nic_read(a, ARP_LEN, READ_COPY) != ARP_LEN) return 0;
  const uint16_t op = get_be16(a + OP);
  if (op == ARP_REQUEST && std::memcmp(a + TPA, net.nic_ip_ptr, 4) == 0) {
    // The request's types and sizes are not checked, but the reply carries
    // Ethernet and IPv4 addresses and says so.
    static constexpr uint8_t ETHER_IPV4[6] = {0, 1, 8, 0, 6, 4};
    std::memcpy(a, ETHER_IPV4, sizeof ETHER_IPV4);
    put_be16(a + OP, ARP_REPLY);
    std::memcpy(a + THA, a + SHA, 10);  // target hardware and protocol address := the sender's
    std::memcpy(a + SHA, net.nic_mac_ptr, 6);
    std::memcpy(a + SPA, net.nic_ip_ptr, 4);
    net.ecs = 0;
    nic_write(IP_OFF, a, ARP_LEN);
    return ARP_LEN;
  }
  if (op == ARP_REPLY && !net.bcast) resolve_sockets(a + SPA, a + SHA);
  return 0;
}

void send_arp(uint8_t s) {
  static constexpr uint8_t BCAST[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  write_eth_header(BCAST, ETH_TYPE_ARP);
  uint8_t a[ARP_LEN] = {0, 1, 8, 0, 6, 4, 0, ARP_REQUEST};
  std::memcpy(a + SHA, net.nic_mac_ptr, 6);
  std::memcpy(a + SPA, net.nic_ip_ptr, 4);
  std::memcpy(a + TPA, sock_rec(s).next_hop_ip, 4);
  nic_write(IP_OFF, a, ARP_LEN);
  nic_tx(ETH_HDR + ARP_LEN);
}
