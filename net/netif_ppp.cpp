// The PPP link (interface 3): frames over the ppp object's serial port
// (os_api_ppp.h), assembled and received in the PPP area.
#include "net/packet_if.h"
#include "zelk/OS_API/src/os_api_ppp.h"

namespace {

// PPP has an address of its own and no gateway; the link header it is
// given leaves with the Ethernet MAC.
NicAddresses ppp_addresses() { return {ppp_state.ppp_ip, net.addr_ether, ppp_state.no_address, ppp_state.no_address}; }

}  // namespace

constinit const NetIf netif_ppp = {NIC_PPP,
                         &ppp_state.ppp_rx,
                         ppp_write,
                         ppp_tx,
                         ppp_frame_data,
                         ppp_max_tx_packet_size,
                         ppp_max_rx_packet_size,
                         ppp_addresses,
                         0,
                         false};

void select_nic_ppp() { select_nic_link(netif_ppp); }
