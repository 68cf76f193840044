// The I/O buffers of the serial ports and kernel sockets.
#include "zelk/OS_API/src/os_api_io_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_serial.h"

namespace {

constexpr uint8_t REDIR_SERIAL_FIRST = 1, REDIR_SERIAL_LAST = 4;
constexpr uint8_t REDIR_LSOCK_FIRST = 22, REDIR_LSOCK_LAST = 37;

// Removes the first n held bytes of a linear area.
void shift_out(uint8_t* area, uint32_t& count, uint32_t n) {
  // Callers keep n at or below count, or the unsigned subtraction would wrap. With 10 bytes held
  // and n = 4, bytes 4-9 move to 0-5; the ranges overlap, hence memmove.
  if (count > n) std::memmove(area, area + n, count - n);
  count -= n;
}

void remove_rx(IoBuffer* io, uint32_t n) {
  shift_out(io->rx_area.get(), io->rx_count, n);
  if (io->packet_mode != 0) io->rx_packet_remaining -= n;
}

// The bytes the application may read now.
uint32_t readable(const IoBuffer* io) {
  // In packet mode the area may also hold later packets, so the current packet's remainder caps
  // the read. It is 0 until the first nextpacket, and nothing is readable before that.
  return io->packet_mode != 0 ? std::min(io->rx_count, io->rx_packet_remaining) : io->rx_count;
}

void clear_rx(IoBuffer* io) {
  io->rx_count = 0;
  io->rx_packet_remaining = 0;
  io->rx_packets.clear();
}

void clear_tx(IoBuffer* io) {
  io->tx_written = 0;
  io->tx_committed = 0;
  io->tx_packets.clear();
}

uint32_t append_tx(IoBuffer* io, const uint8_t* data, uint32_t n) {
  // Bytes beyond the free space are dropped, and the caller learns the number kept. Without an
  // area the count is 0 and the null pointer is not touched.
  uint32_t count = std::min(n, io->tx_size - io->tx_written);
  if (count != 0) std::memcpy(io->tx_area.get() + io->tx_written, data, count);
  io->tx_written += count;
  return count;
}

void commit_tx(IoBuffer* io) {
  // In packet mode a send with nothing new still queues a packet of length 0.
  uint32_t fresh = io->tx_written - io->tx_committed;
  io->tx_committed = io->tx_written;
  if (io->packet_mode != 0) io->tx_packets.push_back(fresh);
}

// A fresh area of `pages` pages (absent when 0 or the heap is out).
std::unique_ptr<uint8_t[]> new_area(uint16_t pages, uint32_t& size) {
  std::unique_ptr<uint8_t[]> area;
  // The product is computed in 32 bits, so even 65535 pages give 16,776,960 bytes without
  // overflow.
  if (pages != 0) area.reset(new (std::nothrow) uint8_t[pages * IO_PAGE_SIZE]);
  size = area ? pages * IO_PAGE_SIZE : 0;
  return area;
}

void get_rx_data(IoBuffer* io, bool remove) {
  uint32_t n = std::min<uint32_t>({os_api_user_buffer_get_u16(0), os_api_user_buffer_get_string_max_length(2),
                                   readable(io)});
  // The copy has to precede the removal, which shifts later bytes over the ones being read.
  os_api_user_buffer_set_string(2, io->rx_area.get(), static_cast<uint8_t>(n));
  if (remove && n != 0) remove_rx(io, n);
}

void set_u32_result(uint32_t v) { os_api_user_buffer_set_u32(0, v); }

}  // namespace

IoBuffer* os_api_io_buffer_init() { return new IoBuffer{}; }

void os_api_io_buffer_rxbuffrq(IoBuffer* io) {
  io->rx_pages_requested = os_api_user_buffer_get_u16(0);
  os_api_user_buffer_set_u16(2, io->rx_pages_requested);
}

void os_api_io_buffer_txbuffrq(IoBuffer* io) {
  io->tx_pages_requested = os_api_user_buffer_get_u16(0);
  os_api_user_buffer_set_u16(2, io->tx_pages_requested);
}

void os_api_io_buffer_rxbuffsize(IoBuffer* io) { set_u32_result(io->redir ? io->redir->tx_size : io->rx_size); }

void os_api_io_buffer_rxlen(IoBuffer* io) { set_u32_result(io->redir ? io->redir->tx_committed : io->rx_count); }

void os_api_io_buffer_rxclear(IoBuffer* io) {
  if (io->redir != nullptr)
    clear_tx(io->redir);
  else
    clear_rx(io);
}

void os_api_io_buffer_getdata(IoBuffer* io) { get_rx_data(io, true); }
void os_api_io_buffer_peekdata(IoBuffer* io) { get_rx_data(io, false); }

void os_api_io_buffer_nextpacket(IoBuffer* io) {
  // The unread rest goes first because packets lie back to back. With packets of 5 and 3 bytes and
  // 2 already read, 3 bytes are removed and the second packet then starts the area.
  uint32_t rest = std::min(io->rx_packet_remaining, io->rx_count);
  if (rest != 0) remove_rx(io, rest);
  io->rx_packet_remaining = 0;
  if (io->rx_packets.empty()) return;
  const IoRxPacket& next = io->rx_packets.front();
  io->rx_packet_remaining = next.length;
  // The parameters are copied before pop_front, which destroys the entry that next refers to.
  std::memcpy(io->rx_packet_params, next.params, IO_PACKET_PARAMS);
  io->rx_packets.pop_front();
}

void os_api_io_buffer_rxpacketlen(IoBuffer* io) { set_u32_result(io->rx_packet_remaining); }

void os_api_io_buffer_setdata(IoBuffer* io) {
  uint8_t text[255];
  uint8_t len = os_api_user_buffer_get_string(0, text);
  append_tx(io, text, len);
}

void os_api_io_buffer_send(IoBuffer* io) { commit_tx(io); }
void os_api_io_buffer_txclear(IoBuffer* io) { clear_tx(io); }
void os_api_io_buffer_txbuffsize(IoBuffer* io) { set_u32_result(io->tx_size); }
void os_api_io_buffer_newtxlen(IoBuffer* io) { set_u32_result(io->tx_written - io->tx_committed); }
void os_api_io_buffer_txlen(IoBuffer* io) { set_u32_result(io->tx_committed); }
void os_api_io_buffer_txlen_sock(IoBuffer* io) { set_u32_result(io->tx_written); }
// Uncommitted bytes count as free here but not in the _sock variant: with size 256, 100 written
// and 60 committed, this gives 196 and the other 156.
void os_api_io_buffer_txfree(IoBuffer* io) { set_u32_result(io->tx_size - io->tx_committed); }
void os_api_io_buffer_txfree_sock(IoBuffer* io) { set_u32_result(io->tx_size - io->tx_written); }
void os_api_io_buffer_notifysent(IoBuffer* io) { io->notify_sent_threshold = os_api_user_buffer_get_u16(0); }
void os_api_io_buffer_sinkdata_get(IoBuffer* io) { os_api_user_buffer_set_u8(0, io->sink_data); }
void os_api_io_buffer_sinkdata_set(IoBuffer* io) { io->sink_data = os_api_user_buffer_get_u8(0); }

void os_api_io_buffer_redir(IoBuffer* io) {
  uint8_t code = os_api_user_buffer_get_u8(0);
  IoBuffer* target = nullptr;
  if (code >= REDIR_SERIAL_FIRST && code <= REDIR_SERIAL_LAST)
    target = os_api_serial_get_io_buffer(static_cast<uint8_t>(code - REDIR_SERIAL_FIRST));
  else if (code >= REDIR_LSOCK_FIRST && code <= REDIR_LSOCK_LAST)
    target = os_api_lsock_get_io_buffer(static_cast<uint8_t>(code - REDIR_LSOCK_FIRST));
  io->redir = target;
  os_api_user_buffer_set_u8(1, target != nullptr ? code : 0);
}

void os_api_io_buffer_allocate_rx_for_redir(IoBuffer* io) {
  // An existing area is left alone, so a repeated call keeps the bytes it holds.
  if (io->rx_pages_requested != 0 || io->tx_pages_requested == 0 || io->rx_area) return;
  io->rx_area = new_area(io->tx_pages_requested, io->rx_size);
  clear_rx(io);
}

void os_api_io_buffer_use_packets(IoBuffer* io, uint8_t mode) {
  // Modes are compared only as zero or non-zero: a change from 1 to 2 keeps the data and leaves
  // packet_mode at 1. A real switch clears both sides because the packet queues would no longer
  // describe the bytes held.
  if ((mode != 0) == (io->packet_mode != 0)) return;
  clear_rx(io);
  clear_tx(io);
  io->packet_mode = mode;
}

int os_api_io_buffer_add_bytes_to_rx_buffer(IoBuffer* io, const uint8_t* data, uint32_t n) {
  // Sink data is tested before the redirection, so a sinking record passes nothing on to its
  // target.
  if (io->sink_data != 0 || n == 0) return 0;
  if (io->redir != nullptr) {
    append_tx(io->redir, data, n);
    commit_tx(io->redir);
    return 1;
  }
  uint32_t count = std::min(n, io->rx_size - io->rx_count);
  if (count == 0) return 0;
  std::memcpy(io->rx_area.get() + io->rx_count, data, count);
  io->rx_count += count;
  // The queued length is the stored count, not n, so packet lengths keep matching the bytes in the
  // area.
  if (io->packet_mode != 0) io->rx_packets.push_back(IoRxPacket{count, {}});
  return 1;
}

void os_api_io_buffer_set_rx_packet_param(IoBuffer* io, const uint8_t* params) {
  // Call this straight after a successful add: back() is the newest queued packet, so after a
  // refused chunk it would be an earlier one.
  if (io->packet_mode == 0 || io->rx_packets.empty()) return;
  std::memcpy(io->rx_packets.back().params, params, IO_PACKET_PARAMS);
}

const uint8_t* os_api_io_buffer_get_rx_packet_param(IoBuffer* io) {
  return io->packet_mode != 0 ? io->rx_packet_params : nullptr;
}

uint32_t os_api_io_buffer_get_free_rx_buffer_size(IoBuffer* io) { return io->rx_size - io->rx_count; }
uint32_t os_api_io_buffer_get_rx_buffer_size(IoBuffer* io) { return io->rx_size; }
uint32_t os_api_io_buffer_get_rx_bytes_in_buffer(IoBuffer* io) { return io->rx_count; }
uint32_t os_api_io_buffer_get_rx_packet_size(IoBuffer* io) { return io->rx_packet_remaining; }
// The pointer holds until the next allocation. Removal shifts the remaining bytes to the front, so
// the next send starts here again.
uint8_t* os_api_io_buffer_get_tx_buffer(IoBuffer* io) { return io->tx_area.get(); }

uint32_t os_api_io_buffer_get_commited_tx_bytes_in_buffer(IoBuffer* io) {
  if (io->packet_mode == 0) return io->tx_committed;
  return io->tx_packets.empty() ? 0 : io->tx_packets.front();
}

void os_api_io_buffer_remove_bytes_from_tx_buffer(IoBuffer* io, uint32_t n) {
  if (n > io->tx_committed) return;
  io->tx_committed -= n;
  // The whole written part shifts, so uncommitted bytes stay directly behind the committed ones.
  shift_out(io->tx_area.get(), io->tx_written, n);
  if (io->packet_mode == 0) return;
  // Normally n is the first packet; a larger n consumes the packets it covers.
  while (!io->tx_packets.empty()) {
    // A partly sent packet is shortened in place. With packets of 5 and 3 bytes and n = 6, the
    // first is dropped and the second becomes 2. With n = 0, only an empty first packet is
    // dropped.
    uint32_t& first = io->tx_packets.front();
    uint32_t take = std::min(n, first);
    first -= take;
    n -= take;
    if (first != 0) return;
    io->tx_packets.pop_front();
    if (n == 0) return;
  }
}

int os_api_io_buffer_is_below_notifysent_threshold(IoBuffer* io) {
  uint32_t t = io->notify_sent_threshold;
  // The free space must exceed the threshold strictly. With size 1024 and threshold 200, 900
  // committed bytes leave 124 free and give 0; 800 leave 224 and give 1.
  if (t == 0 || t >= io->tx_size - io->tx_committed) return 0;
  io->notify_sent_threshold = 0;
  return 1;
}

void os_api_io_buffer_allocate(IoBuffer* io) {
  // The old area is released before the new one is requested, so the heap need not hold both.
  // Mode, redirection, sink flag and threshold survive.
  io->rx_area.reset();
  clear_rx(io);
  io->rx_area = new_area(io->rx_pages_requested, io->rx_size);
  io->tx_area.reset();
  clear_tx(io);
  io->tx_area = new_area(io->tx_pages_requested, io->tx_size);
}
