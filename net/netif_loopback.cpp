// The loopback link: the frames the driver takes from the host's "lo"
// (the relays' connections to 127.0.0.1). They are read and answered as on
// Ethernet, whose number they carry, with two differences: their
// destination MAC is not the own one, and 127/8 addresses are at home
// here (from any other link they are martians).
#include "net/packet_if.h"

const NetIf netif_loopback = {NIC_ETHER,
                              &net.rx,
                              ether_write,
                              ether_tx,
                              ether_frame_data,
                              ether_max_tx_packet_size,
                              ether_max_rx_packet_size,
                              ether_addresses,
                              0,
                              true};

void select_nic_loopback() { select_nic_link(netif_loopback); }
