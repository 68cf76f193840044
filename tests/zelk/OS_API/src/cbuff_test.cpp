// Circular buffers: capacity, header layout and the read and write transactions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"

namespace {

constexpr uint32_t PAGE = CBUFF_PAGE_SIZE;

// Zeroes all of data memory and sets up one buffer; page 20, for example, gives handle 5120. The
// page must not be 0, because handle 0 stands for no buffer.
uint32_t fresh_buffer(uint32_t page, uint32_t pages) {
  std::memset(user_buffer, 0, sizeof user_buffer);
  uint32_t h = page * PAGE;
  cbuff_init(h, pages * PAGE);
  return h;
}

// Neighbouring bytes differ by 7 modulo 256, so no value repeats within 256 bytes and shifted data
// does not compare equal.
std::vector<uint8_t> pattern(uint32_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Reads a header field through memcpy, in the byte order of the host and without any demand on
// alignment.
uint32_t word(uint32_t addr) {
  uint32_t v;
  std::memcpy(&v, user_buffer + addr, 4);
  return v;
}

TEST(Cbuff, OnePageHoldsItsCapacityAndNoMore) {
  uint32_t h = fresh_buffer(20, 1);
  // 256 bytes less the 32-byte header leave a ring of 224, and one byte of it stays unused so that
  // a full ring can be told from an empty one.
  EXPECT_EQ(cbuff_cap(h), 223u);
  EXPECT_EQ(cbuff_cap_pages(h), 1u);
  auto data = pattern(300, 1);
  EXPECT_EQ(cbuff_store(h, data.data(), 300), 223);
  // Bytes of an open write transaction already take up room, although cbuff_len does not count
  // them yet.
  EXPECT_EQ(cbuff_store(h, data.data(), 1), 0);
  EXPECT_EQ(cbuff_len(h), 0u) << "nothing is visible before the commit";
  cbuff_wt_commit(h);
  EXPECT_EQ(cbuff_len(h), 223u);
  EXPECT_EQ(cbuff_free(h), 0u);
  EXPECT_EQ(cbuff_store(h, data.data(), 1), 0);
}

TEST(Cbuff, HeaderLayoutIsTheDocumentedOne) {
  uint32_t h = fresh_buffer(30, 2);
  // An empty buffer has all four position fields at the first data byte, as absolute addresses in
  // data memory and not as offsets into the ring.
  for (uint32_t off : {0u, 4u, 8u, 12u}) EXPECT_EQ(word(h + off), h + 32);
  // The end address is exclusive: two pages end at h + 512.
  EXPECT_EQ(word(h + 16), h + 512);
  EXPECT_EQ(word(h + 20), 512u - 33);
  EXPECT_EQ(word(h + 24), 0u);
  EXPECT_EQ(word(h + 28), 0u);
  auto data = pattern(5, 9);
  cbuff_store(h, data.data(), 5);
  // A store moves only the transaction's position at offset 4; the committed one at offset 0
  // follows with the commit. The byte at offset 24 is 1 while the transaction is open.
  EXPECT_EQ(word(h + 4), h + 37);
  EXPECT_EQ(user_buffer[h + 24], 1);
  EXPECT_EQ(std::memcmp(user_buffer + h + 32, data.data(), 5), 0);
  cbuff_wt_commit(h);
  EXPECT_EQ(word(h + 0), h + 37);
  EXPECT_EQ(user_buffer[h + 24], 0);
}

TEST(Cbuff, AbortedStoreLeavesCommittedDataAndRestartsAtWr) {
  uint32_t h = fresh_buffer(20, 1);
  auto a = pattern(4, 1), b = pattern(10, 50), c = pattern(3, 200);
  cbuff_store(h, a.data(), 4);
  cbuff_wt_commit(h);
  EXPECT_EQ(cbuff_store(h, b.data(), 10), 10);
  EXPECT_EQ(cbuff_wt_len(h), 10u);
  cbuff_wt_abort(h);
  EXPECT_EQ(cbuff_len(h), 4u);
  EXPECT_EQ(cbuff_wt_len(h), 0u);
  EXPECT_EQ(cbuff_check_wt_opened(h), 0);
  // Goes where the aborted ten bytes began, so the fetch below finds 4 + 3 = 7 bytes with no trace
  // of them.
  cbuff_store(h, c.data(), 3);
  cbuff_wt_commit(h);
  uint8_t out[16];
  ASSERT_EQ(cbuff_fetch(h, out, 16), 7);
  EXPECT_EQ(std::memcmp(out, a.data(), 4), 0);
  EXPECT_EQ(std::memcmp(out + 4, c.data(), 3), 0);
}

TEST(Cbuff, PartialReadCommitKeepsTheTransactionOpen) {
  uint32_t h = fresh_buffer(20, 1);
  auto data = pattern(20, 3);
  cbuff_store(h, data.data(), 20);
  cbuff_wt_commit(h);
  uint8_t out[20];
  ASSERT_EQ(cbuff_fetch(h, out, 12), 12);
  // Frees 5 of the 12 fetched bytes: 20 - 5 = 15 stay committed, and 12 - 5 = 7 of those are
  // fetched but not yet released.
  cbuff_rt_commit_part(h, 5);
  EXPECT_EQ(cbuff_len(h), 15u);
  EXPECT_EQ(cbuff_rt_len(h), 7u);
  ASSERT_EQ(cbuff_fetch(h, out, 20), 8) << "the read continues after what was fetched";
  EXPECT_EQ(std::memcmp(out, data.data() + 12, 8), 0);
  cbuff_rt_abort(h);
  ASSERT_EQ(cbuff_fetch(h, out, 20), 15) << "an abort rewinds to the new rd";
  EXPECT_EQ(std::memcmp(out, data.data() + 5, 15), 0);
  // An amount above what was fetched is cut to it, here 15, and that also closes the transaction.
  cbuff_rt_commit_part(h, 100);
  EXPECT_EQ(cbuff_len(h), 0u);
  EXPECT_EQ(cbuff_rt_len(h), 0u);
}

TEST(Cbuff, ZeroCopyReservationsStopAtTheEndAndContinueAfterTheWrap) {
  uint32_t h = fresh_buffer(20, 1);
  auto fill = pattern(200, 0);
  uint8_t out[256];
  cbuff_store(h, fill.data(), 200);
  cbuff_wt_commit(h);
  cbuff_fetch(h, out, 200);
  cbuff_rt_commit(h);  // rd = wr = 200 bytes into the 224-byte ring
  uint8_t* p = nullptr;
  // A reservation has to be contiguous, so it stops at the end of the ring: 224 - 200 = 24 bytes,
  // although far more are free.
  ASSERT_EQ(cbuff_store_indir(h, 50, &p), 24);
  EXPECT_EQ(p, user_buffer + h + 32 + 200);
  std::memset(p, 0xA1, 24);
  uint8_t* q = nullptr;
  // The next reservation in the same transaction carries on at the start of the ring, and one
  // commit publishes both pieces.
  ASSERT_EQ(cbuff_store_indir(h, 50, &q), 50);
  EXPECT_EQ(q, user_buffer + h + 32);
  std::memset(q, 0xB2, 50);
  cbuff_wt_commit(h);
  // Reading without a copy is split at the same place, so a caller has to fetch twice to get all
  // 74 bytes.
  ASSERT_EQ(cbuff_fetch_indir(h, 100, &p), 24);
  EXPECT_EQ(p[0], 0xA1);
  ASSERT_EQ(cbuff_fetch_indir(h, 100, &p), 50);
  EXPECT_EQ(p[49], 0xB2);
  cbuff_rt_commit(h);
  EXPECT_EQ(cbuff_len(h), 0u);
}

TEST(Cbuff, ClearEmptiesAndKeepsAnOpenWriteTransactionOpen) {
  uint32_t h = fresh_buffer(20, 1);
  auto data = pattern(30, 1);
  uint8_t out[30];
  cbuff_store(h, data.data(), 20);
  cbuff_wt_commit(h);
  cbuff_fetch(h, out, 5);
  // Left open on purpose: the clear drops these ten bytes but not the transaction, so the three
  // stored afterwards are the only ones the commit publishes.
  cbuff_store(h, data.data(), 10);
  cbuff_clear(h);
  EXPECT_EQ(cbuff_len(h), 0u);
  EXPECT_EQ(cbuff_rt_len(h), 0u);
  EXPECT_EQ(cbuff_wt_len(h), 0u);
  EXPECT_EQ(cbuff_check_wt_opened(h), 1);
  cbuff_store(h, data.data() + 20, 3);
  cbuff_wt_commit(h);
  ASSERT_EQ(cbuff_fetch(h, out, 30), 3);
  EXPECT_EQ(std::memcmp(out, data.data() + 20, 3), 0);
}

TEST(Cbuff, NoBufferOrDamagedHeaderDoesNothing) {
  uint32_t h = fresh_buffer(20, 1);
  auto data = pattern(10, 1);
  // Starts out non-null, so the check below proves that a refused reservation sets the pointer to
  // null.
  uint8_t* p = user_buffer;
  EXPECT_EQ(cbuff_store(0, data.data(), 10), 0);
  EXPECT_EQ(cbuff_store_indir(0, 10, &p), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(cbuff_cap_pages(0), 0u);
  EXPECT_EQ(cbuff_len(USER_BUFF_SIZE), 0u);
  // The second page would lie past the end of data memory, so no header is written and the
  // capacity reads as 0.
  cbuff_init(USER_BUFF_SIZE - PAGE, 2 * PAGE);  // would leave data memory
  EXPECT_EQ(cbuff_cap(USER_BUFF_SIZE - PAGE), 0u);

  struct Damage {
    uint32_t field, value;
  };
  // Each row overwrites one header field of an otherwise valid one-page buffer, given as its byte
  // offset and the wrong value.
  const Damage cases[] = {
      {16, USER_BUFF_SIZE + 256},  // end beyond data memory
      {20, 4000},                  // capacity does not match end
      {0, 0},                      // wr outside the ring
      {8, h + PAGE},               // rd at the end
  };
  for (const Damage& d : cases) {
    // Rebuilds the header for each row, so only one field is wrong at a time.
    fresh_buffer(20, 1);
    std::memcpy(user_buffer + h + d.field, &d.value, 4);
    EXPECT_EQ(cbuff_store(h, data.data(), 10), 0) << d.field;
    uint8_t out[10];
    EXPECT_EQ(cbuff_fetch(h, out, 10), 0) << d.field;
    // A commit must not make a damaged buffer look filled, so the length is read after it.
    cbuff_wt_commit(h);
    EXPECT_EQ(cbuff_len(h), 0u) << d.field;
  }
}

TEST(Cbuff, MovedPagesWithAdjustedHeaderKeepDataAndTransactions) {
  for (bool up : {true, false}) {
    // Moving three pages by two makes source and destination overlap by one page, 42 on the way up
    // and 40 on the way down, so the copy has to work in either direction.
    uint32_t from = 40, to = up ? 42 : 38;
    uint32_t h = fresh_buffer(from, 3);
    auto data = pattern(600, 5);
    uint8_t out[600];
    cbuff_store(h, data.data(), 500);
    cbuff_wt_commit(h);
    cbuff_fetch(h, out, 400);
    cbuff_rt_commit(h);
    cbuff_store(h, data.data() + 500, 100);  // wraps; left open
    cbuff_fetch(h, out, 30);                 // left open
    cbuff_xmem_copy(to, from, 3);
    uint32_t moved = to * PAGE;
    // The header holds absolute addresses, which after the copy still point into the old pages.
    // They are shifted here by 2 pages, with 0 as the last argument for up and 1 for down.
    cbuff_adjust_vars(moved, 2, up ? 0 : 1);
    EXPECT_EQ(cbuff_len(moved), 100u);
    EXPECT_EQ(cbuff_wt_len(moved), 100u);
    EXPECT_EQ(cbuff_rt_len(moved), 30u);
    cbuff_wt_commit(moved);
    cbuff_rt_abort(moved);
    // After the write commit and the read rewind, 500 - 400 = 100 old bytes and the 100 new ones
    // are readable, starting at byte 400 of the pattern.
    ASSERT_EQ(cbuff_fetch(moved, out, 600), 200);
    EXPECT_EQ(std::memcmp(out, data.data() + 400, 200), 0) << (up ? "up" : "down");
  }
}

// Reference model of one buffer: the committed bytes in order, the open
// write transaction's bytes, how far the read transaction has got, and the
// physical ring offset of wr (the zero-copy grants stop at the ring's end).
struct Model {
  uint32_t ring = 0;  // capacity + 1
  std::deque<uint8_t> committed;
  std::vector<uint8_t> pending;
  bool wt_open = false, rt_open = false;
  uint32_t rt_off = 0;
  uint32_t wr_pos = 0;

  uint32_t cap() const { return ring - 1; }
  // Pending bytes count as used here, unlike in cbuff_free, which subtracts only the committed
  // ones.
  uint32_t room() const { return cap() - static_cast<uint32_t>(committed.size() + pending.size()); }
  uint32_t wt_pos() const { return (wr_pos + static_cast<uint32_t>(pending.size())) % ring; }
  // Steps back from wr over the committed bytes to reach rd, then forward by what was fetched.
  // Adding ring first keeps the unsigned sum from going below zero: ring 224, wr 10, 30 committed
  // and 5 fetched give 209.
  uint32_t rt_pos() const { return (wr_pos + ring - static_cast<uint32_t>(committed.size()) + rt_off) % ring; }
  // Drops n bytes from the front, and n must not exceed rt_off. The read position stays on the
  // same byte, so its distance from the new front shrinks by n.
  void release(uint32_t n) {
    committed.erase(committed.begin(), committed.begin() + n);
    rt_off -= n;
  }
};

// Applies 4000 random operations to a real buffer and to the model. The expected result is worked
// out from the model before each call, and the model is updated only after the call has matched.
void check_model_run(uint32_t pages, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "pages " << pages << " seed " << seed);
  uint32_t h = fresh_buffer(50, pages);
  Model m;
  m.ring = pages * PAGE - 32;
  std::mt19937 rng(seed);
  // Both ends are included, so pick(10) selects among the eleven cases 0 to 10.
  auto pick = [&](uint32_t hi) { return std::uniform_int_distribution<uint32_t>(0, hi)(rng); };
  uint8_t next = 0;
  for (int step = 0; step < 4000; ++step) {
    // Mostly up to 40 bytes, and about one time in four up to more than the ring holds, to reach
    // the full and empty limits.
    uint32_t n = pick(3) == 0 ? pick(m.ring + 10) : pick(40);
    switch (pick(10)) {
      case 0:
      case 1: {
        std::vector<uint8_t> src(n);
        for (auto& b : src) b = next++;
        uint32_t want = std::min(n, m.room());
        ASSERT_EQ(cbuff_store(h, src.data(), n), want);
        m.pending.insert(m.pending.end(), src.begin(), src.begin() + want);
        // Even a store that took no bytes opens the transaction, as the check of
        // cbuff_check_wt_opened after each step requires.
        m.wt_open = true;
        break;
      }
      case 2: {
        uint8_t* p;
        // Three limits apply: the request, the free room and the distance to the end of the ring.
        uint32_t want = std::min({n, m.room(), m.ring - m.wt_pos()});
        ASSERT_EQ(cbuff_store_indir(h, n, &p), want);
        ASSERT_EQ(p, user_buffer + h + 32 + m.wt_pos());
        for (uint32_t i = 0; i < want; ++i) m.pending.push_back(p[i] = next++);
        m.wt_open = true;
        break;
      }
      case 3:
      case 4: {
        std::vector<uint8_t> dst(n);
        uint32_t want = std::min<uint32_t>(n, static_cast<uint32_t>(m.committed.size()) - m.rt_off);
        ASSERT_EQ(cbuff_fetch(h, dst.data(), n), want);
        for (uint32_t i = 0; i < want; ++i) ASSERT_EQ(dst[i], m.committed[m.rt_off + i]) << "byte " << i;
        m.rt_off += want;
        m.rt_open = true;
        break;
      }
      case 5: {
        uint8_t* p;
        uint32_t want = std::min({n, static_cast<uint32_t>(m.committed.size()) - m.rt_off, m.ring - m.rt_pos()});
        ASSERT_EQ(cbuff_fetch_indir(h, n, &p), want);
        for (uint32_t i = 0; i < want; ++i) ASSERT_EQ(p[i], m.committed[m.rt_off + i]);
        m.rt_off += want;
        m.rt_open = true;
        break;
      }
      case 6:
        cbuff_wt_commit(h);
        if (m.wt_open) {
          m.committed.insert(m.committed.end(), m.pending.begin(), m.pending.end());
          // Must come before pending is cleared, because wt_pos is computed from its size.
          m.wr_pos = m.wt_pos();
          m.pending.clear();
          m.wt_open = false;
        }
        break;
      case 7:
        if (pick(1)) {
          cbuff_wt_abort(h);
          m.pending.clear();
          m.wt_open = false;
        } else {
          cbuff_rt_abort(h);
          m.rt_off = 0;
          m.rt_open = false;
        }
        break;
      case 8:
        cbuff_rt_commit(h);
        if (m.rt_open) m.release(m.rt_off);
        m.rt_open = false;
        break;
      case 9:
        cbuff_rt_commit_part(h, n);
        if (m.rt_open) {
          // Covering all that was fetched ends the transaction, while a smaller part leaves it
          // open with the rest still fetched.
          if (n >= m.rt_off) {
            m.release(m.rt_off);
            m.rt_open = false;
          } else {
            m.release(n);  // rd moves, rt stays
          }
        }
        break;
      case 10:
        // Clears only about once in 21 times, so that the buffer has time to fill up between them.
        if (pick(20) != 0) break;
        cbuff_clear(h);
        // wr_pos and wt_open stay as they are: the clear empties the buffer at the current write
        // position and keeps an open write transaction open.
        m.committed.clear();
        m.pending.clear();
        m.rt_off = 0;
        m.rt_open = false;
        break;
    }
    ASSERT_EQ(cbuff_len(h), m.committed.size()) << "step " << step;
    ASSERT_EQ(cbuff_free(h), m.cap() - m.committed.size());
    ASSERT_EQ(cbuff_wt_len(h), m.pending.size());
    ASSERT_EQ(cbuff_rt_len(h), m.rt_off);
    ASSERT_EQ(cbuff_check_wt_opened(h), m.wt_open ? 1 : 0);
  }
}

// The ring sizes are 224, 480 and 1248 bytes, so the small rings wrap and fill up much more often.
TEST(Cbuff, RandomOperationsMatchTheReferenceModel) {
  for (uint32_t pages : {1u, 2u, 5u})
    for (uint32_t seed : {1u, 2u, 3u, 4u}) check_model_run(pages, seed);
}

// The sequence the writer sends: position-dependent, so a lost, repeated or
// reordered byte shows.
uint8_t seq_byte(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 8)); }

TEST(Cbuff, OneWriterAndOneReaderThreadDeliverEveryByteOnceInOrder) {
  constexpr uint64_t TOTAL = 2000000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  uint32_t h = fresh_buffer(60, 2);
  // Lets the writer tell the reader that it gave up, so the reader does not go on waiting for
  // bytes that will not come.
  std::atomic<bool> timed_out{false};

  // This thread makes only write-side calls and the main thread only read-side ones while both
  // run; the buffer itself is the only path for the data.
  std::thread writer([&] {
    std::mt19937 rng(7);
    // next runs ahead of committed by the bytes of the open transaction.
    uint64_t committed = 0, next = 0;
    uint8_t chunk[300];
    while (committed < TOTAL) {
      if (std::chrono::steady_clock::now() > deadline) return timed_out.store(true);
      // next is below TOTAL at this point, because reaching it leads to a commit or an abort
      // below, so n is at least 1.
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(rng() % 300 + 1, TOTAL - next));
      if (rng() % 2 == 0) {
        for (uint32_t i = 0; i < n; ++i) chunk[i] = seq_byte(next + i);
        next += cbuff_store(h, chunk, n);
      } else {
        uint8_t* p;
        uint32_t got = cbuff_store_indir(h, n, &p);
        for (uint32_t i = 0; i < got; ++i) p[i] = seq_byte(next + i);
        next += got;
      }
      uint32_t action = rng() % 8;
      if (action == 0) {
        cbuff_wt_abort(h);
        // The aborted bytes are generated again from the last commit, so the reader must still see
        // each of them exactly once.
        next = committed;
      } else if (action < 4 || next == TOTAL) {
        // The rest of the time the transaction stays open and grows over several stores. Reaching
        // TOTAL forces the commit, since no further store would follow.
        cbuff_wt_commit(h);
        committed = next;
      }
      if (next == committed) std::this_thread::yield();
    }
  });

  std::mt19937 rng(11);
  // fetched can be ahead of consumed; an abort takes it back, and the same bytes are then compared
  // a second time.
  uint64_t consumed = 0, fetched = 0, errors = 0;
  uint8_t chunk[300];
  while (consumed < TOTAL && !timed_out.load()) {
    if (std::chrono::steady_clock::now() > deadline) break;
    uint32_t n = rng() % 300 + 1;
    const uint8_t* data = chunk;
    uint32_t got;
    if (rng() % 2 == 0) {
      got = cbuff_fetch(h, chunk, n);
    } else {
      uint8_t* p;
      got = cbuff_fetch_indir(h, n, &p);
      data = p;
    }
    // Mismatches are counted, not asserted, because leaving the test while the writer thread is
    // still joinable would end the program. Losing exactly 256 bytes shows as well: the product
    // repeats then, but i >> 8 adds 1.
    for (uint32_t i = 0; i < got; ++i) errors += data[i] != seq_byte(fetched + i);
    fetched += got;
    uint32_t action = rng() % 8;
    if (action == 0) {
      cbuff_rt_abort(h);
      fetched = consumed;
    } else if (action == 1) {
      // Anything from nothing to all of the fetched bytes, so the transaction may stay open across
      // the next fetch.
      uint32_t part = static_cast<uint32_t>(rng() % (fetched - consumed + 1));
      cbuff_rt_commit_part(h, part);
      consumed += part;
    } else {
      cbuff_rt_commit(h);
      consumed = fetched;
    }
    if (got == 0) std::this_thread::yield();
  }
  // Cannot hang when the reader leaves at the deadline, since the writer checks the same deadline
  // on each pass.
  writer.join();
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(consumed, TOTAL);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(cbuff_len(h), 0u);
}

}  // namespace
