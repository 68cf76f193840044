// The buffer pool: the pages of the VM data memory above the application's
// variables (project.base_buff_page, project.av_buff_pages pages), shared
// out among 204 buffer slots in slot order, lowest slot at the lowest page.
//
//   slots 0-9     legacy serial buffers: 2p receive, 2p + 1 transmit of port p
//   slots 10-201  socket buffers: 10 + 6s + kind (SockBuffKind) of socket s
//   slot 202      the Wi-Fi transmit area     slot 203  the PPP area
//
// Using it, for an object that owns buffers:
//   1. The application requests page counts; the object's request call is
//      p2_buff_rq(kind, number, which, pages), which reserves and returns
//      the grant (the sock, Wi-Fi and PPP request calls are in
//      syscalls_buffers.cpp already).
//   2. p2_sc_sys_buffalloc (VM thread) freezes the OS loop, rebuilds the
//      layout (os_api_buffers_rearrange) and writes every buffer's place to
//      its owner: the socket handles into sock_buffers(s) (the socket
//      table's record fields, see SockBuffers), the legacy serial bases into
//      buff_state.uart_buff_addr_arr, the Wi-Fi and PPP areas into
//      buff_state.wln_tx_buff_* / ppp_buff_*. Then it lets the I/O buffer
//      layer reallocate the serial ports' and kernel sockets' heap buffers
//      (os_api_serial_allocate_buffer_pages, os_api_lsock_allocate_buffer_pages).
//   3. Socket and serial code works on the handles with the cbuff operations
//      (cbuff.h). A buffer whose size stays the same keeps its data and its
//      open transactions across allocations (it may move: always read the
//      handle from the record, never cache it across a system call that can
//      allocate); a resized one starts empty.
//
// All of this state belongs to the VM thread; the OS loop only reads the
// handles, and the layout changes only while it is frozen.
#pragma once

#include <cstdint>

inline constexpr uint32_t BUFF_SLOTS = 204;
inline constexpr uint32_t BUFF_SLOT_SOCK = 10;  // first socket slot
inline constexpr uint32_t BUFF_SLOT_WLN = 202;
inline constexpr uint32_t BUFF_SLOT_PPP = 203;
inline constexpr uint8_t BUFF_LEGACY_SER_PORTS = 5;  // legacy table entries
inline constexpr uint8_t BUFF_SER_PORTS = 4;         // ports on this host
inline constexpr uint8_t BUFF_SOCKETS = 32;
inline constexpr uint8_t BUFF_SOCK_KINDS = 6;
inline constexpr uint16_t BUFF_REQUEST_LIMIT = 255;   // with buffer_limiting_on
inline constexpr uint32_t USER_BUFF_PAGES_REPORTED = 264;  // p2_sc_sys_userbuffpages_g

// p2_buff_rq kinds.
inline constexpr uint8_t BUFF_RQ_SERIAL = 0;
inline constexpr uint8_t BUFF_RQ_SOCKET = 1;
inline constexpr uint8_t BUFF_RQ_WLN = 2;
inline constexpr uint8_t BUFF_RQ_PPP = 3;

enum SockBuffKind : uint8_t { SOCK_BUFF_RX, SOCK_BUFF_TX, SOCK_BUFF_CMD, SOCK_BUFF_RPL, SOCK_BUFF_VAR, SOCK_BUFF_TX2 };

// The buffer fields of a socket record. The socket table keeps one per
// socket and hands it out through sock_buffers(s) (net/sock_table.h); the pool
// writes them during an allocation or a redirection, under the freeze.
struct SockBuffers {
  uint32_t handle[BUFF_SOCK_KINDS] = {};  // by SockBuffKind; 0 = no buffer
  // The socket's own rx buffer while handle[SOCK_BUFF_RX] points at another
  // object's transmit buffer; equal to it otherwise.
  uint32_t saved_rx = 0;
  // Receive redirection code: 0 none, 1-5 serial port code - 1 (its legacy
  // transmit buffer), 6-37 socket code - 6 (its tx buffer).
  uint8_t rx_redir = 0;
};

struct BufferState {
  uint16_t buff_arr[BUFF_SLOTS];  // page counts granted by the requests
  uint8_t buffer_limiting_on;     // requests capped at 255 pages; 1 at VM start

  // The layout made by the last allocation: each slot's own buffer.
  uint16_t slot_base[BUFF_SLOTS];   // first page (0: none)
  uint16_t slot_pages[BUFF_SLOTS];  // pages

  // Legacy serial buffers: base pages by slot; the receive bases kept apart
  // while a port's receive side is redirected (uart_redir, coded like
  // SockBuffers::rx_redir).
  uint16_t uart_buff_addr_arr[2 * BUFF_LEGACY_SER_PORTS];
  uint16_t uart_buff_addr_arr_bup[BUFF_LEGACY_SER_PORTS];
  uint8_t uart_redir[BUFF_LEGACY_SER_PORTS];

  // The Wi-Fi transmit area and the PPP area: first page and pages.
  uint16_t wln_tx_buff_base;
  uint16_t wln_tx_buff_size;
  uint16_t ppp_buff_base;
  uint16_t ppp_buff_size;
};
extern BufferState buff_state;

inline constexpr uint32_t buff_slot_sock(uint8_t s, uint8_t kind) {
  return BUFF_SLOT_SOCK + 6u * s + kind;
}

// Reserves `pages` for a buffer: kind BUFF_RQ_SERIAL port `number` (which
// 0 rx, 1 tx), BUFF_RQ_SOCKET socket `number` (which a SockBuffKind),
// BUFF_RQ_WLN, BUFF_RQ_PPP. Returns the pages granted (less than asked when
// the pool runs short, at most 255 while limiting is on); 0 and no change
// for an invalid object or buffer. Takes effect at the next allocation.
uint16_t p2_buff_rq(uint8_t kind, uint8_t number, uint8_t which, uint16_t pages);

// Pool pages not used by the current layout.
uint16_t p2_free_pages();

// Buffer pages for a reader on any thread (the virtual board's control):
// the pool and its layout as the last allocation left them (0 before the
// first), and the I/O buffer layer's heap pages.
struct BufferPageCounts {
  uint32_t pool;  // pages of the pool
  uint32_t used;  // pages its buffers take
  uint32_t io;    // heap pages of the serial ports' and kernel sockets' areas
};
BufferPageCounts os_api_buffer_page_counts();

// What the other objects say about the slots when the layout is rebuilt.
struct BuffConditions {
  bool ser_enabled[BUFF_SER_PORTS];  // legacy serial port in use: keeps its sizes
  bool sock_http[BUFF_SOCKETS];      // rx at least 5 pages, tx at most 1
  bool sock_busy[BUFF_SOCKETS];      // engine state above 1: keeps its sizes
  bool wln_enabled;                  // keeps the Wi-Fi area's size
  bool ppp_enabled;                  // keeps the PPP area's size
};
BuffConditions os_api_buffers_conditions();  // asks the owners

// The body of p2_sc_sys_buffalloc, run while the OS loop is frozen: applies
// the granted sizes (corrected by `c`, and cut to the pool should the
// corrections overfill it; buff_arr then holds what was applied), moves and
// re-initialises the buffers and writes every handle to its owner.
void os_api_buffers_rearrange(const BuffConditions& c);

// Receive redirection of socket `number` (kind 1; other kinds are not
// redirected here): points its rx handle at the transmit buffer the code
// names (see SockBuffers::rx_redir; 0 restores the own rx buffer) and
// returns the code, or 0 for a code above 37 or a socket above 31.
// Freezes the OS loop around the change.
uint8_t p2_rx_redir(uint8_t code, uint8_t kind, uint8_t number);

void os_api_buffers_reset();  // OS loop start: clears the buffer page table
