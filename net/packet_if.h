// The bottom of the own TCP/IP stack: the single-frame reader and writer
// (ether_, net/netif_ether.cpp), the network-interface abstraction (nic_,
// select_nic_) over the links' tables (netif.h), the running checksum and
// the frame dispatcher.
// Everything here runs on the OS main loop thread.
//
// Frames come from and go to a NetDriver: the host's packet sockets
// (src/network) in the runtime, a fake in the in-process tests.
#pragma once

#include <cstdint>

#include "net/inet_checksum.h"
#include "net/netif.h"
#include "src/network.h"

// FRAME_BUF_SIZE, the longest frame taken in: src/network.h.
inline constexpr uint32_t ETHER_FRAME_MAX = 1514;
inline constexpr uint32_t TEMP_BUF_SIZE = 1536;   // transmit frame
inline constexpr uint32_t ETHER_MAX_TX = 1536;
inline constexpr uint32_t ETHER_MAX_RX = 65535;
inline constexpr uint32_t NIC_SIZE_RESERVE = 100;  // room the nic_ sizes keep for headers

// Fixed offsets of the layers in a frame.
inline constexpr uint32_t ETH_HDR = 14;
inline constexpr uint32_t IP_OFF = 14;
inline constexpr uint32_t L4_OFF = 34;
inline constexpr uint32_t ICMP_DATA_OFF = 38;
inline constexpr uint32_t UDP_DATA_OFF = 42;

inline constexpr uint16_t ETH_TYPE_IP = 0x0800;
inline constexpr uint16_t ETH_TYPE_ARP = 0x0806;

enum NicIface : uint8_t { NIC_NONE = 0, NIC_ETHER = 1, NIC_WLN = 2, NIC_PPP = 3, NIC_PPPOE = 4 };

struct NetState {
  // The Ethernet identity (the net object's addresses), network order.
  uint8_t addr_ether[6];
  uint8_t addr_ip[4];
  uint8_t gateway_ip[4];
  uint8_t netmask[4];

  FrameCursor rx;  // current frame of the reader
  uint8_t initialised;
  // The addresses the driver's filter was last given (filtered: given once).
  uint8_t filter_mac[6];
  uint8_t filter_ip[4];
  uint8_t filtered;
  uint8_t frame_on_lo;  // the current frame came from the loopback interface

  uint8_t temp_buf[TEMP_BUF_SIZE];  // the frame being assembled

  // Interface selection: the link's table and number, and its addresses.
  const NetIf* nic;
  uint8_t nic_curr_iface;
  uint8_t* nic_ip_ptr;
  uint8_t* nic_mac_ptr;
  uint8_t* nic_gatewayip_ptr;
  uint8_t* nic_netmask_ptr;
  uint8_t checksum_offload_var;  // always 0 here: every checksum is done in software

  // Running checksum: added to while ecs is set; csb toggles per byte.
  uint32_t packet_cs;
  uint8_t csb;
  uint8_t ecs;

  // Scratch of the frame being processed.
  uint8_t eheader[14];
  uint8_t bcast;
  uint8_t epacket[28];  // IP header or ARP packet
  uint8_t phdr[20];     // transport header
  // Datagrams for the own address lost whole: frames longer than the frame
  // buffer, datagrams that came in fragments.
  uint32_t datagrams_lost;

  NetDriver driver;
};
extern NetState net;

// Start-up values of the identity, the reader and the selection (Ethernet),
// with `driver` for the frames.
void net_reset(const NetDriver& driver);

uint8_t ether_check_next();  // 0 a frame is there, 1 none
uint32_t ether_read(uint8_t* dst, uint32_t n, uint8_t mode);
void ether_write(uint32_t offset, const uint8_t* src, uint32_t n);
void ether_tx(uint32_t len);
void ether_discard();
// Where byte `offset` of temp_buf lies; null when `len` bytes from there
// do not fit.
const uint8_t* ether_frame_data(uint32_t offset, uint32_t len);
NicAddresses ether_addresses();  // the net object's
uint8_t ether_chk_link();
uint32_t ether_max_tx_packet_size();
uint32_t ether_max_rx_packet_size();

// Ethernet's table; with `loopback` the one for the frames from lo, which
// are read and answered the same way.
constexpr NetIf ether_ops(bool loopback) {
  return {NIC_ETHER, &net.rx, ether_write, ether_tx, ether_frame_data, ether_max_tx_packet_size,
          ether_max_rx_packet_size, ether_addresses, 0, loopback};
}

uint32_t nic_read(uint8_t* dst, uint32_t n, uint8_t mode);
void nic_write(uint32_t offset, const uint8_t* src, uint32_t n);
void nic_tx(uint32_t len);
uint32_t nic_rx_left();  // bytes of the current frame not yet read
uint32_t nic_max_tx_packet_size();
uint32_t nic_max_rx_packet_size();
uint32_t p2_nic_max_tx_packet_size(uint8_t iface);
uint32_t p2_nic_max_rx_packet_size(uint8_t iface);
// Where frame byte `offset` of the frame being assembled lies on the current
// interface (PPPoE: behind the session header; PPP: in the PPP area); null
// when `len` bytes from there do not fit.
const uint8_t* nic_frame_data(uint32_t offset, uint32_t len);
void select_nic_ether();
void select_nic_loopback();
void select_nic_ppp();
void select_nic_pppoe();
// Selects interface `iface` (Ethernet for any other than PPP, PPPoE and
// Wi-Fi); the interface selected before.
uint8_t select_nic(uint8_t iface);
// Sends the reply of `len` bytes built behind the link header to the sender
// of the current frame (nothing for 0).
void nic_reply(uint32_t len);

// The running checksum: start afresh, add bytes, and the folded sum.
void checksum_start();
void update_checksum(const uint8_t* data, uint32_t n);
uint16_t checksum_folded();
// inet_sum and inet_fold: net/inet_checksum.h.

// Dispatches the current frame by its Ethernet type.
void os_api_proc_packet();
// A datagram for the own address was lost whole: counted, and the
// application told (network receive overrun event).
void net_datagram_lost();

inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void put_be32(uint8_t* p, uint32_t v) {
  put_be16(p, static_cast<uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<uint16_t>(v));
}

// --- The packet interface's services to the OS loop and the monitor
// Sets the network identity and opens the Ethernet interface; the
// ether_init result (non-zero: the interface failed).
int net_start();
uint8_t ether_init();
void select_nic_ethernet();
// Takes in and processes the frames waiting, up to NET_FRAMES_PER_PASS;
// true when that many were taken (more may wait).
inline constexpr unsigned NET_FRAMES_PER_PASS = 64;
bool os_api_net_input();
// The descriptors whose readiness means a frame for os_api_net_input (eth0,
// lo, Wi-Fi; negative entries are closed); their count.
inline constexpr unsigned NET_WAIT_FDS = 3;
unsigned os_api_net_wait_fds(int* fds);
// The host side dropped an eth0 frame longer than the frame buffer; `head`
// holds its first `len` bytes.
void os_api_net_frame_too_long(const uint8_t* head, uint32_t len);
// The Ethernet MAC address (net.addr_ether), which the monitor compares with
// a request's address and puts before every reply.
uint8_t* os_api_net_mac();
