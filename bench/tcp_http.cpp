// TCP and HTTP through the own stack, in the network rig (run as root):
// bulk TCP each way and both ways at once (an echo), and wrk against the
// HTTP server (1 KB and 10 KB pages, 1 and 8 connections).
//
// The design limit is one received frame per OS loop pass, a pass being at
// least a 1 ms sleep: 1000 frames per second. Every figure is given beside
// it as ratio_to_limit, the frames per second of the limiting direction
// (counted on the peer's interface) over 1000: the frames the device takes
// in, or for the device's own bulk sending the segments it sends (the
// service pass sends one per socket and pass).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "tests/net/tcp_apps.h"
#include "tests/support/net_rig.h"
#include "tests/support/rig_app_start.h"
#include "tools/zasm/zasm.h"

namespace {

using zelk::test::NetRig;
using Clock = std::chrono::steady_clock;
constexpr double DESIGN_LIMIT = 1000.0;  // received frames per second
constexpr size_t BULK_BYTES = 4 << 20;

std::unique_ptr<NetRig> start_rig(const char* app, std::string& error, const zasm::Options& options = {}) {
  const std::string why = zelk::test::net_rig_unavailable();
  if (!why.empty()) return error = why, nullptr;
  const zasm::Result image = zasm::assemble(app, options);
  if (!image.ok()) return error = image.error_text(), nullptr;
  auto rig = std::make_unique<NetRig>();
  if (!rig->ok()) return error = rig->error(), nullptr;
  // One segment per frame, as on a wire.
  rig->peer_run(std::string("ip link set dev ") + NetRig::PEER_IF + " gso_max_segs 1");
  if (!rig->start(image.image) || !rig->wait_for_ping(NetRig::DEVICE_IP)) return error = rig->error(), nullptr;
  return rig;
}

// Frames the peer's interface has sent (to the device) and received.
struct Frames {
  double to_device = 0, from_device = 0;
};
Frames frames(const NetRig& rig) {
  const std::string dir = std::string("/sys/class/net/") + NetRig::PEER_IF + "/statistics/";
  const std::string out = rig.peer_run("cat " + dir + "tx_packets " + dir + "rx_packets").output;
  Frames f;
  std::sscanf(out.c_str(), "%lf %lf", &f.to_device, &f.from_device);
  return f;
}

int connect_device(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, NetRig::DEVICE_IP, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  return fd;
}

// Reads until `want` bytes came or the stream ended; the count.
size_t receive(int fd, size_t want) {
  size_t got = 0;
  char buf[65536];
  while (got < want) {
    const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got), 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// How a peer exchange went: seconds, or a negative value when it failed.
using Exchange = std::string (*)();

double timed_in_peer(const NetRig& rig, Exchange exchange) {
  const auto r = rig.in_peer(exchange, std::chrono::seconds(120));
  return r ? std::atof(r->c_str()) : -1;
}

std::string seconds_since(Clock::time_point t0) {
  return std::to_string(std::chrono::duration<double>(Clock::now() - t0).count());
}

void report_bulk(benchmark::State& state, double seconds, double data_frames) {
  const double bytes_per_s = BULK_BYTES / seconds;
  state.counters["KiB_per_s"] = bytes_per_s / 1024;
  state.counters["data_frames_per_s"] = data_frames / seconds;
  state.counters["ratio_to_limit"] = data_frames / seconds / DESIGN_LIMIT;
}

// Four megabytes each way at once through TCP_ECHO_APP's socket 0 (16
// pages each way).
void BM_TcpEcho(benchmark::State& state) {
  std::string error;
  auto rig = start_rig(zelk::test::TCP_ECHO_APP, error);
  if (!rig) return state.SkipWithError(error.c_str());
  double seconds = 0;
  Frames before, after;
  for (auto _ : state) {
    before = frames(*rig);
    seconds = timed_in_peer(*rig, [] {
      const int fd = connect_device(6000);
      if (fd < 0) return std::string("-1");
      const std::string data(BULK_BYTES, 'z');
      const auto t0 = Clock::now();
      std::thread sender([&] { send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
      const size_t got = receive(fd, data.size());
      sender.join();
      close(fd);
      return got == data.size() ? seconds_since(t0) : "-1";
    });
    after = frames(*rig);
  }
  if (seconds <= 0) return state.SkipWithError("the echo did not complete");
  report_bulk(state, seconds, after.to_device - before.to_device);
}
BENCHMARK(BM_TcpEcho)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bulk application (bench/tcp_bulk.zs): socket 0 (port 6100) drops what
// arrives, socket 1 (port 6101) keeps sending.
std::string bulk_app() {
  std::ifstream in(ZELK_SOURCE_DIR "/bench/tcp_bulk.zs");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The peer's four megabytes into the device, timed to the device's FIN
// (which follows the peer's at once, and only once all the data is in).
void BM_TcpBulkToDevice(benchmark::State& state) {
  std::string error;
  auto rig = start_rig(bulk_app().c_str(), error);
  if (!rig) return state.SkipWithError(error.c_str());
  double seconds = 0;
  Frames before, after;
  for (auto _ : state) {
    before = frames(*rig);
    seconds = timed_in_peer(*rig, [] {
      const int fd = connect_device(6100);
      if (fd < 0) return std::string("-1");
      const std::string data(BULK_BYTES, 'z');
      const auto t0 = Clock::now();
      const bool sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
      shutdown(fd, SHUT_WR);
      char b;
      const bool ended = recv(fd, &b, 1, 0) == 0;
      const std::string took = seconds_since(t0);
      close(fd);
      return sent && ended ? took : "-1";
    });
    after = frames(*rig);
  }
  if (seconds <= 0) return state.SkipWithError("the transfer did not complete");
  report_bulk(state, seconds, after.to_device - before.to_device);
}

// The device's stream to the peer: four megabytes read.
void BM_TcpBulkFromDevice(benchmark::State& state) {
  std::string error;
  auto rig = start_rig(bulk_app().c_str(), error);
  if (!rig) return state.SkipWithError(error.c_str());
  double seconds = 0;
  Frames before, after;
  for (auto _ : state) {
    before = frames(*rig);
    seconds = timed_in_peer(*rig, [] {
      const int fd = connect_device(6101);
      if (fd < 0) return std::string("-1");
      const auto t0 = Clock::now();
      const size_t got = receive(fd, BULK_BYTES);
      const std::string took = seconds_since(t0);
      close(fd);
      return got == BULK_BYTES ? took : "-1";
    });
    after = frames(*rig);
  }
  if (seconds <= 0) return state.SkipWithError("the transfer did not complete");
  report_bulk(state, seconds, after.from_device - before.from_device);
}
BENCHMARK(BM_TcpBulkToDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TcpBulkFromDevice)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Sockets 0-7 serve HTTP on port 80 (HTTP mode set when a connection
// arrives), 5 rx pages and 1 tx page each, as the server expects.
constexpr const char* kHttpApp = R"(
.project "http-bench"
.string ports, 8
.var granted, 2
.var sock, 1
.var state, 2
.event on_sock_event, on_state, state
.html "p1.html", "p1.html"
.html "p10.html", "p10.html"
)" ZELK_RIG_APP_START R"(
        strset ports, "80"
        lda.u8 #0
        sta.8 sock
next:   sys p2_sc_sock_num_set(sock)
        sys p2_sc_sock_protocol_s(u8 1)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 5, &granted)
        sys p2_sc_sock_txbuffrq(u16 1, &granted)
        sys p2_sc_sock_varbuffrq(u16 1, &granted)
        lda.u8 sock
        ldb.u8 #1
        add
        sta.8 sock
        ldb.u8 #8
        cmp
        jlo next
        sys p2_sc_sys_buffalloc
        ret
on_state:
        lda.u8 state
        ldb.u8 #128
        cmp
        jnz done
        sys p2_sc_sock_httpmode_s(u8 1)
done:   ret
)";

std::string page(size_t bytes) {
  std::string p;
  while (p.size() < bytes) p += "<p>0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ</p>\n";
  p.resize(bytes - 1);
  return p + "\n";
}

// A wrk duration ("812.00us", "5.12ms", "1.02s") in milliseconds.
double wrk_ms(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  char unit[8] = {};
  double v = 0;
  if (std::sscanf(out.c_str() + at + label.size(), " %lf%7s", &v, unit) != 2) return -1;
  const std::string u = unit;
  return u == "us" ? v / 1000 : u == "s" ? v * 1000 : u == "m" ? v * 60000 : v;
}

double wrk_number(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + label.size());
}

// wrk's "  176 requests in 5.01s": the number before the label.
double wrk_requests(const std::string& out) {
  size_t at = out.find(" requests in ");
  if (at == std::string::npos) return -1;
  while (at > 0 && out[at - 1] != '\n' && out[at - 1] != ' ') --at;
  return std::atof(out.c_str() + at);
}

// wrk for five seconds against a page of range(0) KB over range(1)
// connections. Each request is a connection of its own (HTTP/1.0).
void BM_HttpWrk(benchmark::State& state) {
  const size_t kb = static_cast<size_t>(state.range(0));
  const int connections = static_cast<int>(state.range(1));
  zasm::Options o;
  o.files["p1.html"] = page(1024);
  o.files["p10.html"] = page(10240);
  std::string error;
  auto rig = start_rig(kHttpApp, error, o);
  if (!rig) return state.SkipWithError(error.c_str());
  if (rig->peer_run("command -v wrk").status != 0) return state.SkipWithError("no wrk (scripts/install.sh installs it)");
  std::string out;
  Frames before, after;
  for (auto _ : state) {
    before = frames(*rig);
    out = rig->peer_run("wrk -t1 -c" + std::to_string(connections) + " -d5s --latency http://" + NetRig::DEVICE_IP +
                            "/p" + std::to_string(kb) + ".html",
                        std::chrono::seconds(60))
              .output;
    after = frames(*rig);
  }
  const double per_s = wrk_number(out, "Requests/sec:");
  const double requests = wrk_requests(out);
  if (per_s < 0 || requests < 0) return state.SkipWithError(("wrk: " + out).c_str());
  const double seconds = 5;
  const double in = after.to_device - before.to_device;
  state.counters["requests_per_s"] = per_s;
  state.counters["latency_avg_ms"] = wrk_ms(out, "Latency ");
  state.counters["latency_p50_ms"] = wrk_ms(out, " 50%");
  state.counters["latency_p99_ms"] = wrk_ms(out, " 99%");
  state.counters["frames_in_per_request"] = requests > 0 ? in / requests : in;
  state.counters["ratio_to_limit"] = in / seconds / DESIGN_LIMIT;
  // The server closes every connection (HTTP/1.0): wrk counts each close as
  // a read error. Other socket errors are failures.
  int connect = 0, read = 0, write = 0, timeout = 0;
  const size_t errors = out.find("Socket errors:");
  if (errors != std::string::npos)
    std::sscanf(out.c_str() + errors, "Socket errors: connect %d, read %d, write %d, timeout %d", &connect, &read, &write,
                &timeout);
  state.counters["socket_errors"] = connect + write + timeout;
}
BENCHMARK(BM_HttpWrk)
    ->ArgNames({"page_kb", "connections"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({10, 1})
    ->Args({10, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
