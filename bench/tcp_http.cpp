// TCP and HTTP through the own stack, in the network rig (run as root): a
// megabyte echoed by a device socket (both directions at once), and HTTP
// requests per second on the device's port 80. The design limit is one
// received frame per OS loop pass, about 1000 per second; the bulk figure
// is given as received data frames (1024-byte segments, the device's MSS)
// per second against it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/net/tcp_apps.h"
#include "tests/support/net_rig.h"
#include "tools/zasm/zasm.h"

namespace {

using zelk::test::NetRig;
using Clock = std::chrono::steady_clock;
constexpr double DESIGN_LIMIT = 1000.0;  // received frames per second
constexpr double DEVICE_MSS = 1024.0;

std::unique_ptr<NetRig> start_rig(const char* app, std::string& error) {
  const std::string why = zelk::test::net_rig_unavailable();
  if (!why.empty()) return error = why, nullptr;
  auto rig = std::make_unique<NetRig>();
  if (!rig->ok()) return error = rig->error(), nullptr;
  rig->peer_run(std::string("ip link set dev ") + NetRig::PEER_IF + " gso_max_segs 1");
  if (!rig->start_source(app) || !rig->wait_for_ping(NetRig::DEVICE_IP)) return error = rig->error(), nullptr;
  return rig;
}

int connect_device(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, NetRig::DEVICE_IP, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  return fd;
}

void BM_TcpEchoMegabyte(benchmark::State& state) {
  std::string error;
  auto rig = start_rig(zelk::test::TCP_ECHO_APP, error);
  if (!rig) return state.SkipWithError(error.c_str());
  double seconds = 0;
  for (auto _ : state) {
    const auto r = rig->in_peer([] {
      const int fd = connect_device(6000);
      if (fd < 0) return std::string("-1");
      const std::string data(1 << 20, 'z');
      const auto t0 = Clock::now();
      std::thread sender([&] { send(fd, data.data(), data.size(), MSG_NOSIGNAL); });
      size_t got = 0;
      char buf[65536];
      while (got < data.size()) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      sender.join();
      close(fd);
      return got == data.size() ? std::to_string(std::chrono::duration<double>(Clock::now() - t0).count()) : "-1";
    }, std::chrono::seconds(120));
    seconds = r ? std::stod(*r) : -1;
  }
  if (seconds <= 0) return state.SkipWithError("the echo did not complete");
  const double bytes_per_s = (1 << 20) / seconds;
  state.counters["KiB_per_s_each_way"] = bytes_per_s / 1024;
  state.counters["data_frames_in_per_s"] = bytes_per_s / DEVICE_MSS;
  state.counters["ratio_to_limit"] = bytes_per_s / DEVICE_MSS / DESIGN_LIMIT;
}
BENCHMARK(BM_TcpEchoMegabyte)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr const char* kHttpApp = R"(
.project "http-bench"
.string ip, 16
.string ports, 8
.var granted, 2
.var sock, 1
.var state, 2
.event on_sys_init, on_init
.event on_sock_event, on_state, state
.html "index.html", "index.html"
start:  init_strings
        ret
on_init:
        strset ip, "192.0.2.10"
        sys p2_sc_net_ip_s(ip)
        strset ip, "255.255.255.0"
        sys p2_sc_net_netmask_s(ip)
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

// Sequential HTTP/1.0 requests for a small page on port 80 for three
// seconds: each is a connection, the request, the reply and the close.
void BM_HttpRequestsPerSecond(benchmark::State& state) {
  const std::string why = zelk::test::net_rig_unavailable();
  if (!why.empty()) return state.SkipWithError(why.c_str());
  zasm::Options o;
  o.files["index.html"] = "<p>hello</p>\n";
  const zasm::Result image = zasm::assemble(kHttpApp, o);
  auto rig = std::make_unique<NetRig>();
  if (!image.ok() || !rig->ok() || !rig->start(image.image) || !rig->wait_for_ping(NetRig::DEVICE_IP))
    return state.SkipWithError("the rig did not start");
  double per_s = 0;
  for (auto _ : state) {
    const auto r = rig->in_peer([] {
      const std::string request = "GET / HTTP/1.0\r\n\r\n";
      int done = 0;
      const auto t0 = Clock::now();
      while (Clock::now() - t0 < std::chrono::seconds(3)) {
        const int fd = connect_device(80);
        if (fd < 0) break;
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[1024];
        size_t got = 0;
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got += static_cast<size_t>(n);
        close(fd);
        if (got > 0) ++done;
      }
      return std::to_string(done / std::chrono::duration<double>(Clock::now() - t0).count());
    }, std::chrono::seconds(60));
    per_s = r ? std::stod(*r) : 0;
  }
  state.counters["requests_per_s"] = per_s;
}
BENCHMARK(BM_HttpRequestsPerSecond)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
