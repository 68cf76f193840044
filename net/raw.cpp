// Raw Ethernet sockets: frames of any other Ethernet type are delivered to
// the raw socket whose local port is that type; a raw socket sends its
// datagrams as bare frames. PPPoE session frames carrying IPv4 for the
// configured session are taken off here for the IP layer.
#include <cstring>

#include "net/datagram.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {

// A PPPoE session frame of the configured session from the access
// concentrator carrying IPv4 goes to the IP layer on the PPPoE interface
// (its reply leaves as a session frame); true when it was taken. Its session
// header has been read into `h`.
bool pppoe_session_ip(const uint8_t* h) {
  if (get_be16(h + 2) != ppp_state.pppoe_session_id || get_be16(h + 6) != PPP_PROTO_IP) return false;
  if (std::memcmp(net.eheader + 6, ppp_state.pppoe_acmac, 6) != 0) return false;
  const uint8_t previous = select_nic(NIC_PPPOE);
  nic_reply(proc_ip());
  select_nic(previous);
  return true;
}

}  // namespace

uint32_t proc_raw(uint16_t type) {
  net.ecs = 0;
  uint32_t got = 0;
  // The PPPoE interface reads its frames from Ethernet: a session frame that
  // came on another link, like any other session frame, is a raw frame whose
  // payload starts with the session header.
  if (type == ETH_TYPE_PPPOE_SESSION && net.nic_curr_iface == NIC_ETHER) {
    got = nic_read(str + 1, PPPOE_HDR, READ_COPY);
    if (got == PPPOE_HDR && pppoe_session_ip(str + 1)) return 0;
  }
  got += nic_read(str + 1 + got, RAW_MAX - got, READ_COPY);
  static constexpr uint8_t NO_IP[4] = {255, 255, 255, 255};
  const RxPacket p{PROTO_RAW, type, type, NO_IP, net.eheader + 6, net.nic_curr_iface, false};
  const uint8_t n = datagram_socket(p);
  if (n == 0) return 0;
  const uint8_t s = static_cast<uint8_t>(n - 1);
  datagram_record_sender(s, p);
  if (sock_table.extra[s].sink_data) return 0;
  datagram_store(s, {&p, str + 1, got, 0, false, false});
  return 0;
}

void send_raw(uint8_t s) {
  if (s >= SOCK_COUNT) return;
  const uint32_t max_len = datagram_max_payload(s);
  uint8_t hdr[DGRAM_HEADER];
  if (!datagram_next_tx(s, hdr, max_len)) return;
  const uint32_t len = static_cast<uint32_t>(hdr[DG_LEN] | hdr[DG_LEN + 1] << 8);
  net.ecs = 0;
  if (len > max_len || !datagram_copy_payload(s, ETH_HDR, len)) return datagram_sent(s);
  write_eth_header(datagram_dst_mac(s, hdr), datagram_dst_port(s, hdr));
  nic_tx(ETH_HDR + len);
  datagram_sent(s);
}
