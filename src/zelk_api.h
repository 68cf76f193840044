// The host layer's services to the portable runtime: lock, threads, time.
#pragma once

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
