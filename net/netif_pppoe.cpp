// The PPPoE link (interface 4): Ethernet frames that carry the 8-byte
// session header behind the link header. Every frame offset past the link
// header is shifted by it; pppoe_tx (os_api_ppp.h) fills it in. Received
// session frames are read on Ethernet's frame.
#include "net/packet_if.h"
#include "zelk/OS_API/src/os_api_ppp.h"

namespace {

uint32_t pppoe_offset(uint32_t offset) { return offset > ETH_HDR - 1 ? offset + PPPOE_HDR : offset; }

void pppoe_write(uint32_t offset, const uint8_t* src, uint32_t n) { ether_write(pppoe_offset(offset), src, n); }

const uint8_t* pppoe_frame_data(uint32_t offset, uint32_t len) { return ether_frame_data(pppoe_offset(offset), len); }

// PPP and PPPoE have an address of their own and no gateway; frames on
// PPPoE leave with the Ethernet MAC.
NicAddresses pppoe_addresses() {
  return {ppp_state.pppoe_ip, net.addr_ether, ppp_state.no_address, ppp_state.no_address};
}

}  // namespace

constinit const NetIf netif_pppoe = {NIC_PPPOE,
                           &net.rx,
                           pppoe_write,
                           pppoe_tx,
                           pppoe_frame_data,
                           ether_max_tx_packet_size,
                           ether_max_rx_packet_size,
                           pppoe_addresses,
                           0,
                           false};

void select_nic_pppoe() { select_nic_link(netif_pppoe); }
