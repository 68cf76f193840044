// The global lock, thread creation and the millisecond clock.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "src/zelk_api.h"

namespace {

// Checks that the global lock nests on its owner and keeps a second thread out until the last
// release, and that the millisecond clock covers a sleep.
std::atomic<int> entered{0};
void take_the_lock_once() {
  GlobalLock lock;
  entered = 1;
}

TEST(GlobalLockTest, NestsOnOneThreadAndHoldsOthersOffUntilFullyReleased) {
  ASSERT_EQ(zelk_api_mutex_init(), 1);
  entered = 0;
  // Takes the first level of the lock; the unlock below undoes just the nested one.
  sys_tick_int_disable();
  zelk_api_mutex_lock();  // nested: must not deadlock
  ASSERT_EQ(zelk_api_create_thread(take_the_lock_once), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  zelk_api_mutex_unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(entered, 0) << "the other thread got in while the lock was still held once";
  sys_tick_int_enable();
  for (int i = 0; i < 1000 && entered == 0; ++i) zelk_api_idle();
  EXPECT_EQ(entered, 1);
}

// Two threads that take the lock in turn, briefly and often (as the OS loop
// and the VM thread do), never hold it at once, and both get it.
TEST(GlobalLockTest, KeepsBriefAndFrequentHoldersApart) {
  constexpr int ROUNDS = 200000;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  std::atomic<int> held{0};
  auto take = [&] {
    for (int k = 0; k < ROUNDS; ++k) {
      GlobalLock lock;
      if (inside.exchange(true)) ++overlaps;
      held.fetch_add(1, std::memory_order_relaxed);
      inside.store(false);
    }
  };
  std::thread other(take);
  take();
  other.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(held, 2 * ROUNDS);
}

TEST(ClockTest, CountsMillisecondsAcrossASleep) {
  const uint32_t before = zelk_api_get_time();
  zelk_api_sleep(30);
  // Unsigned subtraction stays right even if the counter wraps between the two readings.
  EXPECT_GE(static_cast<uint32_t>(zelk_api_get_time() - before), 30u);
}

}  // namespace
