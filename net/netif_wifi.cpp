// The Wi-Fi link (interface 2): frames as the Wi-Fi chip presents them
// (os_api_wln.h): an LLC/SNAP header behind the link header carries the
// type, and the frame to send is assembled in the Wi-Fi transmit area
// behind the room of the chip's transmit header.
#include "net/packet_if.h"
#include "zelk/OS_API/src/os_api_wln.h"

namespace {

void wifi_write(uint32_t offset, const uint8_t* src, uint32_t n) { wln_write(offset + WLN_TX_HEADROOM, src, n); }

NicAddresses wifi_addresses() {
  return {wln_state.wln_ip, wln_state.wln_mac, wln_state.wln_gateway_ip, wln_state.wln_netmask};
}

}  // namespace

constinit const NetIf netif_wifi = {NIC_WLN,
                          &wln_net.rx_frame,
                          wifi_write,
                          wln_tx,
                          wln_frame_data,
                          wln_max_packet_size,
                          wln_max_packet_size,
                          wifi_addresses,
                          WLN_SNAP_LEN,
                          false};

void select_nic_wln() { select_nic_link(netif_wifi); }
