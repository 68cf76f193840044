// What UDP and raw sockets share: the 16-byte record header that precedes
// every datagram in a socket's rx and tx buffers, and storing a received
// datagram into the rx buffer straight from the frame.
#pragma once

#include <cstdint>

#include "net/sock_table.h"

// Record header offsets.
inline constexpr uint32_t DG_LEN = 0;     // u16 little-endian
inline constexpr uint32_t DG_ADDR = 2;    // tx: 1 = use the record's addresses
inline constexpr uint32_t DG_MAC = 3;
inline constexpr uint32_t DG_IP = 9;
inline constexpr uint32_t DG_PORT = 13;   // u16 little-endian (raw: Ethernet type)
inline constexpr uint32_t DG_FLAGS = 15;  // bit 7 broadcast, bits 0-6 interface
inline constexpr uint8_t DG_BCAST = 0x80;

// Finds the socket of a received datagram or takes a free one as a new
// incoming connection; socket number + 1, or 0 (drop).
uint8_t datagram_socket(const RxPacket& p);

// Records the sender on socket s (remote MAC, IP, port by the reconnect
// mode; local port) and resets its timeout counter.
void datagram_record_sender(uint8_t s, const RxPacket& p);

// The socket takes no datagram now (broadcast not accepted, sink data).
bool datagram_refused(uint8_t s);

struct DatagramIn {
  const RxPacket* packet;
  const uint8_t* prefix;  // payload bytes already read from the frame
  uint32_t prefix_len;
  uint32_t frame_len;     // payload bytes still in the frame
  bool check_sum;         // the running checksum must come out at 0xFFFF
  bool overrun_event;     // a datagram that does not fit raises the overrun event
};
// Stores record header (unless the socket's rx is redirected to a target of
// bare bytes) and payload in
// one write transaction, committed only when all of it fits (and the
// checksum holds).
void datagram_store(uint8_t s, const DatagramIn& d);

// Redirection code `code` names a target that takes bare bytes: a serial
// port or a TCP socket. A UDP or raw target gets whole records, so that
// what it sends is the payload, to its own peer.
bool redir_takes_bare(uint8_t code);
// The largest payload of a datagram socket s sends: on Ethernet what one
// frame of the Ethernet maximum carries (UDP 1472, raw 1500 bytes), so that
// every datagram the socket can receive can also be sent whole; on the other
// interfaces their transmit size.
uint32_t datagram_max_payload(uint8_t s);
// A socket whose tx buffer holds bare bytes fed by a redirection.
bool tx_is_bare(uint8_t s);

// The next datagram of socket s's tx buffer: the record header (for bare
// bytes: length of all committed bytes, flags 0) in `hdr`; false when there
// is none. The read transaction stays open.
bool datagram_next_tx(uint8_t s, uint8_t* hdr, uint32_t max_len);
// Copies `len` payload bytes of the open read into the transmit frame at
// `offset` (running checksum on); false when the buffer holds fewer.
bool datagram_copy_payload(uint8_t s, uint32_t offset, uint32_t len);
// Destination MAC of the datagram: the record's, broadcast or the remote's.
const uint8_t* datagram_dst_mac(uint8_t s, const uint8_t* hdr);
// Destination port or Ethernet type: the record's or the remote port.
uint16_t datagram_dst_port(uint8_t s, const uint8_t* hdr);
// The datagram has left (or is dropped): read committed, timeout counter 0.
void datagram_sent(uint8_t s);
