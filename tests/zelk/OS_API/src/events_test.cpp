// The VM event queue: record lengths, refusals, wrapping and concurrent writers.
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "zelk/OS_API/src/os_api_events.h"

namespace {

class Ev2FifoTest : public ::testing::Test {
 protected:
  void SetUp() override { ev2_fifo_init(); }

  // Moves both indices to `pos` through the public interface.
  static void move_to(unsigned pos) {
    // Fills first and drains afterwards, so from an empty queue `pos` can be at most the 128 bytes
    // the ring holds.
    const uint8_t one[] = {0x01};
    uint8_t out[EV2_RECORD_MAX];
    for (unsigned i = 0; i < pos; ++i) ASSERT_EQ(ev2_fifo_in(one), 0);
    for (unsigned i = 0; i < pos; ++i) ASSERT_EQ(ev2_fifo_out(out), 0);
  }
  static unsigned used() {
    unsigned n = 0;
    // A byte counts as used when it is nonzero, so a record with a zero payload byte would be
    // counted short.
    for (auto& b : ev_state.ev2_fifo) n += b.load() != 0;
    return n;
  }
};

TEST_F(Ev2FifoTest, RecordLengthFollowsTopBitsOfCodeByte) {
  struct Case {
    std::array<uint8_t, 4> record;
    unsigned bytes;
  };
  // The top two bits plus one give the length: 0x44 >> 6 is 1, so two bytes; 0xC1 >> 6 is 3, so
  // four.
  const Case cases[] = {{{0x01}, 1}, {{0x44, 7}, 2}, {{0x85, 3, 0x24}, 3}, {{0xC1, 1, 2, 3}, 4}};
  for (const Case& c : cases) {
    ev2_fifo_init();
    ASSERT_EQ(ev2_fifo_in(c.record.data()), 0);
    EXPECT_EQ(ev_state.ev2_fifo_in_ptr.load(), c.bytes) << int(c.record[0]);
    EXPECT_EQ(ev_state.ev2fl.load(), 1u);
    uint8_t out[EV2_RECORD_MAX] = {};
    ASSERT_EQ(ev2_fifo_out(out), 0);
    for (unsigned k = 0; k < c.bytes; ++k) EXPECT_EQ(out[k], c.record[k]);
    EXPECT_EQ(ev_state.ev2_fifo_out_ptr.load(), c.bytes);
    EXPECT_EQ(used(), 0u);
    EXPECT_EQ(ev2_fifo_out(out), 1);
  }
}

TEST_F(Ev2FifoTest, RefusesWhatDoesNotFitAndLeavesQueueUnchanged) {
  const uint8_t one[] = {0x01};
  // 127 of 128 bytes are taken, so a two-byte record must be refused whole, without its first byte
  // landing in the free place.
  for (int i = 0; i < 127; ++i) ASSERT_EQ(ev2_fifo_in(one), 0);
  const uint8_t sock_data[] = {0x44, 2};
  EXPECT_EQ(ev2_fifo_in(sock_data), 1);
  EXPECT_EQ(ev_state.ev2_fifo_in_ptr.load(), 127);
  EXPECT_EQ(ev_state.ev2_fifo[127].load(), 0);
  EXPECT_EQ(ev2_fifo_in(one), 0);  // the last byte still takes a 1-byte record
  EXPECT_EQ(ev2_fifo_in(one), 1);
  EXPECT_EQ(used(), 128u);
}

TEST_F(Ev2FifoTest, ZeroCodeByteIsRefused) {
  // Reading clears bytes to zero, so a zero code byte would look like free space.
  const uint8_t zero[] = {0x00};
  EXPECT_EQ(ev2_fifo_in(zero), 1);
  EXPECT_EQ(ev_state.ev2_fifo_in_ptr.load(), 0);
  EXPECT_EQ(ev_state.ev2fl.load(), 0u);
}

TEST_F(Ev2FifoTest, RecordWrappingTheEndIsReadWholeAndCleared) {
  // The three bytes go to 127, 0 and 1, and the read index ends at (127 + 3) % 128 = 2.
  move_to(127);
  const uint8_t rec[] = {0x85, 9, 0x44};
  ASSERT_EQ(ev2_fifo_in(rec), 0);
  EXPECT_EQ(ev_state.ev2_fifo[127].load(), 0x85);
  EXPECT_EQ(ev_state.ev2_fifo[0].load(), 9);
  EXPECT_EQ(ev_state.ev2_fifo[1].load(), 0x44);
  uint8_t out[EV2_RECORD_MAX] = {};
  ASSERT_EQ(ev2_fifo_out(out), 0);
  EXPECT_EQ(out[0], 0x85);
  EXPECT_EQ(out[1], 9);
  EXPECT_EQ(out[2], 0x44);
  EXPECT_EQ(ev_state.ev2_fifo_out_ptr.load(), 2);
  EXPECT_EQ(used(), 0u);
}

TEST_F(Ev2FifoTest, RaiseGuardsWithTheFlagAndRestoresItOnRefusal) {
  ev_flag flag{EV_ENABLED};
  const uint8_t rec[] = {0x4A, 1};
  EXPECT_EQ(ev2_raise(flag, rec), 0);
  EXPECT_EQ(flag.load(), EV_DISABLED);
  EXPECT_EQ(ev2_raise(flag, rec), 1);  // outstanding: not queued twice
  EXPECT_EQ(ev_state.ev2_fifo_in_ptr.load(), 2);

  const uint8_t one[] = {0x01};
  // Fills the ring so that the next raise fails for lack of room, not because of the flag.
  while (ev2_fifo_in(one) == 0) {
  }
  flag.store(EV_ENABLED);
  EXPECT_EQ(ev2_raise(flag, rec), 1);
  EXPECT_EQ(flag.load(), EV_ENABLED);  // the producer may try again later

  ev_flag armed{EV_ARMED};
  ev2_fifo_init();
  // The queue is empty here, so the refusal comes from the flag state alone.
  EXPECT_EQ(ev2_raise(armed, rec), 1);
  EXPECT_EQ(armed.load(), EV_ARMED);
}

// Several producers on their own threads against the VM-thread reader:
// every record arrives whole and each producer's records arrive in order.
TEST_F(Ev2FifoTest, ConcurrentWritersAndReaderKeepRecordsWhole) {
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kPerProducer;) {
        // The low six bits name the producer and the last byte checks the number: i = 300 gives
        // 0x2C, 0x01 and 0xA5 ^ 0x2C = 0x89.
        const uint8_t rec[] = {static_cast<uint8_t>(0xC0 | (p + 1)), static_cast<uint8_t>(i),
                               static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(0xA5 ^ i)};
        // The number advances only once its record is accepted, so a full queue delays a record
        // but does not drop it.
        if (ev2_fifo_in(rec) == 0)
          ++i;
        else
          std::this_thread::yield();
      }
    });
  }
  int next[kProducers] = {};
  int total = 0;
  while (total < kProducers * kPerProducer) {
    uint8_t out[EV2_RECORD_MAX];
    if (ev2_fifo_out(out) != 0) {
      std::this_thread::yield();
      continue;
    }
    const int p = (out[0] & 0x3F) - 1;
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kProducers);
    const int i = out[1] | out[2] << 8;
    // One expected number per producer: records of different producers may interleave, but a lost,
    // doubled or swapped one breaks the sequence.
    ASSERT_EQ(i, next[p]);
    ASSERT_EQ(out[3], static_cast<uint8_t>(0xA5 ^ i));
    ++next[p];
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(ev2_fifo_out(nullptr), 1);
}

class EvFifoTest : public ::testing::Test {
 protected:
  void SetUp() override { ev_fifo_init(); }
};

TEST_F(EvFifoTest, HoldsAllEntriesInOrderThenRefusesAndWraps) {
  // Starting at 1 keeps the values nonzero, as zero is refused.
  for (unsigned i = 1; i <= EV_FIFO_SIZE; ++i) ASSERT_EQ(ev_fifo_in(static_cast<uint16_t>(i << 4)), 0);
  EXPECT_EQ(ev_fifo_in(0x10), 1);
  uint16_t v = 0;
  for (unsigned i = 1; i <= 3; ++i) {
    ASSERT_EQ(ev_fifo_out(&v), 0);
    EXPECT_EQ(v, static_cast<uint16_t>(i << 4));
  }
  // Three entries free again at the start of the ring.
  EXPECT_EQ(ev_fifo_in(0x0390), 0);
  // The full ring had brought the write index back to 0, so this entry took place 0 and moved it
  // to 1.
  EXPECT_EQ(ev_state.ev_fifo_in_ptr.load(), 1);
  for (unsigned i = 4; i <= EV_FIFO_SIZE; ++i) ASSERT_EQ(ev_fifo_out(&v), 0);
  ASSERT_EQ(ev_fifo_out(&v), 0);
  EXPECT_EQ(v, 0x0390);
  EXPECT_EQ(ev_fifo_out(&v), 1);
}

TEST_F(EvFifoTest, ZeroValueIsRefused) {
  EXPECT_EQ(ev_fifo_in(0), 1);
  EXPECT_EQ(ev_state.ev_fifo_in_ptr.load(), 0);
}

}  // namespace
