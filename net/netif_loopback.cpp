// The loopback link: the frames the driver takes from the host's "lo"
// (the relays' connections to 127.0.0.1). They are read and answered as on
// Ethernet, whose number they carry, with two differences: their
// destination MAC is not the own one, and 127/8 addresses are at home
// here (from any other link they are martians).
#include "net/packet_if.h"

constinit const NetIf netif_loopback = ether_ops(true);

void select_nic_loopback() { select_nic_link(netif_loopback); }
