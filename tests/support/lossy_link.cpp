// The rigs' lossy, reordering and duplicating link between device and peer.
#include "tests/support/lossy_link.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "src/packet_socket.h"

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t MAX_FRAME = 1514;  // Ethernet without a VLAN tag
constexpr auto HOLD_LIMIT = std::chrono::milliseconds(5);  // a held frame waits no longer for a successor

// splitmix64: small, and the same sequence for the same seed everywhere.
double next_random(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  // The top 53 bits divided by 2^53 give a value in [0, 1), so `draw < 0` never holds and `draw <
  // 1` always does: a share of 0 or 1 is exact.
  return static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
}

int open_side(const char* name) {
  const int fd = packet_socket_open(static_cast<int>(if_nametoindex(name)));
  const int size = 4 << 20;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

// One way through the link: frames read on `in` leave on `out`.
struct Direction {
  // An empty `held` means that no frame is waiting; `held_at` has a meaning only while one is.
  int in = -1, out = -1;
  uint64_t rng = 0;
  std::vector<uint8_t> held;
  Clock::time_point held_at;
};

// 34 bytes are the 14 of the Ethernet header and the 20 of the shortest IPv4 header; bytes 12 and
// 13 hold the EtherType.
bool is_ipv4(const std::vector<uint8_t>& f) { return f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00; }

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// With ZELK_LINK_TRACE=file every decision is written there, a line per
// frame ("<ms> <d>evice|<p>eer <what> <TCP fields>"): the way to see what
// crossed when a test over the link fails.
FILE* open_trace() {
  const char* path = std::getenv("ZELK_LINK_TRACE");
  // Null when the variable is unset or empty or the file can't be opened; trace() then does
  // nothing.
  return path != nullptr && path[0] != 0 ? std::fopen(path, "w") : nullptr;
}

void trace(FILE* out, Clock::time_point start, int from, const char* what, const std::vector<uint8_t>& f) {
  if (out == nullptr) return;
  const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  std::fprintf(out, "%ld %c %s", ms, from == 0 ? 'd' : 'p', what);
  const uint32_t ihl = is_ipv4(f) ? (f[14] & 0x0F) * 4u : 0;
  if (ihl >= 20 && f[23] == 6 && f.size() >= 14 + ihl + 20) {
    const uint8_t* t = f.data() + 14 + ihl;
    const uint32_t total = uint32_t(f[16]) << 8 | f[17];
    // Taken from the IP total length, not the frame size, so Ethernet padding isn't counted: total
    // 1500, IP header 20 and data offset 8 (32 bytes) give 1448.
    const uint32_t len = total - ihl - (t[12] >> 4) * 4u;
    std::fprintf(out, " seq %u ack %u flags %02x len %u win %u", be32(t + 4), be32(t + 8), t[13], len,
                 uint32_t(t[14]) << 8 | t[15]);
  }
  std::fputc('\n', out);
}

}  // namespace

LossyLink::LossyLink(const NetRig& rig, uint64_t seed, std::chrono::seconds lifetime) : seed_(seed) {
  if (rig.middle_ns().empty()) {
    error_ = "the rig has no middle namespace (NetRig::Link::middle)";
    return;
  }
  const int ns_fd = open(("/run/netns/" + rig.middle_ns()).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0) {
    error_ = "cannot open the middle namespace: " + std::string(std::strerror(errno));
    return;
  }
  // The thread owns `ns_fd` from here on; run() closes it.
  thread_ = std::thread([this, ns_fd, lifetime] { run(ns_fd, lifetime); });
  // Waits at most 500 times 10 ms, about 5 seconds. A thread that has not reported by then is an
  // error too.
  for (int i = 0; i < 500 && ready_.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (ready_.load() != 1) error_ = "the forwarder could not open its sockets in the middle namespace";
}

LossyLink::~LossyLink() {
  // Set before the join, or run() would go on until its lifetime ends. The thread isn't joinable
  // if the constructor returned early.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

void LossyLink::set(const Impairment& impairment) {
  std::lock_guard<std::mutex> lock(mutex_);
  impairment_ = impairment;
}

LinkCounts LossyLink::counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

void LossyLink::run(int ns_fd, std::chrono::seconds lifetime) {
  // Only this thread enters the middle namespace; its sockets stay there.
  const bool entered = setns(ns_fd, CLONE_NEWNET) == 0;
  close(ns_fd);
  const int dev = entered ? open_side(NetRig::MIDDLE_DEVICE_IF) : -1;
  const int peer = entered ? open_side(NetRig::MIDDLE_PEER_IF) : -1;
  if (dev < 0 || peer < 0) {
    if (dev >= 0) close(dev);
    if (peer >= 0) close(peer);
    ready_.store(-1);
    return;
  }
  Direction way[2];
  way[0] = {dev, peer, seed_ * 2 + 1, {}, {}};
  way[1] = {peer, dev, seed_ * 2 + 2, {}, {}};
  ready_.store(1);

  FILE* out = open_trace();
  const Clock::time_point start = Clock::now();
  auto emit = [&](Direction& d, const std::vector<uint8_t>& f) {
    trace(out, start, d.in == dev ? 0 : 1, "sent", f);
    const bool sent = send(d.out, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size());
    const int error = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sent) {
      ++counts_.forwarded;
    } else {
      ++counts_.failed;
      counts_.last_error = error;
    }
  };
  // Three draws per IPv4 frame, used or not: the n-th frame of a direction
  // always meets the same decisions.
  auto pass = [&](Direction& d, std::vector<uint8_t> f) {
    Impairment imp;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      imp = impairment_;
      if (imp.cut_after != 0 && counts_.forwarded >= imp.cut_after && (!imp.cut_device_side || d.in == dev))
        imp.drop_all = true;
    }
    if (!is_ipv4(f)) return emit(d, f);
    const double lose = next_random(d.rng), twice = next_random(d.rng), hold = next_random(d.rng);
    if (imp.drop_all || lose < imp.loss) {
      trace(out, start, d.in == dev ? 0 : 1, "dropped", f);
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.dropped;
      return;
    }
    const bool duplicate = twice < imp.duplicate;
    if (!d.held.empty()) {
      emit(d, f);
      emit(d, d.held);
      d.held.clear();
    } else if (hold < imp.reorder) {
      d.held = f;
      d.held_at = Clock::now();
      trace(out, start, d.in == dev ? 0 : 1, "held", f);
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.reordered;
    } else {
      emit(d, f);
    }
    if (duplicate) {
      emit(d, f);
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_.duplicated;
    }
  };

  std::vector<uint8_t> buf(65536);
  const auto deadline = Clock::now() + lifetime;
  while (!stop_.load() && Clock::now() < deadline) {
    pollfd p[2] = {{dev, POLLIN, 0}, {peer, POLLIN, 0}};
    poll(p, 2, 2);
    for (Direction& d : way) {
      for (int n = 0; n < 64; ++n) {
        const PacketFrame f = packet_socket_receive(d.in, buf.data(), buf.size());
        if (f.len <= 0) break;
        if (f.outgoing) continue;  // our own sends on this side
        if (f.truncated || static_cast<size_t>(f.len) > MAX_FRAME) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++counts_.oversize;
          continue;
        }
        pass(d, std::vector<uint8_t>(buf.begin(), buf.begin() + f.len));
      }
      if (!d.held.empty() && Clock::now() - d.held_at > HOLD_LIMIT) {
        emit(d, d.held);
        d.held.clear();
      }
    }
  }
  if (out != nullptr) std::fclose(out);
  close(dev);
  close(peer);
}

}  // namespace zelk::test
