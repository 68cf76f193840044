// Circular buffers (cbuff) in the VM data memory, the buffers of the sock
// object (and the legacy serial buffers) carved from the page pool.
//
// A buffer is named by its handle: the offset in user_buffer of its first
// byte, a multiple of 256 (base page x 256); handle 0 is "no buffer", and
// every operation on it does nothing and returns 0. The first 32 bytes hold
// the header, the rest is the ring:
//
//   0 wr  committed write position    16 end  handle + buffer size
//   4 wt  write-transaction position  20 cap  capacity = size - 33
//   8 rd  committed read position     24 write transaction open (0/1)
//  12 rt  read-transaction position   28 read transaction open (0/1)
//
// Positions are offsets in user_buffer (absolute in data memory, so that
// cbuff_adjust_vars can move a buffer), inside [handle + 32, end). One ring
// byte always stays empty: wr = rd is empty, at most cap bytes are held.
//
// The writer stores (or reserves with cbuff_store_indir) inside its write
// transaction and publishes with cbuff_wt_commit, or drops the transaction
// with cbuff_wt_abort; the reader fetches (or borrows with cbuff_fetch_indir)
// inside its read transaction and releases with cbuff_rt_commit /
// cbuff_rt_commit_part, or rewinds with cbuff_rt_abort. Neither side sees
// the other's open transaction.
//
// Threads: one writer and one reader at a time, without a lock. The writer
// alone moves wt and wr, the reader alone moves rt and rd (cbuff_clear is a
// reader operation that also rewinds wt); each committed position is
// published with one atomic 32-bit store (release) and read with acquire,
// so the ring bytes it covers are visible to the other side. Everything else
// (init, adjust, moving pages) happens only while the OS loop is frozen.
//
// The header lives in application-writable memory: an operation that finds
// it inconsistent (end, cap or a position out of place) does nothing and
// returns 0, so no access ever leaves the buffer.
#pragma once

#include <cstdint>

inline constexpr uint32_t CBUFF_HEADER_SIZE = 32;
inline constexpr uint32_t CBUFF_PAGE_SIZE = 256;

// Writes a fresh header: both transactions closed, every position at the
// ring's start, end = handle + size, capacity = size - 33. Does nothing for
// a size below 34 or a buffer that would leave data memory.
void cbuff_init(uint32_t handle, uint32_t size);
// Empties the buffer (rd = wt = rt = wr) and closes the read transaction;
// an open write transaction stays open with nothing written.
void cbuff_clear(uint32_t handle);

uint32_t cbuff_cap(uint32_t handle);
uint32_t cbuff_cap_pages(uint32_t handle);  // (cap >> 8) + 1; 0 without buffer
uint32_t cbuff_len(uint32_t handle);        // committed bytes
uint32_t cbuff_free(uint32_t handle);       // cap - len (open writes not counted)
uint32_t cbuff_wt_len(uint32_t handle);     // bytes in the open write transaction
uint32_t cbuff_rt_len(uint32_t handle);     // bytes in the open read transaction
uint8_t cbuff_check_wt_opened(uint32_t handle);

// Writer: opens the write transaction if closed and copies min(n, free -
// wt_len) bytes from src at wt, wrapping; returns the count (at most 65535).
uint16_t cbuff_store(uint32_t handle, const uint8_t* src, uint32_t n);
// Writer, zero copy: opens the transaction if closed, sets *ptr to wt and
// reserves min(n, free - wt_len, bytes up to the ring's end) bytes there for
// the caller to fill; a second call continues after the wrap. *ptr is null
// when there is no buffer.
uint16_t cbuff_store_indir(uint32_t handle, uint32_t n, uint8_t** ptr);
void cbuff_wt_commit(uint32_t handle);  // wr = wt, transaction closed
void cbuff_wt_abort(uint32_t handle);   // transaction closed, wr unchanged

// Reader: opens the read transaction if closed and copies min(n, len -
// rt_len) bytes from rt, wrapping; returns the count (at most 65535).
uint16_t cbuff_fetch(uint32_t handle, uint8_t* dst, uint32_t n);
// Reader, zero copy: *ptr = rt, granted min(n, len - rt_len, bytes up to
// the ring's end); the bytes stay valid until the read is committed.
uint16_t cbuff_fetch_indir(uint32_t handle, uint32_t n, uint8_t** ptr);
void cbuff_rt_commit(uint32_t handle);  // rd = rt, transaction closed
// Releases the first n bytes of the open read transaction and keeps it open
// (rt unchanged); n at or beyond rt_len commits the whole transaction.
void cbuff_rt_commit_part(uint32_t handle, uint32_t n);
void cbuff_rt_abort(uint32_t handle);  // transaction closed, rd unchanged

// Moves pages x 256 bytes of data memory from src_page to dst_page, overlap
// safe; nothing when either range leaves data memory.
void cbuff_xmem_copy(uint32_t dst_page, uint32_t src_page, uint32_t pages);
// Shifts the header's positions and end by pages x 256 up (down when `down`
// is non-zero), for a buffer being moved by that many pages.
void cbuff_adjust_vars(uint32_t handle, uint32_t pages, uint8_t down);
