// The global lock (sys_tick_int_disable / enable): one recursive mutex shared by every thread.
#include <pthread.h>

#include <cerrno>

#include "src/log.h"
#include "src/zelk_api.h"

namespace {
// Usable before zelk_api_mutex_init (in-process tests never run main):
// recursive from the start, so the init step only reports failures.
pthread_mutex_t global_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// A waiter tries again this many times before it sleeps in the kernel. The
// OS loop and the VM thread hold the lock for a frame or a system call, a
// few microseconds, less than a sleep and a wake-up cost: in a TCP flow out
// of the device the VM thread spent most of its time asleep on the lock.
constexpr int LOCK_SPINS = 500;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

int zelk_api_mutex_init() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc != 0) {
    errno = rc;
    ZLOG_ERR("[zelk] Failed to set mutex type: %m");
    return 0;
  }
  rc = pthread_mutex_init(&global_lock, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    ZLOG_ERR("[zelk] Failed to initialize mutex: %m");
    return 0;
  }
  return 1;
}

void zelk_api_mutex_lock() {
  for (int k = 0; k < LOCK_SPINS; ++k) {
    if (pthread_mutex_trylock(&global_lock) == 0) return;
    cpu_relax();
  }
  pthread_mutex_lock(&global_lock);
}
void zelk_api_mutex_unlock() { pthread_mutex_unlock(&global_lock); }
void sys_tick_int_disable() { zelk_api_mutex_lock(); }
void sys_tick_int_enable() { zelk_api_mutex_unlock(); }
