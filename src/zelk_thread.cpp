#include <pthread.h>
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
