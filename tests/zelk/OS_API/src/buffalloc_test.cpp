// The buffer pool: requests, limits and the layout of each allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "net/sock_table.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_serial.h"

namespace {

constexpr uint32_t PAGE = CBUFF_PAGE_SIZE;

// Gives the pool the pages from base_page to the end of data memory: with 261 pages in total, base
// 10 leaves 251. Socket handles are cleared as well, so no test sees a buffer of an earlier one.
void reset_pool(uint32_t base_page) {
  os_api_buffers_reset();
  buffers_proc2_defaults();
  for (uint8_t s = 0; s < BUFF_SOCKETS; ++s) sock_buffers(s) = SockBuffers{};
  project.base_buff_page = base_page;
  project.av_buff_pages = USER_BUFF_PAGES - base_page;
}

// Shorthand for a socket request; the result is the number of pages granted, which can be less
// than asked.
uint16_t rq(uint8_t s, uint8_t kind, uint16_t pages) { return p2_buff_rq(BUFF_RQ_SOCKET, s, kind, pages); }
uint32_t handle(uint8_t s, uint8_t kind) { return sock_buffers(s).handle[kind]; }
// Stores and commits in one go. The data must fit in the free space, because a short store fails
// the assertion and returns before the commit.
void put(uint32_t h, const std::vector<uint8_t>& data) {
  ASSERT_EQ(cbuff_store(h, data.data(), static_cast<uint32_t>(data.size())), data.size());
  cbuff_wt_commit(h);
}
// Reads the committed bytes without consuming them: the abort rewinds the read transaction that
// the fetch opened. It expects no read transaction to be open already, since a fetch continues
// where the last one stopped.
std::vector<uint8_t> peek(uint32_t h) {
  std::vector<uint8_t> out(cbuff_len(h));
  cbuff_fetch(h, out.data(), static_cast<uint32_t>(out.size()));
  cbuff_rt_abort(h);
  return out;
}

// Every slot in slot order from the pool's first page, each at its
// recorded size, handles and headers agreeing, all inside the pool.
void expect_consistent_layout() {
  // next is the page where the coming slot has to start, so a gap or an overlap shows up as a
  // wrong slot_base.
  uint32_t next = project.base_buff_page, used = 0;
  for (uint32_t i = 0; i < BUFF_SLOTS; ++i) {
    uint16_t pages = buff_state.slot_pages[i];
    EXPECT_EQ(pages, buff_state.buff_arr[i]) << "slot " << i;
    // An empty serial or socket slot records base 0, while the Wi-Fi and PPP slots record the
    // running position even with no pages.
    EXPECT_EQ(buff_state.slot_base[i], pages != 0 || i >= BUFF_SLOT_WLN ? next : 0) << "slot " << i;
    if (i >= BUFF_SLOT_SOCK && i < BUFF_SLOT_WLN) {
      // Six slots per socket, one for each buffer kind: the slot at offset 9 belongs to socket 1,
      // kind 3.
      uint8_t s = static_cast<uint8_t>((i - BUFF_SLOT_SOCK) / 6), k = static_cast<uint8_t>((i - BUFF_SLOT_SOCK) % 6);
      // A slot without pages has base 0 and therefore handle 0, which the cbuff functions treat as
      // no buffer.
      EXPECT_EQ(handle(s, k), buff_state.slot_base[i] * PAGE) << "slot " << i;
      EXPECT_EQ(cbuff_cap_pages(handle(s, k)), pages) << "slot " << i;
      // A buffer loses 32 bytes to its header and one byte that stays free, so 2 pages hold 512 -
      // 33 = 479 bytes.
      EXPECT_EQ(cbuff_cap(handle(s, k)), pages != 0 ? pages * PAGE - 33 : 0) << "slot " << i;
    }
    next += pages;
    used += pages;
  }
  EXPECT_LE(used, project.av_buff_pages);
  EXPECT_LE(next, USER_BUFF_PAGES);
  // Free pages are counted against the recorded requests, which equal the slot sizes once the pool
  // has been rearranged.
  EXPECT_EQ(p2_free_pages(), project.av_buff_pages - used);
  EXPECT_EQ(buff_state.wln_tx_buff_base, buff_state.slot_base[BUFF_SLOT_WLN]);
  // PPP follows directly after Wi-Fi, also when the Wi-Fi area is empty and both start on the same
  // page.
  EXPECT_EQ(buff_state.ppp_buff_base, buff_state.wln_tx_buff_base + buff_state.wln_tx_buff_size);
}

class BuffPool : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = project;
    zelk::test::fresh_runtime();
    reset_pool(10);
  }
  void TearDown() override {
    reset_pool(0);
    project = saved_;
  }

  // Copy of the global project state taken before the test changes its page range.
  ProjectState saved_;
};

TEST_F(BuffPool, RequestsAreValidatedCappedAndCutToWhatIsLeft) {
  // Twenty pages are few enough for the table below to use up the pool.
  project.av_buff_pages = 20;
  struct Case {
    uint8_t kind, number, which;
    uint16_t pages, granted;
  };
  // The rows run in order against one pool, so each grant depends on the rows before it. After 15
  // pages for socket 0 only 5 of 20 are left; shrinking that request to 3 frees 12, which lets
  // socket 1 grow to 10, and 3 + 10 + 7 then fills the pool exactly.
  const Case cases[] = {
      {BUFF_RQ_SERIAL, 4, 0, 3, 0},   // no port 4 on this host
      {BUFF_RQ_SERIAL, 0, 2, 3, 0},   // serial buffers are rx and tx only
      {BUFF_RQ_SOCKET, 32, 0, 3, 0},  // socket out of range
      {BUFF_RQ_SOCKET, 0, 6, 3, 0},   // buffer kind out of range
      {4, 0, 0, 3, 0},                // no such object kind
      {BUFF_RQ_SOCKET, 0, 0, 15, 15},
      {BUFF_RQ_SOCKET, 1, 1, 10, 5},  // what is left
      {BUFF_RQ_SOCKET, 1, 1, 9, 5},   // still nothing more
      {BUFF_RQ_SOCKET, 0, 0, 3, 3},   // shrinking is always granted
      {BUFF_RQ_SOCKET, 1, 1, 10, 10},
      {BUFF_RQ_SERIAL, 3, 1, 7, 7},   // the last page
      {BUFF_RQ_WLN, 9, 9, 1, 0},
      {BUFF_RQ_PPP, 0, 0, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(p2_buff_rq(c.kind, c.number, c.which, c.pages), c.granted)
        << int(c.kind) << "/" << int(c.number) << "/" << int(c.which) << " " << c.pages;
  EXPECT_EQ(buff_state.buff_arr[buff_slot_sock(0, 0)], 3);
  EXPECT_EQ(buff_state.buff_arr[buff_slot_sock(1, 1)], 10);
  // Index 7 is the tx request of serial port 3, at two entries per port: 3 * 2 + 1.
  EXPECT_EQ(buff_state.buff_arr[7], 7);
}

TEST_F(BuffPool, LimitingCapsASingleRequestAt255Pages) {
  // The whole memory is made available, 261 pages, so the 255 granted below comes from the limit
  // and not from a shortage.
  project.base_buff_page = 0;
  project.av_buff_pages = USER_BUFF_PAGES;
  EXPECT_EQ(rq(0, 0, 300), 255);
  EXPECT_EQ(rq(0, 0, 0), 0);
  buff_state.buffer_limiting_on = 0;
  // With limiting off the same request is bounded only by the pool itself, hence 261.
  EXPECT_EQ(rq(0, 0, 300), 261);
}

// Traces one layout from page 10: socket 0 rx takes 10-11 and tx 12, socket 1 tx2 takes 13-15,
// Wi-Fi 16-17 and PPP 18. The order of the requests plays no part, only the order of the slots.
TEST_F(BuffPool, AllocationLaysBuffersOutInSlotOrder) {
  EXPECT_EQ(rq(0, SOCK_BUFF_RX, 2), 2);
  EXPECT_EQ(rq(0, SOCK_BUFF_TX, 1), 1);
  EXPECT_EQ(rq(1, SOCK_BUFF_TX2, 3), 3);
  EXPECT_EQ(p2_buff_rq(BUFF_RQ_WLN, 0, 0, 2), 2);
  EXPECT_EQ(p2_buff_rq(BUFF_RQ_PPP, 0, 0, 1), 1);
  EXPECT_EQ(handle(0, SOCK_BUFF_RX), 0u) << "a request alone changes nothing";
  os_api_buffers_rearrange(BuffConditions{});
  EXPECT_EQ(handle(0, SOCK_BUFF_RX), 10 * PAGE);
  // saved_rx holds the socket's own rx buffer and equals the handle as long as rx is not
  // redirected.
  EXPECT_EQ(sock_buffers(0).saved_rx, 10 * PAGE);
  EXPECT_EQ(handle(0, SOCK_BUFF_TX), 12 * PAGE);
  EXPECT_EQ(handle(0, SOCK_BUFF_CMD), 0u);
  EXPECT_EQ(handle(1, SOCK_BUFF_TX2), 13 * PAGE);
  EXPECT_EQ(buff_state.wln_tx_buff_base, 16);
  EXPECT_EQ(buff_state.wln_tx_buff_size, 2);
  EXPECT_EQ(buff_state.ppp_buff_base, 18);
  EXPECT_EQ(buff_state.ppp_buff_size, 1);
  EXPECT_EQ(cbuff_cap(handle(1, SOCK_BUFF_TX2)), 3 * PAGE - 33);
  // The requests add up to 2 + 1 + 3 + 2 + 1 = 9 pages.
  EXPECT_EQ(p2_free_pages(), 251 - 9);
  expect_consistent_layout();
}

// What other threads read of the pool (the virtual board's "buffers"):
// the layout of the last allocation, shrinking with it too.
TEST_F(BuffPool, PublishedPageCountsFollowTheLastAllocation) {
  BufferPageCounts c = os_api_buffer_page_counts();
  EXPECT_EQ(std::pair(c.pool, c.used), std::pair(0u, 0u)) << "nothing before the first allocation";
  rq(0, SOCK_BUFF_RX, 2);
  rq(1, SOCK_BUFF_TX2, 3);
  p2_buff_rq(BUFF_RQ_PPP, 0, 0, 1);
  os_api_buffers_rearrange(BuffConditions{});
  c = os_api_buffer_page_counts();
  EXPECT_EQ(std::pair(c.pool, c.used), std::pair(251u, 6u));
  rq(1, SOCK_BUFF_TX2, 0);
  EXPECT_EQ(os_api_buffer_page_counts().used, 6u) << "a request alone changes nothing";
  os_api_buffers_rearrange(BuffConditions{});
  EXPECT_EQ(os_api_buffer_page_counts().used, 3u);
  os_api_buffers_reset();
  EXPECT_EQ(os_api_buffer_page_counts().used, 0u);

  // The I/O buffer layer's areas are counted as they stand.
  IoBuffer* port = os_api_serial_get_io_buffer(1);
  const uint32_t io = os_api_buffer_page_counts().io;
  port->rx_pages_requested = 2;
  port->tx_pages_requested = 1;
  os_api_io_buffer_allocate(port);
  EXPECT_EQ(os_api_buffer_page_counts().io, io + 3);
  port->rx_pages_requested = port->tx_pages_requested = 0;
  os_api_io_buffer_allocate(port);
  EXPECT_EQ(os_api_buffer_page_counts().io, io);
}

TEST_F(BuffPool, AllocatingAgainWithoutNewRequestsMovesNothingAndKeepsData) {
  rq(0, SOCK_BUFF_RX, 2);
  rq(3, SOCK_BUFF_TX, 1);
  os_api_buffers_rearrange(BuffConditions{});
  std::vector<uint8_t> a(300, 0x5A), b(100, 0x33), open(20, 0x44);
  put(handle(0, SOCK_BUFF_RX), a);
  put(handle(3, SOCK_BUFF_TX), b);
  // Stored without a commit, so the second rearrange also meets an open write transaction. peek
  // does not see these 20 bytes; cbuff_wt_len checks them at the end.
  cbuff_store(handle(3, SOCK_BUFF_TX), open.data(), 20);
  uint32_t rx = handle(0, SOCK_BUFF_RX), tx = handle(3, SOCK_BUFF_TX);
  os_api_buffers_rearrange(BuffConditions{});
  EXPECT_EQ(handle(0, SOCK_BUFF_RX), rx);
  EXPECT_EQ(handle(3, SOCK_BUFF_TX), tx);
  EXPECT_EQ(peek(rx), a);
  EXPECT_EQ(peek(tx), b);
  EXPECT_EQ(cbuff_wt_len(tx), 20u);
}

TEST_F(BuffPool, BusySocketsKeepTheirSizesAndTheRequestFollows) {
  rq(2, SOCK_BUFF_RX, 3);
  rq(2, SOCK_BUFF_TX, 2);
  os_api_buffers_rearrange(BuffConditions{});
  std::vector<uint8_t> data(50, 7);
  put(handle(2, SOCK_BUFF_RX), data);
  // One request shrinks and one grows, to show that a busy socket is held in both directions.
  rq(2, SOCK_BUFF_RX, 1);
  rq(2, SOCK_BUFF_TX, 4);
  BuffConditions c{};
  c.sock_busy[2] = true;
  os_api_buffers_rearrange(c);
  EXPECT_EQ(cbuff_cap_pages(handle(2, SOCK_BUFF_RX)), 3u);
  EXPECT_EQ(cbuff_cap_pages(handle(2, SOCK_BUFF_TX)), 2u);
  // The request table is set back to the real sizes. Otherwise the free-page count and the next
  // rearrange would still work with the refused 1 and 4.
  EXPECT_EQ(buff_state.buff_arr[buff_slot_sock(2, SOCK_BUFF_RX)], 3);
  EXPECT_EQ(buff_state.buff_arr[buff_slot_sock(2, SOCK_BUFF_TX)], 2);
  EXPECT_EQ(peek(handle(2, SOCK_BUFF_RX)), data);
}

// Five rx pages are a minimum: a request for 1 is raised to 5 while one for 8 stays. The tx
// request of 6 is cut to a single page.
TEST_F(BuffPool, HttpSocketsGetFiveRxPagesAndOneTxPage) {
  rq(4, SOCK_BUFF_RX, 1);
  rq(4, SOCK_BUFF_TX, 6);
  rq(5, SOCK_BUFF_RX, 8);
  BuffConditions c{};
  c.sock_http[4] = c.sock_http[5] = true;
  os_api_buffers_rearrange(c);
  EXPECT_EQ(cbuff_cap_pages(handle(4, SOCK_BUFF_RX)), 5u);
  EXPECT_EQ(cbuff_cap_pages(handle(4, SOCK_BUFF_TX)), 1u);
  EXPECT_EQ(cbuff_cap_pages(handle(5, SOCK_BUFF_RX)), 8u);
  expect_consistent_layout();
}

TEST_F(BuffPool, CorrectionsThatOverfillThePoolCutTheGrowth) {
  project.av_buff_pages = 10;
  rq(0, SOCK_BUFF_RX, 10);
  os_api_buffers_rearrange(BuffConditions{});
  std::vector<uint8_t> data(40, 1);
  put(handle(0, SOCK_BUFF_RX), data);
  // This request lowers only the recorded need; socket 0 still occupies all ten pages until the
  // next rearrange.
  EXPECT_EQ(rq(0, SOCK_BUFF_RX, 0), 0);
  EXPECT_EQ(rq(1, SOCK_BUFF_RX, 10), 10);  // the pages socket 0 said it would give back
  BuffConditions c{};
  // Being busy pins socket 0 at 10 pages after socket 1 was promised the same 10. Together they
  // would need 20 in a pool of 10, so the growing buffer is cut to nothing and the existing one
  // keeps its data.
  c.sock_busy[0] = true;
  os_api_buffers_rearrange(c);
  EXPECT_EQ(cbuff_cap_pages(handle(0, SOCK_BUFF_RX)), 10u);
  EXPECT_EQ(handle(1, SOCK_BUFF_RX), 0u);
  EXPECT_EQ(buff_state.buff_arr[buff_slot_sock(1, SOCK_BUFF_RX)], 0);
  EXPECT_EQ(peek(handle(0, SOCK_BUFF_RX)), data);
  expect_consistent_layout();
}

// Wi-Fi starts at pages 10-11 and PPP at 12-14. Four new socket pages push them to 14 and 16;
// enabled Wi-Fi keeps both its pages despite the request for 1, while PPP, not enabled, shrinks to
// 1.
TEST_F(BuffPool, AreasOfEnabledWifiAndPppKeepTheirSizeAndMoveWithTheirContents) {
  p2_buff_rq(BUFF_RQ_WLN, 0, 0, 2);
  p2_buff_rq(BUFF_RQ_PPP, 0, 0, 3);
  os_api_buffers_rearrange(BuffConditions{});
  // Distinct fill bytes show whether the areas overwrite each other on the move, as the new Wi-Fi
  // area begins on a page that PPP used before.
  std::memset(user_buffer + buff_state.wln_tx_buff_base * PAGE, 0xC1, 2 * PAGE);
  std::memset(user_buffer + buff_state.ppp_buff_base * PAGE, 0xD2, 3 * PAGE);
  rq(0, SOCK_BUFF_RX, 4);  // pushes both areas up
  p2_buff_rq(BUFF_RQ_WLN, 0, 0, 1);
  p2_buff_rq(BUFF_RQ_PPP, 0, 0, 1);
  BuffConditions c{};
  c.wln_enabled = true;
  os_api_buffers_rearrange(c);
  EXPECT_EQ(buff_state.wln_tx_buff_base, 14);
  EXPECT_EQ(buff_state.wln_tx_buff_size, 2);
  EXPECT_EQ(buff_state.ppp_buff_size, 1);
  for (uint32_t i = 0; i < 2 * PAGE; ++i) ASSERT_EQ(user_buffer[14 * PAGE + i], 0xC1) << i;
  // Only the first PPP page is compared, since the area was cut from 3 pages to 1.
  for (uint32_t i = 0; i < PAGE; ++i) ASSERT_EQ(user_buffer[16 * PAGE + i], 0xD2) << i;
  expect_consistent_layout();
}

TEST_F(BuffPool, RedirectedRxPointsAtTheTargetsTxAcrossAllocations) {
  rq(0, SOCK_BUFF_RX, 1);
  rq(1, SOCK_BUFF_TX, 2);
  os_api_buffers_rearrange(BuffConditions{});
  uint32_t own_rx = handle(0, SOCK_BUFF_RX);
  // Redirection codes for sockets start at 6, so 7 means the tx buffer of socket 1. The call
  // returns the code now in force.
  EXPECT_EQ(p2_rx_redir(6 + 1, BUFF_RQ_SOCKET, 0), 7);
  EXPECT_EQ(handle(0, SOCK_BUFF_RX), handle(1, SOCK_BUFF_TX));
  EXPECT_EQ(sock_buffers(0).saved_rx, own_rx);
  EXPECT_EQ(sock_buffers(0).rx_redir, 7);

  // The tx buffer moves from page 11 to 13, behind the two new pages. A handle copied at the time
  // of the redirection would now be stale, so the rearrange has to derive it again from rx_redir.
  rq(0, SOCK_BUFF_CMD, 2);  // moves socket 1's tx up
  os_api_buffers_rearrange(BuffConditions{});
  EXPECT_EQ(handle(0, SOCK_BUFF_RX), handle(1, SOCK_BUFF_TX));
  EXPECT_EQ(sock_buffers(0).saved_rx, own_rx);
  uint32_t base = 0, pages = 0;
  {
    zelk::test::SyscallCall call(0x400);  // clears data memory: only the tables matter here
    call.u8(0, static_cast<uint8_t>(buff_slot_sock(0, SOCK_BUFF_RX)));
    uint32_t b = call.var(1, 4), p = call.var(5, 4);
    call.call("p2_get_buff_base_size");
    base = call.load(b, 4);
    pages = call.load(p, 4);
  }
  EXPECT_EQ(base, own_rx / PAGE) << "the own buffer is reported while redirected";
  EXPECT_EQ(pages, 1u);

  // Code 0 ends the redirection, and the socket gets its own buffer back from saved_rx.
  EXPECT_EQ(p2_rx_redir(0, BUFF_RQ_SOCKET, 0), 0);
  EXPECT_EQ(handle(0, SOCK_BUFF_RX), own_rx);
  // Code 38 would be socket 38 - 6 = 32, one past the last, and is refused with 0; so is socket 32
  // as the one to redirect, in the next call.
  EXPECT_EQ(p2_rx_redir(38, BUFF_RQ_SOCKET, 0), 0);
  EXPECT_EQ(p2_rx_redir(6, BUFF_RQ_SOCKET, 32), 0);
  EXPECT_EQ(p2_rx_redir(3, BUFF_RQ_SOCKET, 5), 3);
  EXPECT_EQ(handle(5, SOCK_BUFF_RX), 0u) << "legacy serial tx buffers get no pages here";
}

// Random rounds of requests, busy sockets and enabled areas, each followed
// by an allocation: the layout stays consistent, busy sockets and enabled
// areas keep their sizes, a buffer of unchanged size keeps its data and its
// open write transaction, a resized one is empty, the areas keep the pages
// that still fit.
void run_random_rounds(uint32_t base_page, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "base " << base_page << " seed " << seed);
  reset_pool(base_page);
  std::memset(user_buffer, 0, sizeof user_buffer);
  std::mt19937 rng(seed);
  // Gives 0 to n - 1, so n must not be 0.
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  constexpr uint8_t SOCKETS = 8;
  std::map<uint32_t, std::vector<uint8_t>> data;  // committed bytes by slot
  std::map<uint32_t, uint32_t> open;              // open write bytes by slot
  std::vector<uint8_t> areas[2];                  // Wi-Fi, PPP contents
  // Goes through the slot table instead of the socket handles, which lets it serve the Wi-Fi and
  // PPP slots too.
  auto slot_handle = [](uint32_t slot) { return buff_state.slot_base[slot] * PAGE; };

  for (int round = 0; round < 60; ++round) {
    for (uint32_t n = pick(10); n-- > 0;) {
      // Mostly 0 to 8 pages, and about once in eight up to 119, so that the pool also runs out and
      // requests are cut.
      uint16_t pages = static_cast<uint16_t>(pick(8) == 0 ? pick(120) : pick(9));
      switch (pick(10)) {
        case 0: p2_buff_rq(BUFF_RQ_WLN, 0, 0, pages); break;
        case 1: p2_buff_rq(BUFF_RQ_PPP, 0, 0, pages); break;
        default:
          p2_buff_rq(BUFF_RQ_SOCKET, static_cast<uint8_t>(pick(SOCKETS)), static_cast<uint8_t>(pick(6)), pages);
      }
    }
    BuffConditions c{};
    for (uint8_t s = 0; s < SOCKETS; ++s) c.sock_busy[s] = pick(5) == 0;
    c.wln_enabled = pick(5) == 0;
    c.ppp_enabled = pick(5) == 0;
    // slot_pages holds the sizes in force, not the requests made above, so this copy taken before
    // the rearrange is what busy sockets and enabled areas must keep.
    uint16_t before[BUFF_SLOTS];
    std::copy(buff_state.slot_pages, buff_state.slot_pages + BUFF_SLOTS, before);

    os_api_buffers_rearrange(c);
    expect_consistent_layout();
    for (uint32_t slot = BUFF_SLOT_SOCK; slot < buff_slot_sock(SOCKETS, 0); ++slot) {
      uint16_t after = buff_state.slot_pages[slot];
      uint32_t h = slot_handle(slot);
      if (c.sock_busy[(slot - BUFF_SLOT_SOCK) / 6]) {
        ASSERT_EQ(after, before[slot]) << "slot " << slot;
      }
      // Same size means the contents must have survived, even if the buffer moved.
      if (after == before[slot] && after != 0) {
        ASSERT_EQ(peek(h), data[slot]) << "slot " << slot << " round " << round;
        ASSERT_EQ(cbuff_wt_len(h), open[slot]) << "slot " << slot;
      } else {
        ASSERT_EQ(cbuff_len(h), 0u) << "slot " << slot;
        ASSERT_EQ(cbuff_wt_len(h), 0u) << "slot " << slot;
        // The rearrange starts a resized buffer empty, so the expectations are emptied with it;
        // otherwise a later round would look for the old bytes.
        data[slot].clear();
        open[slot] = 0;
      }
    }
    for (int a = 0; a < 2; ++a) {
      uint32_t slot = BUFF_SLOT_WLN + a;
      uint16_t after = buff_state.slot_pages[slot];
      if (a == 0 ? c.wln_enabled : c.ppp_enabled) {
        ASSERT_EQ(after, before[slot]);
      }
      // An area keeps its leading pages up to the smaller of both sizes: from 5 to 3 pages, the
      // first 3 are compared. In the first round nothing existed before, so kept is 0.
      uint32_t kept = std::min<uint32_t>(after, before[slot]) * PAGE;
      ASSERT_TRUE(std::equal(areas[a].begin(), areas[a].begin() + kept, user_buffer + slot_handle(slot)))
          << "area " << a;
    }

    // New contents: every buffer refilled or left alone at random.
    for (uint32_t slot = BUFF_SLOT_SOCK; slot < buff_slot_sock(SOCKETS, 0); ++slot) {
      uint32_t h = slot_handle(slot);
      // Buffers skipped here keep their old contents, which must then last through several
      // rearranges.
      if (buff_state.slot_pages[slot] == 0 || pick(2) == 0) continue;
      // The abort is needed besides the clear, because cbuff_clear leaves an open write
      // transaction open.
      cbuff_wt_abort(h);
      cbuff_clear(h);
      // At most one byte less than the capacity, so there is always room for at least one open
      // byte.
      std::vector<uint8_t> bytes(pick(cbuff_cap(h)));
      for (auto& b : bytes) b = static_cast<uint8_t>(rng());
      put(h, bytes);
      data[slot] = bytes;
      // Limited to the free space, so that the store below takes exactly the number of bytes
      // recorded here.
      open[slot] = std::min<uint32_t>(pick(30), cbuff_free(h));
      std::vector<uint8_t> extra(open[slot], 0xEE);
      cbuff_store(h, extra.data(), open[slot]);
    }
    for (int a = 0; a < 2; ++a) {
      uint32_t slot = BUFF_SLOT_WLN + a;
      // Sized to the pages now in force, which the next round sees as before, so its comparison
      // stays inside the vector.
      areas[a].resize(buff_state.slot_pages[slot] * PAGE);
      for (auto& b : areas[a]) b = static_cast<uint8_t>(rng());
      std::copy(areas[a].begin(), areas[a].end(), user_buffer + slot_handle(slot));
    }
  }
}

// Base 10 leaves 251 pages and base 200 only 61, where requests are cut far more often.
TEST_F(BuffPool, RandomRequestRoundsKeepTheLayoutAndTheDataConsistent) {
  for (uint32_t base : {10u, 200u})
    for (uint32_t seed : {1u, 2u, 3u}) run_random_rounds(base, seed);
}

TEST_F(BuffPool, SystemCallsReadAndSetThePool) {
  zelk::test::SyscallCall call(0x400);
  // Follows the SyscallCall because its construction clears data memory, where the buffer headers
  // live.
  reset_pool(10);
  // The socket calls take no socket number; they act on the one selected in sock_num.
  ev_state.sock_num = 3;
  call.u16(0, 4);
  uint32_t granted = call.var(2, 2);
  call.call("p2_sc_sock_tx2buffrq");
  EXPECT_EQ(call.load(granted, 2), 4u);
  EXPECT_EQ(buff_state.buff_arr[buff_slot_sock(3, SOCK_BUFF_TX2)], 4);
  call.u16(0, 2);
  call.call("p2_sc_wln_buffrq");
  call.call("p2_sc_sys_buffalloc");
  EXPECT_EQ(cbuff_cap_pages(handle(3, SOCK_BUFF_TX2)), 4u);
  EXPECT_EQ(buff_state.wln_tx_buff_size, 2);
  ev_state.sock_num = 0;

  struct Getter {
    const char* name;
    uint32_t size, value;
  };
  // The free count is 251 minus the 4 tx2 and 2 Wi-Fi pages requested above.
  const Getter getters[] = {
      {"p2_sc_sys_totalbuffpages", 2, 251},
      {"p2_sc_sys_freebuffpages", 2, 245},
      {"p2_sc_sys_userbuffpages_g", 2, 264},
      {"p2_sys_limitbuffersize_g", 1, 1},
  };
  for (const Getter& g : getters) {
    // The variable is filled with 0xFF, so a getter that writes more than its result size disturbs
    // the byte checked after it.
    uint32_t v = call.var(0, 4, 0xFF);
    call.call(g.name);
    EXPECT_EQ(call.load(v, g.size), g.value) << g.name;
    EXPECT_EQ(call.load(v + g.size, 1), 0xFFu) << g.name << " wrote past its result";
  }
  // A nonzero value such as 5 is stored as 1. The last value leaves limiting switched on.
  for (uint8_t v : {5, 0, 1}) {
    call.u8(0, v);
    call.call("p2_sys_limitbuffersize_s");
    EXPECT_EQ(buff_state.buffer_limiting_on, v != 0 ? 1 : 0);
  }
}

}  // namespace
