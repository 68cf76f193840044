// The own stack's PPP (interface 3) and PPPoE (interface 4) links.
//
// PPP runs over the serial port of the ppp object: a frame the stack builds
// (14-byte link header and IP packet, written at offset 4 of the PPP area,
// buffer slot 203) leaves as an RFC 1662 HDLC-like frame (address, control,
// protocol, FCS-16, byte stuffing) in one go into the port's transmit
// buffer; whole frames arriving in the port's receive buffer are checked,
// unstuffed into the PPP area and handed to the IP input (protocol 0x0021)
// or the raw-frame input (other protocols). The port carrying PPP belongs
// to this layer while PPP is enabled: its received bytes are taken here.
//
// PPPoE frames are Ethernet frames: the stack writes the IP packet 8 bytes
// further (the interface switch shifts every offset past the link header)
// and pppoe_tx fills in the RFC 2516 session header.
//
// OS loop thread and the ppp/pppoe system calls, under the global lock.
#pragma once

#include <cstdint>

#include "net/frame_cursor.h"
#include "src/ppp.h"

inline constexpr uint32_t PPP_HDR = 4;         // address, control, protocol
inline constexpr uint32_t PPP_FCS_LEN = 2;
inline constexpr uint32_t PPP_MIN_FRAME = 7;   // header, FCS and one byte
inline constexpr uint32_t PPPOE_HDR = 8;       // session header and PPP protocol
inline constexpr uint16_t PPP_PROTO_IP = 0x0021;
inline constexpr uint16_t ETH_TYPE_PPPOE_SESSION = 0x8864;
inline constexpr uint16_t PPP_FCS_INIT = 0xFFFF;
inline constexpr uint16_t PPP_FCS_GOOD = 0xF0B8;  // FCS over a frame and its own FCS

struct PppState {
  uint8_t ppp_enabled;
  uint8_t ppp_portnum;  // serial port that carries PPP
  uint8_t ppp_ip[4];
  uint16_t pppoe_session_id;
  uint8_t pppoe_ip[4];
  uint8_t pppoe_acmac[6];  // the access concentrator; also the peer of PPP sockets
  uint8_t ppp_overflow;    // a frame did not fit into the port's transmit buffer
  uint8_t no_address[4];   // PPP's gateway and netmask: none
  FrameCursor ppp_rx;  // the received packet in the PPP area
};
extern PppState ppp_state;

// The RFC 1662 FCS-16 (reflected 0x8408) of n bytes continued from `fcs`.
uint16_t ppp_fcs16(uint16_t fcs, const uint8_t* data, uint32_t n);

// Interface 3 of the interface switch (net/netif_ppp.cpp).
void ppp_write(uint32_t offset, const uint8_t* data, uint32_t count);
void ppp_tx(uint32_t length);
uint32_t ppp_max_tx_packet_size();
uint32_t ppp_max_rx_packet_size();
// The frame byte at `offset` as ppp_write placed it; null when `len` bytes
// from there do not lie in the PPP area.
const uint8_t* ppp_frame_data(uint32_t offset, uint32_t len);

// Interface 4: `length` is 14 plus the IP packet's length.
void pppoe_tx(uint32_t length);

// Takes the next whole valid frame from the PPP port's receive buffer
// (damaged ones before it are dropped) and processes it (OS loop, each pass).
void ppp_input();

// The host's PPP link monitor reports here (zelk_api_ppp_report_links): a
// GPRS or PPPoE link that came up or went down queues its connected or
// disconnected event. 1 when it was queued, 0 when the queue was full.
uint8_t os_api_ppp_link_changed(PppLink link, uint8_t up);

uint8_t os_api_ppp_enabled();  // ppp_enabled, for the buffer pool
