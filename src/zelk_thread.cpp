// Threads, wake-ups, sleeps and the clock of the runtime (src/zelk_api.h).
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "src/log.h"
#include "src/zelk_api.h"

namespace {

void* zelk_thread(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}

}  // namespace

int zelk_api_create_thread(void (*entry)()) {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, zelk_thread, reinterpret_cast<void*>(entry));
  if (rc != 0) {
    ZLOG_ERR("[zelk] Thread create: %s", std::strerror(rc));
    return 0;
  }
  return 1;
}

// Made before main (the owners are globals): a failure cannot be logged
// yet, and the owner then looks for work every millisecond instead.
ZelkWake::ZelkWake() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The count, then the sleeping flag; the owner sets the flag, then reads the
// count: one of the two sees the other (both sequentially consistent).
void zelk_api_wake(ZelkWake& w) {
  w.count.fetch_add(1);
  if (w.sleeping.load() == 0) return;
  const uint64_t one = 1;
  if (w.fd >= 0) (void)!write(w.fd, &one, sizeof one);
}

namespace {

constexpr unsigned WAIT_MAX_FDS = 8;

// Adds the open ones of the first WAIT_MAX_FDS descriptors to p[n...].
nfds_t add_fds(pollfd* p, nfds_t n, const int* fds, unsigned nfds) {
  for (unsigned k = 0; k < nfds && k < WAIT_MAX_FDS; ++k)
    if (fds[k] >= 0) p[n++] = {fds[k], POLLIN, 0};
  return n;
}

uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

void zelk_api_wait(ZelkWake& w, uint32_t seen, int timeout_ms, const int* fds, unsigned nfds) {
  pollfd p[WAIT_MAX_FDS + 1];
  nfds_t n = 0;
  if (w.fd >= 0) p[n++] = {w.fd, POLLIN, 0};
  // Without an eventfd nothing could wake the owner: it looks again soon.
  if (w.fd < 0 && (timeout_ms < 0 || timeout_ms > 1)) timeout_ms = 1;
  n = add_fds(p, n, fds, nfds);
  w.sleeping.store(1);
  const bool slept = w.count.load() == seen && poll(p, n, timeout_ms) > 0;
  w.sleeping.store(0);
  uint64_t drained;
  if (slept && w.fd >= 0 && (p[0].revents & POLLIN)) (void)!read(w.fd, &drained, sizeof drained);
}

// While it looks, the owner is awake (the sleeping flag stays 0): a waker
// only adds to the count. The descriptors are looked at without waiting.
void zelk_api_wait_spinning(ZelkWake& w, uint32_t seen, unsigned spin_us, int timeout_ms, const int* fds,
                            unsigned nfds) {
  if (spin_us == 0) return zelk_api_wait(w, seen, timeout_ms, fds, nfds);
  pollfd p[WAIT_MAX_FDS];
  const nfds_t n = add_fds(p, 0, fds, nfds);
  const uint64_t until = now_us() + spin_us;
  while (w.count.load() == seen) {
    if (n != 0 && poll(p, n, 0) > 0) return;
    sched_yield();  // a thread this one waits for may be runnable on this processor
    if (now_us() >= until) return zelk_api_wait(w, seen, timeout_ms, fds, nfds);
  }
}

void zelk_api_sleep(unsigned ms) { usleep(static_cast<useconds_t>(ms) * 1000u); }
// The OS loop's pass is its 1 ms idle: with the default timer slack of 50 us
// (and more under load) a pass took 1.25 ms and the loop took a fifth fewer
// frames than the design allows. The slack of each idling thread is the
// least the kernel gives.
void zelk_api_idle() {
  thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)precise;
  zelk_api_sleep(1);
}
void zelk_api_nanosleep(unsigned) {}

uint32_t zelk_api_get_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}
