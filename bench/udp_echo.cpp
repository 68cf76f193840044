// UDP echo through the own stack, in the network rig (run as root): the
// round trip of one datagram, and the echoes per second at offered rates
// around the design limit (one frame per OS loop pass, about 1000 per
// second), with the datagrams lost at each rate.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "tests/net/rig_apps.h"
#include "tests/support/net_rig.h"

namespace {

using zelk::test::NetRig;
using Clock = std::chrono::steady_clock;
constexpr double DESIGN_LIMIT = 1000.0;  // frames per second

struct Rig {
  std::unique_ptr<NetRig> rig;
  int fd = -1;
  sockaddr_in device{};
  std::string error;
};

// One rig for all benchmarks: the runtime with the echo application, and a
// UDP socket of the peer namespace (made there by this thread, which then
// returns to its own namespace).
Rig& rig() {
  static Rig r = [] {
    Rig out;
    const std::string why = zelk::test::net_rig_unavailable();
    if (!why.empty()) return out.error = why, std::move(out);
    out.rig = std::make_unique<NetRig>();
    if (!out.rig->ok() || !out.rig->start_source(zelk::test::ECHO_APP)) return out.error = out.rig->error(), std::move(out);
    if (!out.rig->wait_for_ping(NetRig::DEVICE_IP)) return out.error = "no answer to ping", std::move(out);
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int peer = open(("/run/netns/" + out.rig->peer_ns()).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || peer < 0 || setns(peer, CLONE_NEWNET) != 0) return out.error = "cannot enter the peer", std::move(out);
    out.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int rcvbuf = 1 << 20;
    setsockopt(out.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    setns(own, CLONE_NEWNET);
    close(own);
    close(peer);
    out.device.sin_family = AF_INET;
    out.device.sin_port = htons(5000);
    inet_pton(AF_INET, NetRig::DEVICE_IP, &out.device.sin_addr);
    return out;
  }();
  return r;
}

bool wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

void drain(int fd) {
  char buf[2048];
  while (wait_readable(fd, 50)) recv(fd, buf, sizeof buf, 0);
}

void BM_UdpEchoRoundTrip(benchmark::State& state) {
  Rig& r = rig();
  if (r.fd < 0) return state.SkipWithError(r.error.c_str());
  drain(r.fd);
  const std::string data(static_cast<size_t>(state.range(0)), 'x');
  char buf[2048];
  int64_t lost = 0;
  for (auto _ : state) {
    sendto(r.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&r.device), sizeof r.device);
    if (wait_readable(r.fd, 1000))
      recv(r.fd, buf, sizeof buf, 0);
    else
      ++lost;
  }
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_UdpEchoRoundTrip)->Arg(16)->Arg(1400)->Iterations(500)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Offers `rate` datagrams per second for two seconds and counts the echoes.
void BM_UdpEchoRate(benchmark::State& state) {
  Rig& r = rig();
  if (r.fd < 0) return state.SkipWithError(r.error.c_str());
  const double rate = static_cast<double>(state.range(0));
  const int total = static_cast<int>(rate * 2);
  double echoes_per_s = 0;
  int received = 0;
  for (auto _ : state) {
    drain(r.fd);
    received = 0;
    char buf[2048];
    const auto start = Clock::now();
    auto last_echo = start;
    for (int sent = 0; sent < total || wait_readable(r.fd, 300);) {
      const Clock::time_point due =
          start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sent / rate));
      if (sent < total && Clock::now() >= due) {
        sendto(r.fd, "0123456789abcdef", 16, 0, reinterpret_cast<const sockaddr*>(&r.device), sizeof r.device);
        ++sent;
        continue;
      }
      while (recv(r.fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        ++received;
        last_echo = Clock::now();
      }
      if (sent < total) std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::microseconds(200)));
    }
    const double seconds = std::chrono::duration<double>(last_echo - start).count();
    echoes_per_s = seconds > 0 ? received / seconds : 0;
  }
  state.counters["offered_per_s"] = rate;
  state.counters["echoes_per_s"] = echoes_per_s;
  state.counters["lost"] = total - received;
  state.counters["ratio_to_limit"] = echoes_per_s / DESIGN_LIMIT;
}
BENCHMARK(BM_UdpEchoRate)->Arg(250)->Arg(500)->Arg(900)->Arg(1000)->Arg(2000)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
