// The links of the own stack as tables of operations, one per link
// (netif_*.cpp): the nic_ functions of packet_if.h go through the table of
// the link selected (NetState::nic), so the same protocol code runs over
// each of them.
#pragma once

#include <cstdint>

#include "net/frame_cursor.h"

// Where the selection points the nic_ address pointers.
struct NicAddresses {
  uint8_t* ip;
  uint8_t* mac;
  uint8_t* gateway;
  uint8_t* netmask;
};

struct NetIf {
  uint8_t iface;        // the number the records and events carry (NicIface)
  FrameCursor* rx;      // the frame received on the link
  // Writes into the frame being assembled at frame offset `offset` (the
  // Ethernet header at 0), adding to the running checksum while it is on.
  void (*write)(uint32_t offset, const uint8_t* src, uint32_t n);
  // Sends the frame being assembled: `len` bytes from its link header on.
  void (*tx)(uint32_t len);
  // Where frame byte `offset` of the frame being assembled lies; null when
  // `len` bytes from there do not fit.
  const uint8_t* (*frame_data)(uint32_t offset, uint32_t len);
  uint32_t (*max_tx)();  // the link's largest frame, before the nic_ reserve
  uint32_t (*max_rx)();
  NicAddresses (*addresses)();
  uint8_t snap_len;  // bytes of an LLC/SNAP header behind the link header (its last two: the type)
  bool loopback;     // the host's lo: frames for any MAC, 127/8 addresses its own
};

extern const NetIf netif_ether;
extern const NetIf netif_loopback;  // eth0's frames reader and writer, for frames from lo
extern const NetIf netif_wifi;
extern const NetIf netif_ppp;
extern const NetIf netif_pppoe;

// Points the nic_ selection at `link`.
void select_nic_link(const NetIf& link);
// The table of interface number `iface`; null for none.
const NetIf* netif_of(uint8_t iface);
