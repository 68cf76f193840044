// The host layer's services to the portable runtime: lock, threads, time.
#pragma once

#include <atomic>
#include <cstdint>

// The global lock: one recursive process-wide mutex, the portable runtime's
// interrupt mask. sys_tick_int_disable/enable are its names for it.
int zelk_api_mutex_init();  // 1 on success; logs and returns 0 on failure
void zelk_api_mutex_lock();
void zelk_api_mutex_unlock();
void sys_tick_int_disable();
void sys_tick_int_enable();

// Starts entry() on a new thread (neither detached nor joined); 1 or 0.
int zelk_api_create_thread(void (*entry)());

// A thread's wake-up: the owner sleeps in zelk_api_wait, any thread wakes it
// with zelk_api_wake. The owner reads the count before it looks for work and
// passes it to the wait, which then returns at once if a wake came between
// the look and the sleep; a waker that finds the owner awake costs no system
// call.
struct ZelkWake {
  ZelkWake();
  std::atomic<uint32_t> count{0};
  std::atomic<uint32_t> sleeping{0};
  int fd;  // eventfd, written only while the owner sleeps
};
void zelk_api_wake(ZelkWake& w);
inline uint32_t zelk_api_wake_count(const ZelkWake& w) { return w.count.load(); }
// Sleeps until a wake after `seen`, until one of the `nfds` descriptors is
// readable, or for timeout_ms (negative: no limit).
void zelk_api_wait(ZelkWake& w, uint32_t seen, int timeout_ms, const int* fds = nullptr, unsigned nfds = 0);

void zelk_api_sleep(unsigned ms);
void zelk_api_idle();  // 1 ms
void zelk_api_nanosleep(unsigned n);
uint32_t zelk_api_get_time();  // monotonic milliseconds, wrapping

// Holds the global lock for the life of the guard.
struct GlobalLock {
  GlobalLock() { sys_tick_int_disable(); }
  ~GlobalLock() { sys_tick_int_enable(); }
  GlobalLock(const GlobalLock&) = delete;
  GlobalLock& operator=(const GlobalLock&) = delete;
};
