// Circular buffers in the VM data memory and their transactions.
#include "zelk/OS_API/src/cbuff.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "vm/user_buffer.h"

namespace {

// Header word offsets.
constexpr uint32_t WR = 0, WT = 4, RD = 8, RT = 12, END = 16, CAP = 20, WT_OPEN = 24, RT_OPEN = 28;
// Without this cap a count of 65536 would be returned as 0 although the bytes had been taken.
constexpr uint32_t MAX_COUNT = 0xFFFF;  // counts are returned in 16 bits

// atomic_ref needs an aligned word: header_fits admits only handles divisible by 4, and the field
// offsets are multiples of 4 too.
std::atomic_ref<uint32_t> word(uint32_t handle, uint32_t field) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(user_buffer + handle + field));
}
uint32_t load(uint32_t handle, uint32_t field) { return word(handle, field).load(std::memory_order_acquire); }
void store(uint32_t handle, uint32_t field, uint32_t v) { word(handle, field).store(v, std::memory_order_release); }

// The header size is subtracted from the constant, because handle + 32 could wrap for a huge
// handle and pass.
bool header_fits(uint32_t handle) {
  return handle != 0 && handle % 4 == 0 && handle <= USER_BUFF_SIZE - CBUFF_HEADER_SIZE;
}

// The ring of a buffer whose header is consistent.
struct Ring {
  uint32_t handle = 0;
  uint32_t start = 0;  // first ring byte
  uint32_t end = 0;    // first byte after the buffer

  // A 256-byte buffer at handle 256 has start 288 and end 512, so size() is 224 and cap() 223.
  uint32_t size() const { return end - start; }  // capacity + 1
  uint32_t cap() const { return size() - 1; }
  bool holds(uint32_t pos) const { return pos >= start && pos < end; }
  // Bytes from position a forward to position b.
  uint32_t dist(uint32_t a, uint32_t b) const { return b >= a ? b - a : b + size() - a; }
  // One subtraction is enough because callers pass n no larger than the ring. With start 288 and
  // end 512, position 510 advanced by 4 gives 514, which wraps to 290.
  uint32_t advance(uint32_t pos, uint32_t n) const {
    pos += n;
    return pos >= end ? pos - size() : pos;
  }
  // A header position; clears `ok` when it lies outside the ring.
  uint32_t pos(uint32_t field, bool& ok) const {
    // Loaded once, so the value checked is the value used even if the word changes meanwhile.
    uint32_t p = load(handle, field);
    ok = ok && holds(p);
    return p;
  }
  bool open(uint32_t flag) const { return (load(handle, flag) & 0xFF) != 0; }
};

bool ring_of(uint32_t handle, Ring& r) {
  if (!header_fits(handle)) return false;
  uint32_t end = load(handle, END);
  // The 2 is the smallest ring: one data byte and the byte that stays empty.
  if (end > USER_BUFF_SIZE || end < handle + CBUFF_HEADER_SIZE + 2) return false;
  if (load(handle, CAP) != end - handle - CBUFF_HEADER_SIZE - 1) return false;
  r = {handle, handle + CBUFF_HEADER_SIZE, end};
  return true;
}

// The writer's view: committed positions and where the next byte goes.
struct WriteSide {
  uint32_t wr, rd, wt;
  uint32_t room;  // free - wt_len
};
// A stale rd is harmless here: the reader only moves it forward, so the room is at worst
// underestimated. With start 288, end 512, rd 300, wr 290 and wt 293, 214 bytes are held, 9 are
// free, 3 are pending and room is 6.
bool write_side(const Ring& r, WriteSide& w) {
  bool ok = true;
  w.rd = r.pos(RD, ok);
  w.wr = r.pos(WR, ok);
  // While the transaction is closed wt is ignored and writing starts at wr, which is why an abort
  // only has to clear the flag.
  w.wt = r.open(WT_OPEN) ? r.pos(WT, ok) : w.wr;
  if (!ok) return false;
  uint32_t free = r.cap() - r.dist(w.rd, w.wr);
  uint32_t wt_len = r.dist(w.wr, w.wt);
  // Positions can each lie in the ring and still disagree; the test keeps the unsigned difference
  // from wrapping to a huge room.
  w.room = free > wt_len ? free - wt_len : 0;
  return true;
}

// The reader's view: committed positions and where the next byte comes from.
struct ReadSide {
  uint32_t rd, wr, rt;
  uint32_t avail;  // len - rt_len
};
bool read_side(const Ring& r, ReadSide& s) {
  bool ok = true;
  s.wr = r.pos(WR, ok);
  s.rd = r.pos(RD, ok);
  s.rt = r.open(RT_OPEN) ? r.pos(RT, ok) : s.rd;
  if (!ok) return false;
  uint32_t len = r.dist(s.rd, s.wr);
  uint32_t rt_len = r.dist(s.rd, s.rt);
  // Both lengths are measured from rd, so a partial commit shrinks them equally and leaves avail
  // unchanged.
  s.avail = len > rt_len ? len - rt_len : 0;
  return true;
}

// Length of an open transaction from committed position `from` (0 closed).
uint32_t transaction_len(uint32_t handle, uint32_t flag, uint32_t from_field, uint32_t to_field) {
  Ring r;
  if (!ring_of(handle, r) || !r.open(flag)) return 0;
  bool ok = true;
  uint32_t from = r.pos(from_field, ok), to = r.pos(to_field, ok);
  return ok ? r.dist(from, to) : 0;
}

}  // namespace

void cbuff_init(uint32_t handle, uint32_t size) {
  if (!header_fits(handle) || size < CBUFF_HEADER_SIZE + 2 || size > USER_BUFF_SIZE - handle) return;
  uint32_t start = handle + CBUFF_HEADER_SIZE;
  for (uint32_t f : {WR, WT, RD, RT}) store(handle, f, start);
  store(handle, END, handle + size);
  store(handle, CAP, size - CBUFF_HEADER_SIZE - 1);
  store(handle, WT_OPEN, 0);
  store(handle, RT_OPEN, 0);
}

// Empties by moving rd up to wr instead of resetting both to the start, so wr stays the writer's
// alone.
void cbuff_clear(uint32_t handle) {
  Ring r;
  if (!ring_of(handle, r)) return;
  bool ok = true;
  uint32_t wr = r.pos(WR, ok);
  if (!ok) return;
  store(handle, RT_OPEN, 0);
  store(handle, WT, wr);
  store(handle, RT, wr);
  store(handle, RD, wr);
}

uint32_t cbuff_cap(uint32_t handle) {
  Ring r;
  return ring_of(handle, r) ? r.cap() : 0;
}

// For whole-page buffers this gives back the page count: 512 bytes have cap 479, and (479 >> 8) +
// 1 is 2.
uint32_t cbuff_cap_pages(uint32_t handle) {
  uint32_t cap = cbuff_cap(handle);
  return cap == 0 ? 0 : (cap >> 8) + 1;
}

uint32_t cbuff_len(uint32_t handle) {
  Ring r;
  if (!ring_of(handle, r)) return 0;
  bool ok = true;
  uint32_t rd = r.pos(RD, ok), wr = r.pos(WR, ok);
  return ok ? r.dist(rd, wr) : 0;
}

uint32_t cbuff_free(uint32_t handle) {
  Ring r;
  if (!ring_of(handle, r)) return 0;
  bool ok = true;
  uint32_t rd = r.pos(RD, ok), wr = r.pos(WR, ok);
  // Cannot underflow: two positions inside the ring are at most size() - 1 apart, which is cap().
  return ok ? r.cap() - r.dist(rd, wr) : 0;
}

uint32_t cbuff_wt_len(uint32_t handle) { return transaction_len(handle, WT_OPEN, WR, WT); }
uint32_t cbuff_rt_len(uint32_t handle) { return transaction_len(handle, RT_OPEN, RD, RT); }

uint8_t cbuff_check_wt_opened(uint32_t handle) {
  Ring r;
  return ring_of(handle, r) && r.open(WT_OPEN) ? 1 : 0;
}

uint16_t cbuff_store(uint32_t handle, const uint8_t* src, uint32_t n) {
  Ring r;
  WriteSide w;
  if (!ring_of(handle, r) || !write_side(r, w)) return 0;
  uint32_t count = std::min({n, w.room, MAX_COUNT});
  // The copy splits at the ring's end. With start 288, end 512, wt 510 and count 5, two bytes go
  // to 510 and three to 288, and wt becomes 291.
  uint32_t first = std::min(count, r.end - w.wt);
  // memcpy must not be given a null pointer even for zero bytes, so an empty store skips it.
  if (count != 0) {
    std::memcpy(user_buffer + w.wt, src, first);
    std::memcpy(user_buffer + r.start, src + first, count - first);
  }
  // The position is stored before the flag, so a set flag never exposes a leftover wt. The
  // transaction opens even when count is 0.
  store(handle, WT, r.advance(w.wt, count));
  store(handle, WT_OPEN, 1);
  return static_cast<uint16_t>(count);
}

// A full ring yields a count of 0 with a non-null pointer. wt moves past the reserved bytes before
// the caller has filled them, so they must be filled before cbuff_wt_commit.
uint16_t cbuff_store_indir(uint32_t handle, uint32_t n, uint8_t** ptr) {
  *ptr = nullptr;
  Ring r;
  WriteSide w;
  if (!ring_of(handle, r) || !write_side(r, w)) return 0;
  uint32_t count = std::min({n, w.room, r.end - w.wt, MAX_COUNT});
  *ptr = user_buffer + w.wt;
  store(handle, WT, r.advance(w.wt, count));
  store(handle, WT_OPEN, 1);
  return static_cast<uint16_t>(count);
}

// Storing wr is what makes the bytes readable. If wt lies outside the ring, wr is left alone and
// the transaction is still closed, which drops it.
void cbuff_wt_commit(uint32_t handle) {
  Ring r;
  if (!ring_of(handle, r) || !r.open(WT_OPEN)) return;
  bool ok = true;
  uint32_t wt = r.pos(WT, ok);
  if (ok) store(handle, WR, wt);
  store(handle, WT_OPEN, 0);
}

void cbuff_wt_abort(uint32_t handle) {
  // A non-zero capacity stands for a header that passed ring_of.
  if (header_fits(handle) && cbuff_cap(handle) != 0) store(handle, WT_OPEN, 0);
}

// Copies without releasing: rd stays put until a commit, so the writer cannot reuse the bytes and
// an abort can replay them.
uint16_t cbuff_fetch(uint32_t handle, uint8_t* dst, uint32_t n) {
  Ring r;
  ReadSide s;
  if (!ring_of(handle, r) || !read_side(r, s)) return 0;
  uint32_t count = std::min({n, s.avail, MAX_COUNT});
  uint32_t first = std::min(count, r.end - s.rt);
  if (count != 0) {
    std::memcpy(dst, user_buffer + s.rt, first);
    std::memcpy(dst + first, user_buffer + r.start, count - first);
  }
  store(handle, RT, r.advance(s.rt, count));
  store(handle, RT_OPEN, 1);
  return static_cast<uint16_t>(count);
}

uint16_t cbuff_fetch_indir(uint32_t handle, uint32_t n, uint8_t** ptr) {
  *ptr = nullptr;
  Ring r;
  ReadSide s;
  if (!ring_of(handle, r) || !read_side(r, s)) return 0;
  uint32_t count = std::min({n, s.avail, r.end - s.rt, MAX_COUNT});
  *ptr = user_buffer + s.rt;
  store(handle, RT, r.advance(s.rt, count));
  store(handle, RT_OPEN, 1);
  return static_cast<uint16_t>(count);
}

// Storing rd hands the room back to the writer, so pointers from cbuff_fetch_indir must no longer
// be used after this.
void cbuff_rt_commit(uint32_t handle) {
  Ring r;
  if (!ring_of(handle, r) || !r.open(RT_OPEN)) return;
  bool ok = true;
  uint32_t rt = r.pos(RT, ok);
  if (ok) store(handle, RD, rt);
  store(handle, RT_OPEN, 0);
}

void cbuff_rt_commit_part(uint32_t handle, uint32_t n) {
  Ring r;
  if (!ring_of(handle, r) || !r.open(RT_OPEN)) return;
  bool ok = true;
  uint32_t rd = r.pos(RD, ok), rt = r.pos(RT, ok);
  if (!ok) return;
  if (n >= r.dist(rd, rt)) {
    cbuff_rt_commit(handle);
    return;
  }
  // With start 288, end 512, rd 508 and rt 290, six bytes are open; releasing 4 wraps rd to 288
  // and leaves 2.
  store(handle, RD, r.advance(rd, n));
}

void cbuff_rt_abort(uint32_t handle) {
  if (header_fits(handle) && cbuff_cap(handle) != 0) store(handle, RT_OPEN, 0);
}

void cbuff_xmem_copy(uint32_t dst_page, uint32_t src_page, uint32_t pages) {
  constexpr uint32_t total = USER_BUFF_SIZE / CBUFF_PAGE_SIZE;
  // pages is compared with total first, so total - pages cannot wrap in the range checks after it.
  if (pages == 0 || dst_page == src_page || pages > total || dst_page > total - pages ||
      src_page > total - pages)
    return;
  std::memmove(user_buffer + dst_page * CBUFF_PAGE_SIZE, user_buffer + src_page * CBUFF_PAGE_SIZE,
               pages * CBUFF_PAGE_SIZE);
}

// Takes the new handle, after the bytes have been moved. Until the shift is done, end does not
// match the handle and ring_of would refuse the buffer, so only header_fits is checked. CAP is a
// size and stays.
void cbuff_adjust_vars(uint32_t handle, uint32_t pages, uint8_t down) {
  if (!header_fits(handle)) return;
  uint32_t delta = pages * CBUFF_PAGE_SIZE;
  for (uint32_t f : {WR, WT, RD, RT, END}) {
    uint32_t v = load(handle, f);
    store(handle, f, down != 0 ? v - delta : v + delta);
  }
}
