// The buffer pool: page counts per slot and the layout of the buffers in it.
#include "zelk/OS_API/src/os_api_buffers.h"

#include <algorithm>
#include <atomic>

#include "net/sock_table.h"
#include "src/lsock.h"
#include "src/zelk_api.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_ppp.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/OS_API/src/os_api_wln.h"

BufferState buff_state;

namespace {

constexpr uint16_t HTTP_RX_MIN_PAGES = 5;
constexpr uint16_t HTTP_TX_MAX_PAGES = 1;

// The pool as the loader planned it, cut to the data memory (a project that
// did not fit leaves base_buff_page beyond it).
uint32_t pool_first() { return project.base_buff_page; }
uint32_t pool_pages() {
  if (project.base_buff_page >= USER_BUFF_PAGES) return 0;
  return std::min<uint32_t>(static_cast<uint16_t>(project.av_buff_pages),
                            USER_BUFF_PAGES - project.base_buff_page);
}

uint32_t sum(const uint16_t* pages) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < BUFF_SLOTS; ++i) total += pages[i];
  return total;
}

// What os_api_buffer_page_counts reports of the pool.
std::atomic<uint32_t> published_pool{0}, published_used{0};

void publish_page_counts() {
  published_pool.store(pool_pages());
  published_used.store(sum(buff_state.slot_pages));
}

bool is_cbuff_slot(uint32_t slot) { return slot < BUFF_SLOT_WLN; }
bool is_sock_slot(uint32_t slot) { return slot >= BUFF_SLOT_SOCK && slot < BUFF_SLOT_WLN; }

// The size a slot can take now: busy sockets and enabled Wi-Fi or PPP keep
// theirs, HTTP sockets need a larger rx and at most a one-page tx buffer.
uint16_t effective_request(uint32_t slot, const BuffConditions& c) {
  uint16_t rq = buff_state.buff_arr[slot];
  uint16_t cur = buff_state.slot_pages[slot];
  if (slot < 2u * BUFF_SER_PORTS) return c.ser_enabled[slot / 2] ? cur : rq;
  if (is_sock_slot(slot)) {
    uint32_t s = (slot - BUFF_SLOT_SOCK) / BUFF_SOCK_KINDS;
    uint32_t kind = (slot - BUFF_SLOT_SOCK) % BUFF_SOCK_KINDS;
    if (c.sock_http[s]) {
      if (kind == SOCK_BUFF_RX) rq = std::max(rq, HTTP_RX_MIN_PAGES);
      if (kind == SOCK_BUFF_TX) rq = std::min(rq, HTTP_TX_MAX_PAGES);
    }
    return c.sock_busy[s] ? cur : rq;
  }
  if (slot == BUFF_SLOT_WLN && c.wln_enabled) return cur;
  if (slot == BUFF_SLOT_PPP && c.ppp_enabled) return cur;
  return rq;
}

// The corrections above can ask for more than the pool holds (a busy socket
// keeps pages that its request had given to another slot). Growth is given
// back first, from the highest slot down, then whole buffers.
void fit_to_pool(uint16_t* rq) {
  uint32_t total = sum(rq), pages = pool_pages();
  for (uint32_t pass = 0; pass < 2 && total > pages; ++pass) {
    for (uint32_t i = BUFF_SLOTS; i-- > 0 && total > pages;) {
      uint16_t floor = pass == 0 ? std::min(rq[i], buff_state.slot_pages[i]) : 0;
      uint32_t cut = std::min<uint32_t>(total - pages, rq[i] - floor);
      rq[i] = static_cast<uint16_t>(rq[i] - cut);
      total -= cut;
    }
  }
}

// Pages of a slot whose contents survive the new layout: a cbuff of
// unchanged size, the Wi-Fi and PPP areas whatever their size.
uint32_t kept_pages(uint32_t slot, const uint16_t* rq) {
  uint16_t cur = buff_state.slot_pages[slot];
  if (is_cbuff_slot(slot)) return rq[slot] == cur ? cur : 0;
  return std::min(cur, rq[slot]);
}

// Moves every surviving buffer to its new base. Both layouts keep slot
// order, so moving the buffers that go down in ascending order, then those
// that go up in descending order, never overwrites one not yet moved.
void move_kept(const uint16_t* rq, const uint16_t* base) {
  const uint16_t* old = buff_state.slot_base;
  for (uint32_t i = 0; i < BUFF_SLOTS; ++i)
    if (base[i] < old[i]) cbuff_xmem_copy(base[i], old[i], kept_pages(i, rq));
  for (uint32_t i = BUFF_SLOTS; i-- > 0;)
    if (base[i] > old[i]) cbuff_xmem_copy(base[i], old[i], kept_pages(i, rq));
}

// Moved cbuffs get their positions shifted, resized ones a fresh header.
void fix_headers(const uint16_t* rq, const uint16_t* base) {
  for (uint32_t i = 0; i < BUFF_SLOT_WLN; ++i) {
    uint32_t handle = base[i] * CBUFF_PAGE_SIZE;
    uint16_t old = buff_state.slot_base[i];
    if (kept_pages(i, rq) != 0) {
      if (base[i] != old) cbuff_adjust_vars(handle, base[i] > old ? base[i] - old : old - base[i], base[i] < old);
    } else if (rq[i] != 0) {
      cbuff_init(handle, rq[i] * CBUFF_PAGE_SIZE);
    }
  }
}

// The transmit buffer that redirection code c names (0 when none).
uint32_t redir_target_handle(uint8_t c) {
  if (c >= 1 && c <= BUFF_LEGACY_SER_PORTS) return buff_state.uart_buff_addr_arr[2 * (c - 1) + 1] * CBUFF_PAGE_SIZE;
  if (c >= 6 && c < 6 + BUFF_SOCKETS) return sock_buffers(static_cast<uint8_t>(c - 6)).handle[SOCK_BUFF_TX];
  return 0;
}

void publish_handles() {
  const uint16_t* base = buff_state.slot_base;
  for (uint32_t slot = 0; slot < 2u * BUFF_LEGACY_SER_PORTS; ++slot) buff_state.uart_buff_addr_arr[slot] = base[slot];
  for (uint8_t p = 0; p < BUFF_LEGACY_SER_PORTS; ++p) buff_state.uart_buff_addr_arr_bup[p] = base[2 * p];
  for (uint8_t s = 0; s < BUFF_SOCKETS; ++s) {
    SockBuffers& b = sock_buffers(s);
    for (uint8_t k = 0; k < BUFF_SOCK_KINDS; ++k) b.handle[k] = base[buff_slot_sock(s, k)] * CBUFF_PAGE_SIZE;
    b.saved_rx = b.handle[SOCK_BUFF_RX];
  }
  buff_state.wln_tx_buff_base = base[BUFF_SLOT_WLN];
  buff_state.wln_tx_buff_size = buff_state.slot_pages[BUFF_SLOT_WLN];
  buff_state.ppp_buff_base = base[BUFF_SLOT_PPP];
  buff_state.ppp_buff_size = buff_state.slot_pages[BUFF_SLOT_PPP];
}

void apply_redirections() {
  for (uint8_t p = 0; p < BUFF_LEGACY_SER_PORTS; ++p)
    if (uint8_t c = buff_state.uart_redir[p]; c != 0)
      buff_state.uart_buff_addr_arr[2 * p] = static_cast<uint16_t>(redir_target_handle(c) / CBUFF_PAGE_SIZE);
  for (uint8_t s = 0; s < BUFF_SOCKETS; ++s) {
    SockBuffers& b = sock_buffers(s);
    if (b.rx_redir != 0) b.handle[SOCK_BUFF_RX] = redir_target_handle(b.rx_redir);
  }
}

}  // namespace

uint16_t p2_buff_rq(uint8_t kind, uint8_t number, uint8_t which, uint16_t pages) {
  if (buff_state.buffer_limiting_on != 0) pages = std::min(pages, BUFF_REQUEST_LIMIT);
  uint32_t slot;
  switch (kind) {
    case BUFF_RQ_SERIAL:
      if (which > 1 || number >= BUFF_SER_PORTS) return 0;
      slot = 2u * number + which;
      break;
    case BUFF_RQ_SOCKET:
      if (which >= BUFF_SOCK_KINDS || number >= BUFF_SOCKETS) return 0;
      slot = buff_slot_sock(number, which);
      break;
    case BUFF_RQ_WLN: slot = BUFF_SLOT_WLN; break;
    case BUFF_RQ_PPP: slot = BUFF_SLOT_PPP; break;
    default: return 0;
  }
  uint16_t current = buff_state.buff_arr[slot];
  if (pages > current) {
    uint32_t total = sum(buff_state.buff_arr), avail = pool_pages();
    uint32_t left = avail > total ? avail - total : 0;
    if (static_cast<uint32_t>(pages - current) > left) pages = static_cast<uint16_t>(current + left);
  }
  buff_state.buff_arr[slot] = pages;
  return pages;
}

uint16_t p2_free_pages() {
  uint32_t used = sum(buff_state.slot_pages), avail = static_cast<uint16_t>(project.av_buff_pages);
  return static_cast<uint16_t>(avail > used ? avail - used : 0);
}

BuffConditions os_api_buffers_conditions() {
  BuffConditions c{};
  for (uint8_t p = 0; p < BUFF_SER_PORTS; ++p) c.ser_enabled[p] = ser_legacy_port_enabled(p) != 0;
  for (uint8_t s = 0; s < BUFF_SOCKETS; ++s) {
    c.sock_http[s] = zelk_api_network_is_http(s) != 0;
    c.sock_busy[s] = sock_engine_state(s) > 1;
  }
  c.wln_enabled = os_api_wln_enabled() != 0;
  c.ppp_enabled = os_api_ppp_enabled() != 0;
  return c;
}

void os_api_buffers_rearrange(const BuffConditions& c) {
  uint16_t rq[BUFF_SLOTS], base[BUFF_SLOTS];
  for (uint32_t i = 0; i < BUFF_SLOTS; ++i) rq[i] = effective_request(i, c);
  fit_to_pool(rq);
  uint32_t next = pool_first();
  for (uint32_t i = 0; i < BUFF_SLOTS; ++i) {
    // An empty cbuff slot has no base; the two areas always have one.
    base[i] = static_cast<uint16_t>(rq[i] != 0 || !is_cbuff_slot(i) ? next : 0);
    next += rq[i];
  }
  move_kept(rq, base);
  fix_headers(rq, base);
  std::copy(rq, rq + BUFF_SLOTS, buff_state.buff_arr);
  std::copy(rq, rq + BUFF_SLOTS, buff_state.slot_pages);
  std::copy(base, base + BUFF_SLOTS, buff_state.slot_base);
  publish_handles();
  apply_redirections();
  publish_page_counts();
}

BufferPageCounts os_api_buffer_page_counts() {
  uint32_t io_bytes = 0;
  {
    GlobalLock lock;  // under which the owners change their areas
    for (uint8_t p = 0; p < BUFF_SER_PORTS; ++p)
      if (const IoBuffer* io = os_api_serial_get_io_buffer(p)) io_bytes += io->rx_size + io->tx_size;
    for (int s = 0; s < LSOCK_COUNT; ++s)
      if (const IoBuffer* io = os_api_lsock_get_io_buffer(static_cast<uint8_t>(s))) io_bytes += io->rx_size + io->tx_size;
  }
  return {published_pool.load(), published_used.load(), io_bytes / IO_PAGE_SIZE};
}

uint8_t p2_rx_redir(uint8_t code, uint8_t kind, uint8_t number) {
  if (kind != BUFF_RQ_SOCKET || code > 5 + BUFF_SOCKETS || number >= BUFF_SOCKETS) return 0;
  proc1_freeze_request();
  SockBuffers& b = sock_buffers(number);
  b.handle[SOCK_BUFF_RX] = code == 0 ? b.saved_rx : redir_target_handle(code);
  b.rx_redir = code;
  proc1_freeze_release();
  return code;
}

void os_api_buffers_reset() {
  uint8_t limiting = buff_state.buffer_limiting_on;
  buff_state = BufferState{};
  buff_state.buffer_limiting_on = limiting;
  published_pool.store(0);
  published_used.store(0);
}

void buffers_proc2_defaults() { buff_state.buffer_limiting_on = 1; }
