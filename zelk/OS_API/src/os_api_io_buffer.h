// The I/O buffer layer: one receive and one transmit buffer per serial port
// and per kernel socket, in the process heap, sized by requested pages
// (pages x 256 bytes) at each buffer allocation of the sys object.
//
// Both buffers are linear: data always starts at the beginning of the area
// and what is consumed is shifted out. The transmit buffer holds the bytes
// the application has written: the first `tx_committed` of them are handed
// to the sender, the rest (up to `tx_written`) wait for the next send. In
// packet mode every received chunk is a packet with 255 parameter bytes (the
// application reads one packet at a time after nextpacket), and every send
// commits one transmit packet (the sender takes one at a time).
//
// Owners (serial object, kernel sockets) keep one record per port/socket,
// created once with os_api_io_buffer_init, and call:
//   - the application-facing operations from their system calls: they read
//     their parameters from the parameter area (parameter 0 first, results
//     into the variable whose address is at the given offset) exactly as the
//     system call receives them, so a call is usually one line;
//   - the driver-facing operations from their receive and transmit paths:
//       receive:  n = min(read, get_free_rx_buffer_size) bytes from the
//                 device -> add_bytes_to_rx_buffer (+ set_rx_packet_param
//                 in packet mode); an overrun is the owner's to report
//       transmit: n = get_commited_tx_bytes_in_buffer; write n bytes from
//                 get_tx_buffer; remove_bytes_from_tx_buffer(written) (in
//                 packet mode call it also after sending an empty packet,
//                 with 0, to drop that packet); poll
//                 is_below_notifysent_threshold for the data-sent event.
//
// No locking here: a record is used from the VM thread (system calls) and
// the OS loop (drivers), and every call on it is made under the global lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

inline constexpr uint32_t IO_PACKET_PARAMS = 255;
inline constexpr uint32_t IO_PAGE_SIZE = 256;

struct IoRxPacket {
  uint32_t length = 0;
  uint8_t params[IO_PACKET_PARAMS] = {};
};

struct IoBuffer {
  uint8_t packet_mode = 0;  // 0 stream, non-zero packets

  std::unique_ptr<uint8_t[]> rx_area;
  uint32_t rx_size = 0;   // bytes in the area; 0 without one
  uint32_t rx_count = 0;  // bytes held, from the start of the area
  uint16_t rx_pages_requested = 0;
  uint8_t sink_data = 0;       // everything received is discarded
  IoBuffer* redir = nullptr;   // received data goes to this record's transmit buffer
  uint32_t rx_packet_remaining = 0;  // unread bytes of the current packet
  uint8_t rx_packet_params[IO_PACKET_PARAMS] = {};
  std::deque<IoRxPacket> rx_packets;  // received, not yet current

  std::unique_ptr<uint8_t[]> tx_area;
  uint32_t tx_size = 0;
  uint32_t tx_written = 0;    // written by the application, committed or not
  uint32_t tx_committed = 0;  // the first bytes, handed to the sender
  uint32_t notify_sent_threshold = 0;  // 0: no notification pending
  uint16_t tx_pages_requested = 0;
  std::deque<uint32_t> tx_packets;  // lengths of the committed packets
};

// A new empty record (stream mode, no areas). Owners keep theirs for the
// life of the process.
IoBuffer* os_api_io_buffer_init();

// --- Application-facing operations (parameters as the system call has them)
void os_api_io_buffer_rxbuffrq(IoBuffer* io);   // u16 pages -> u16 (stored, returned as is)
void os_api_io_buffer_txbuffrq(IoBuffer* io);   // u16 pages -> u16
void os_api_io_buffer_rxbuffsize(IoBuffer* io);  // -> u32; redirected: the target's tx size
void os_api_io_buffer_rxlen(IoBuffer* io);       // -> u32; redirected: the target's tx committed
void os_api_io_buffer_rxclear(IoBuffer* io);     // redirected: clears the target's tx buffer
// u16 maximum, result string: the next bytes (of the current packet in
// packet mode); getdata removes them, peekdata leaves them.
void os_api_io_buffer_getdata(IoBuffer* io);
void os_api_io_buffer_peekdata(IoBuffer* io);
// Drops the rest of the current packet and makes the next one current.
void os_api_io_buffer_nextpacket(IoBuffer* io);
void os_api_io_buffer_rxpacketlen(IoBuffer* io);  // -> u32
void os_api_io_buffer_setdata(IoBuffer* io);      // string: appended uncommitted, cut to the free space
void os_api_io_buffer_send(IoBuffer* io);         // commits (and queues a packet in packet mode)
void os_api_io_buffer_txclear(IoBuffer* io);
void os_api_io_buffer_txbuffsize(IoBuffer* io);   // -> u32
void os_api_io_buffer_newtxlen(IoBuffer* io);     // -> u32 uncommitted bytes
void os_api_io_buffer_txlen(IoBuffer* io);        // -> u32 committed (serial ports)
void os_api_io_buffer_txlen_sock(IoBuffer* io);   // -> u32 written (kernel sockets)
void os_api_io_buffer_txfree(IoBuffer* io);       // -> u32 size - committed (serial ports)
void os_api_io_buffer_txfree_sock(IoBuffer* io);  // -> u32 size - written (kernel sockets)
void os_api_io_buffer_notifysent(IoBuffer* io);   // u16 threshold
void os_api_io_buffer_sinkdata_get(IoBuffer* io);  // -> u8
void os_api_io_buffer_sinkdata_set(IoBuffer* io);  // u8
// u8 code -> u8 accepted: 0 none, 1-4 serial port code - 1, 22-37 kernel
// socket code - 22; a code naming no record removes the redirection, 0.
void os_api_io_buffer_redir(IoBuffer* io);
// Right after redir: an object with tx pages but no rx pages requested gets
// an rx area of the tx size (kept until the next allocation).
void os_api_io_buffer_allocate_rx_for_redir(IoBuffer* io);
// A change between stream and packet mode empties both buffers.
void os_api_io_buffer_use_packets(IoBuffer* io, uint8_t mode);

// --- Driver-facing operations
// Stores min(n, free) received bytes (one packet in packet mode), or hands
// them to the redirection target's transmit buffer and commits them there.
// 0 when nothing was taken: sink data set, n = 0, or the buffer full.
int os_api_io_buffer_add_bytes_to_rx_buffer(IoBuffer* io, const uint8_t* data, uint32_t n);
// Packet mode: the parameters of the packet just added.
void os_api_io_buffer_set_rx_packet_param(IoBuffer* io, const uint8_t* params);
// The current packet's parameters (255 bytes); null in stream mode.
const uint8_t* os_api_io_buffer_get_rx_packet_param(IoBuffer* io);
uint32_t os_api_io_buffer_get_free_rx_buffer_size(IoBuffer* io);
uint32_t os_api_io_buffer_get_rx_buffer_size(IoBuffer* io);
uint32_t os_api_io_buffer_get_rx_bytes_in_buffer(IoBuffer* io);
uint32_t os_api_io_buffer_get_rx_packet_size(IoBuffer* io);
uint8_t* os_api_io_buffer_get_tx_buffer(IoBuffer* io);
// What the sender may send now: all committed bytes, or in packet mode the
// first committed packet (0 when none).
uint32_t os_api_io_buffer_get_commited_tx_bytes_in_buffer(IoBuffer* io);
// After n bytes were sent; n beyond the committed bytes changes nothing.
void os_api_io_buffer_remove_bytes_from_tx_buffer(IoBuffer* io, uint32_t n);
// 1 once when the free space (size - committed) has grown beyond the
// threshold set by notifysent; the threshold is cleared then.
int os_api_io_buffer_is_below_notifysent_threshold(IoBuffer* io);
// Frees both areas (their data is lost) and allocates the requested pages.
// An area the heap cannot supply stays absent, with size 0.
void os_api_io_buffer_allocate(IoBuffer* io);
