// The sending thread of the packet sockets (src/packet_socket_tx.h).
#include "src/packet_socket_tx.h"

#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "src/log.h"

namespace {

constexpr unsigned TX_BATCH = 32;  // frames per system call at most
// After its last frame the thread looks for more this long before it
// sleeps: in a flow the next frame comes sooner, and then neither the
// putter's wake-up nor the thread's is paid.
constexpr auto TX_LINGER = std::chrono::microseconds(50);

// True when a frame is put within TX_LINGER.
bool linger(PacketTxQueue& q, uint32_t tail) {
  const auto until = std::chrono::steady_clock::now() + TX_LINGER;
  for (unsigned k = 1;; ++k) {
    if (q.head.load(std::memory_order_acquire) != tail || q.stop.load(std::memory_order_relaxed)) return true;
    if (k % 64 == 0 && std::chrono::steady_clock::now() > until) return false;
  }
}

// Sends the frames from tail up to head (at most a batch), a run of frames
// for one socket in one system call; the count taken off the ring. A frame
// the kernel refuses is logged and dropped, as a send would have been.
uint32_t send_some(PacketTxQueue& q, uint32_t tail, uint32_t head) {
  mmsghdr v[TX_BATCH];
  iovec iov[TX_BATCH];
  const int fd = q.slot[tail % PACKET_TX_SLOTS].fd;
  unsigned n = 0;
  for (; n < TX_BATCH && tail + n != head; ++n) {
    PacketTxSlot& s = q.slot[(tail + n) % PACKET_TX_SLOTS];
    if (s.fd != fd) break;
    iov[n] = {s.frame, s.len};
    v[n] = {};
    v[n].msg_hdr.msg_name = &s.to;
    v[n].msg_hdr.msg_namelen = sizeof s.to;
    v[n].msg_hdr.msg_iov = &iov[n];
    v[n].msg_hdr.msg_iovlen = 1;
  }
  const int sent = sendmmsg(fd, v, n, 0);
  if (sent > 0) return static_cast<uint32_t>(sent);
  if (errno == EINTR) return 0;
  ZLOG_ERR("[network] Failed to send ethernet packet: %s", strerror(errno));
  return 1;
}

void run(PacketTxQueue& q) {
  for (;;) {
    const uint32_t seen = zelk_api_wake_count(q.wake);
    const uint32_t tail = q.tail.load(std::memory_order_relaxed);
    const uint32_t head = q.head.load(std::memory_order_acquire);
    if (tail != head) {
      q.tail.store(tail + send_some(q, tail, head), std::memory_order_release);
      continue;
    }
    if (q.stop.load()) break;
    if (linger(q, tail)) continue;
    zelk_api_wait(q.wake, seen, -1);
  }
  q.running.store(false);
  q.running.notify_all();
}

}  // namespace

bool packet_tx_start(PacketTxQueue& q) {
  std::lock_guard<std::mutex> hold(q.put);
  if (q.running.load()) return true;
  q.stop.store(false);
  q.running.store(true);
  try {
    std::thread(run, std::ref(q)).detach();
  } catch (const std::system_error& e) {
    q.running.store(false);
    ZLOG_ERR("[network] No thread for sending frames (the OS loop sends them): %s", e.what());
    return false;
  }
  return true;
}

bool packet_tx_put(PacketTxQueue& q, int fd, const sockaddr_ll& to, const uint8_t* frame, uint32_t len) {
  if (len > PACKET_TX_FRAME_MAX) return false;
  std::lock_guard<std::mutex> hold(q.put);
  if (!q.running.load()) return false;
  const uint32_t head = q.head.load(std::memory_order_relaxed);
  while (head - q.tail.load(std::memory_order_acquire) == PACKET_TX_SLOTS) {
    zelk_api_wake(q.wake);
    sched_yield();
  }
  PacketTxSlot& s = q.slot[head % PACKET_TX_SLOTS];
  s.fd = fd;
  s.to = to;
  s.len = len;
  std::memcpy(s.frame, frame, len);
  q.head.store(head + 1, std::memory_order_release);
  zelk_api_wake(q.wake);
  return true;
}

void packet_tx_stop(PacketTxQueue& q) {
  std::lock_guard<std::mutex> hold(q.put);
  if (!q.running.load()) return;
  q.stop.store(true);
  zelk_api_wake(q.wake);
  q.running.wait(true);
}
