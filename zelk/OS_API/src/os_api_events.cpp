// The OS and VM event queues.
#include "zelk/OS_API/src/os_api_events.h"

#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_proc1.h"

EventState ev_state;

namespace {

uint8_t ev2_next(uint8_t i, unsigned k = 1) { return static_cast<uint8_t>((i + k) % EV2_FIFO_SIZE); }

}  // namespace

void ev2_fifo_init() {
  GlobalLock lock;
  for (auto& b : ev_state.ev2_fifo) b.store(0, std::memory_order_relaxed);
  ev_state.ev2_fifo_in_ptr.store(0, std::memory_order_relaxed);
  ev_state.ev2_fifo_out_ptr.store(0, std::memory_order_relaxed);
  ev_state.ev2fl.store(0);
}

int ev2_fifo_in(const uint8_t* record) {
  const uint8_t code = record[0];
  if (code == 0) return 1;  // a 0 code byte would read as a free byte
  const unsigned n = ev2_data_len(code);
  GlobalLock lock;
  const uint8_t in = ev_state.ev2_fifo_in_ptr.load(std::memory_order_relaxed);
  // Acquire pairs with the reader's release of the code byte it clears last:
  // a byte seen free here has been read out completely.
  for (unsigned k = 0; k <= n; ++k)
    if (ev_state.ev2_fifo[ev2_next(in, k)].load(std::memory_order_acquire) != 0) return 1;
  ev_state.ev2_fifo_in_ptr.store(ev2_next(in, n + 1), std::memory_order_relaxed);
  for (unsigned k = n; k >= 1; --k)
    ev_state.ev2_fifo[ev2_next(in, k)].store(record[k], std::memory_order_relaxed);
  // The code byte last: a reader that sees it sees the whole record.
  ev_state.ev2_fifo[in].store(code, std::memory_order_release);
  ev_state.ev2fl.store(1);
  proc2_wake();
  return 0;
}

int ev2_fifo_out(uint8_t* dst) {
  const uint8_t out = ev_state.ev2_fifo_out_ptr.load(std::memory_order_relaxed);
  const uint8_t code = ev_state.ev2_fifo[out].load(std::memory_order_acquire);
  if (code == 0) return 1;
  const unsigned n = ev2_data_len(code);
  dst[0] = code;
  for (unsigned k = 1; k <= n; ++k)
    dst[k] = ev_state.ev2_fifo[ev2_next(out, k)].load(std::memory_order_relaxed);
  ev_state.ev2_fifo_out_ptr.store(ev2_next(out, n + 1), std::memory_order_relaxed);
  // Cleared backwards, the code byte last, so a writer never reuses a byte
  // of a record still being read.
  for (unsigned k = n; k >= 1; --k)
    ev_state.ev2_fifo[ev2_next(out, k)].store(0, std::memory_order_relaxed);
  ev_state.ev2_fifo[out].store(0, std::memory_order_release);
  return 0;
}


void ev_fifo_init() {
  GlobalLock lock;
  for (auto& e : ev_state.ev_fifo) e.store(0, std::memory_order_relaxed);
  ev_state.ev_fifo_in_ptr.store(0, std::memory_order_relaxed);
  ev_state.ev_fifo_out_ptr.store(0, std::memory_order_relaxed);
}

int ev_fifo_in(uint16_t value, bool wake) {
  if (value == 0) return 1;  // would read as a free entry
  // The timer thread, the OS loop and the VM thread all write this queue;
  // the lock keeps two of them from taking the same entry.
  GlobalLock lock;
  const uint8_t in = ev_state.ev_fifo_in_ptr.load(std::memory_order_relaxed);
  if (ev_state.ev_fifo[in].load(std::memory_order_acquire) != 0) return 1;
  ev_state.ev_fifo[in].store(value, std::memory_order_release);
  ev_state.ev_fifo_in_ptr.store(static_cast<uint8_t>((in + 1) % EV_FIFO_SIZE), std::memory_order_relaxed);
  if (wake) proc1_wake();
  return 0;
}

int ev_fifo_out(uint16_t* dst) {
  const uint8_t out = ev_state.ev_fifo_out_ptr.load(std::memory_order_relaxed);
  const uint16_t value = ev_state.ev_fifo[out].load(std::memory_order_acquire);
  if (value == 0) return 1;
  *dst = value;
  ev_state.ev_fifo_out_ptr.store(static_cast<uint8_t>((out + 1) % EV_FIFO_SIZE), std::memory_order_relaxed);
  ev_state.ev_fifo[out].store(0, std::memory_order_release);
  return 0;
}

int ev2_raise(ev_flag& flag, const uint8_t* record) {
  GlobalLock lock;
  if (flag.load() != EV_ENABLED) return 1;
  flag.store(EV_DISABLED);
  if (ev2_fifo_in(record) == 0) return 0;
  flag.store(EV_ENABLED);
  return 1;
}
