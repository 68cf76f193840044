// The bounded soak (scripts/soak.sh MINUTES): three runtimes, each in a rig
// of its own (tests/support/net_rig.h) whose link loses, reorders and
// duplicates frames (lossy_link.h), loaded at once for MINUTES:
//
//   echo  28 TCP connections to the TCP rig tests' echo application, one
//         to each of its sockets on port 6000 (tests/net/tcp_apps.h)
//   web   HTTP load on the web example (through its relay, port 8080) and
//         a monitor client polling its status
//   udp   a UDP flood on the udp-echo example, restarted through the
//         monitor every 30 s
//
// Every few seconds it samples each runtime's RSS, open descriptors,
// threads, relay processes and buffer pages (the runtime's own count, read
// through the virtual board's control socket), and once more when the load
// has been over for two minutes. It fails on growth of any of them (the last sample
// against the first quarter's largest), on any
// lost or corrupted byte of the TCP echo, on a wrong HTTP page, on a
// corrupted datagram, on a status poll without an answer and on a restart
// after which the runtime does not answer; it prints a summary.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/net/tcp_apps.h"
#include "tests/support/lossy_link.h"
#include "tests/support/net_rig.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// TCP_ECHO_APP's sockets on port 6000 (its others time idle connections out).
constexpr int ECHO_SOCKETS = 28;
constexpr uint16_t ECHO_PORT = 6000;
constexpr int HTTP_CLIENTS = 3;  // below the example's 4 HTTP sockets, one of which may be closing
constexpr int UDP_RATE = 200;  // datagrams per second
constexpr auto SAMPLE_EVERY = 5s;
constexpr auto RESTART_EVERY = 30s;
// The host's copy of a relayed connection that the engine never served is
// closed after two minutes: the last sample waits that long after the load.
constexpr auto SETTLE = 125s;
const Impairment LINK = {.loss = 0.01, .reorder = 0.02, .duplicate = 0.005};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- clients (each runs in a child in a peer namespace; its result is a
// line "key=value ..." whose "errors=" counts what went wrong)

int connect_to(const char* ip, uint16_t port, int timeout_s) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One connection: chunks of letters out, the same bytes back.
void echo_connection(int index, Clock::time_point end, std::atomic<uint64_t>* bytes, std::atomic<int>* errors,
                     std::string* first_error) {
  const int fd = connect_to(NetRig::DEVICE_IP, ECHO_PORT, 30);
  if (fd < 0) {
    ++*errors;
    *first_error = "connection " + std::to_string(index) + " not accepted";
    return;
  }
  std::mt19937 rng(static_cast<uint32_t>(index));
  std::string out, in;
  while (Clock::now() < end) {
    out.resize(1 + rng() % 3000);
    for (char& c : out) c = static_cast<char>('a' + rng() % 26);
    if (!send_all(fd, out.data(), out.size())) {
      ++*errors;
      *first_error = "connection " + std::to_string(index) + ": send failed";
      break;
    }
    in.clear();
    char buf[4096];
    while (in.size() < out.size()) {
      const ssize_t k = recv(fd, buf, sizeof buf, 0);
      if (k <= 0) break;
      in.append(buf, static_cast<size_t>(k));
    }
    if (in != out) {
      ++*errors;
      *first_error = "connection " + std::to_string(index) + ": " + std::to_string(out.size()) + " bytes sent, " +
                     std::to_string(in.size()) + " came back" + (in.size() == out.size() ? " different" : "");
      break;
    }
    *bytes += out.size();
  }
  close(fd);
}

std::string echo_client(Clock::time_point end) {
  std::atomic<uint64_t> bytes{0};
  std::atomic<int> errors{0};
  std::vector<std::string> first(ECHO_SOCKETS);
  std::vector<std::thread> threads;
  for (int i = 0; i < ECHO_SOCKETS; ++i)
    threads.emplace_back(echo_connection, i, end, &bytes, &errors, &first[i]);
  for (std::thread& t : threads) t.join();
  std::string why;
  for (const std::string& f : first)
    if (!f.empty()) why += " (" + f + ")";
  return "echoed=" + std::to_string(bytes.load()) + " errors=" + std::to_string(errors.load()) + why;
}

// HTTP/1.0 GETs of the example's picture: every page must come whole. A
// connection that gets nothing found the example's 4 HTTP sockets busy
// (with frames lost, a closing one may wait 2 s for its retransmission):
// counted, and an error only beyond 1% of the connections.
std::string http_client(Clock::time_point end, const std::string& logo) {
  std::atomic<int> pages{0}, refused{0}, errors{0};
  std::mutex mutex;
  std::string first_error;
  std::vector<std::thread> threads;
  for (int i = 0; i < HTTP_CLIENTS; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        const int fd = connect_to(NetRig::DEVICE_HOST_IP, 8080, 30);
        std::string reply;
        if (fd >= 0) {
          const std::string request = "GET /logo.png HTTP/1.0\r\n\r\n";
          if (send_all(fd, request.data(), request.size())) {
            char buf[4096];
            for (ssize_t k; (k = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(k));
          }
          close(fd);
        }
        const size_t body = reply.find("\r\n\r\n");
        if (reply.rfind("HTTP/1.0 200", 0) == 0 && body != std::string::npos && reply.substr(body + 4) == logo) {
          ++pages;
        } else if (fd >= 0 && reply.empty()) {
          ++refused;  // the relay found every HTTP socket busy (one may still be closing)
        } else {
          ++errors;
          std::lock_guard<std::mutex> lock(mutex);
          if (first_error.empty())
            first_error = fd < 0 ? "no connection" : std::to_string(reply.size()) + " bytes: " + reply.substr(0, 40);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // More than 1% of the connections refused is an error too.
  if (refused > (pages + refused) / 100) errors += refused.load();
  return "pages=" + std::to_string(pages.load()) + " refused=" + std::to_string(refused.load()) +
         " errors=" + std::to_string(errors.load()) +
         (first_error.empty() ? "" : " (first: " + first_error + ")");
}

// Numbered datagrams at UDP_RATE; every answer must be one of them, whole.
std::string udp_client(Clock::time_point end) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  inet_pton(AF_INET, NetRig::DEVICE_IP, &a.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  auto payload = [](uint32_t n) {
    std::string p = "seq " + std::to_string(n) + " ";
    // At most 255 bytes: the example echoes through one string variable.
    while (p.size() < 64 + n % 190) p += static_cast<char>('A' + (p.size() * 7 + n) % 26);
    return p;
  };
  uint64_t sent = 0, answered = 0, corrupted = 0;
  std::string first_error;
  auto next = Clock::now();
  while (Clock::now() < end + 2s) {
    if (Clock::now() < end && Clock::now() >= next) {
      const std::string p = payload(static_cast<uint32_t>(sent));
      send(fd, p.data(), p.size(), 0);
      ++sent;
      next += std::chrono::microseconds(1000000 / UDP_RATE);
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 1) > 0) {
      char buf[2048];
      const ssize_t k = recv(fd, buf, sizeof buf, 0);
      if (k <= 0) continue;
      const std::string got(buf, static_cast<size_t>(k));
      uint32_t n = 0;
      if (std::sscanf(got.c_str(), "seq %u ", &n) == 1 && n < sent && got == payload(n)) {
        ++answered;
      } else {
        if (corrupted++ == 0) first_error = std::to_string(sent) + " sent, got " + got.substr(0, 60);
      }
    }
  }
  close(fd);
  return "sent=" + std::to_string(sent) + " answered=" + std::to_string(answered) +
         " errors=" + std::to_string(corrupted) + (first_error.empty() ? "" : " (first: " + first_error + ")");
}

// --- the runtime's resources

struct Sample {
  long rss_kb = 0;
  int fds = 0, threads = 0, relays = 0;
  // Buffer pages: those the pool's layout gives to buffers and the I/O
  // buffers' heap pages, from the runtime itself; -1 when it did not say
  // (in the middle of a restart).
  int pool_pages = -1, used_pages = -1, io_pages = -1;
  std::vector<std::string> fd_targets;  // what each descriptor is, for the report
};

// The runtime's own count of its buffer pages, through the virtual board's
// control socket in its working directory.
void sample_buffer_pages(const std::string& work_dir, Sample* s) {
  const std::string command = std::string(ZELK_TOOLS_DIR) + "/zelkctl -C " + work_dir + " board buffers 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  if (!got || std::sscanf(line, "pool=%d used=%d io=%d", &s->pool_pages, &s->used_pages, &s->io_pages) != 3)
    s->pool_pages = s->used_pages = s->io_pages = -1;
}

Sample sample(pid_t pid, const std::string& work_dir) {
  Sample s;
  std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++s.fds;
    std::error_code link_ec;
    s.fd_targets.push_back(it->path().filename().string() + "->" +
                           std::filesystem::read_symlink(it->path(), link_ec).string());
  }
  // Relay processes: children of the runtime running socat.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(e.path().string() + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || stat.find("(socat)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close_paren + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) ++s.relays;
  }
  // Last: the control connection it opens is not among the descriptors counted.
  sample_buffer_pages(work_dir, &s);
  return s;
}

struct Runtime {
  std::string name;
  std::unique_ptr<NetRig> rig;
  std::unique_ptr<LossyLink> link;
  std::vector<Sample> samples;
};

// Growth: the last sample above the largest of the first quarter (RSS with
// a margin of 10% and 2 MiB for the allocator's slack).
std::string growth(const Runtime& r) {
  if (r.samples.size() < 4) return "";
  const size_t early = std::max<size_t>(1, r.samples.size() / 4);
  Sample max{};
  for (size_t i = 0; i < early; ++i) {
    max.rss_kb = std::max(max.rss_kb, r.samples[i].rss_kb);
    max.fds = std::max(max.fds, r.samples[i].fds);
    max.threads = std::max(max.threads, r.samples[i].threads);
    max.relays = std::max(max.relays, r.samples[i].relays);
    max.used_pages = std::max(max.used_pages, r.samples[i].used_pages);
    max.io_pages = std::max(max.io_pages, r.samples[i].io_pages);
  }
  const Sample& last = r.samples.back();
  std::string why;
  if (last.rss_kb > max.rss_kb + max.rss_kb / 10 + 2048) why += " rss";
  if (last.fds > max.fds) why += " fds";
  if (last.threads > max.threads) why += " threads";
  if (last.relays > max.relays) why += " relays";
  if (last.used_pages < 0) why += " buffer-pages-unread";
  if (last.used_pages > max.used_pages) why += " buffer-pages";
  if (last.io_pages > max.io_pages) why += " io-buffer-pages";
  return why;
}

bool monitor_answers(const NetRig& rig, const std::string& device) {
  const std::string zelkctl = std::string(ZELK_TOOLS_DIR) + "/zelkctl";
  return rig.peer_run(zelkctl + " status -d " + device + " --broadcast 192.0.2.255 --timeout 1000 --retries 2", 10s).status == 0;
}

int errors_of(const std::string& result) {
  const size_t at = result.find("errors=");
  return at == std::string::npos ? 1 : std::stoi(result.substr(at + 7));
}

int soak(int minutes) {
  if (const std::string why = net_rig_unavailable(); !why.empty()) {
    std::fprintf(stderr, "soak: %s\n", why.c_str());
    return 2;
  }
  const std::string examples = std::string(ZELK_BINARY_DIR) + "/examples/";
  const std::string logo = read_text(std::string(ZELK_SOURCE_DIR) + "/examples/web/www/logo.png");
  Runtime runtimes[3] = {{"echo", {}, {}, {}}, {"web", {}, {}, {}}, {"udp", {}, {}, {}}};
  for (uint64_t i = 0; i < 3; ++i) {
    Runtime& r = runtimes[i];
    r.rig = std::make_unique<NetRig>(NetRig::Link::middle);
    r.link = std::make_unique<LossyLink>(*r.rig, 1000 + i, std::chrono::seconds(minutes * 60 + 300));
    if (!r.rig->ok() || !r.link->ok()) {
      std::fprintf(stderr, "soak: %s: %s%s\n", r.name.c_str(), r.rig->error().c_str(), r.link->error().c_str());
      return 2;
    }
    const bool started = i == 0 ? r.rig->start_source(TCP_ECHO_APP)
                                : r.rig->start(std::vector<uint8_t>(
                                      [&] {
                                        std::ifstream in(examples + (i == 1 ? "web/web.img" : "udp-echo/udp-echo.img"),
                                                         std::ios::binary);
                                        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
                                      }()));
    if (!started) {
      std::fprintf(stderr, "soak: %s did not start: %s\n", r.name.c_str(), r.rig->error().c_str());
      return 2;
    }
  }
  // The web example keeps the stack's default address: the monitor finds it by MAC.
  const std::string web_device = runtimes[1].rig->device_mac();
  for (const auto& [i, answers] : {std::pair{0, runtimes[0].rig->wait_for_ping(NetRig::DEVICE_IP)},
                                   {1, [&] {
                                      const auto until = Clock::now() + 30s;
                                      while (!monitor_answers(*runtimes[1].rig, web_device) && Clock::now() < until) {}
                                      return Clock::now() < until;
                                    }()},
                                   {2, runtimes[2].rig->wait_for_ping(NetRig::DEVICE_IP)}}) {
    if (!answers) {
      const CommandResult d = runtimes[i].rig->peer_run(std::string(ZELK_TOOLS_DIR) + "/zelkctl discover --broadcast 192.0.2.255 --timeout 1000");
      std::fprintf(stderr, "soak: %s does not answer; discover: %s\n", runtimes[i].name.c_str(), d.output.c_str());
      return 2;
    }
  }
  for (Runtime& r : runtimes) r.link->set(LINK);

  const auto start = Clock::now();
  const auto end = start + std::chrono::minutes(minutes);
  const auto limit = std::chrono::seconds(minutes * 60 + 120);
  std::string echo_result, http_result, udp_result;
  std::thread echo([&] { echo_result = runtimes[0].rig->in_peer([&] { return echo_client(end); }, limit).value_or("errors=1 (no result)"); });
  std::thread http([&] { http_result = runtimes[1].rig->in_peer([&] { return http_client(end, logo); }, limit).value_or("errors=1 (no result)"); });
  std::thread udp([&] { udp_result = runtimes[2].rig->in_peer([&] { return udp_client(end); }, limit).value_or("errors=1 (no result)"); });

  int polls = 0, polls_failed = 0, restarts = 0, restarts_failed = 0;
  double slowest_restart = 0;
  std::thread monitor([&] {
    auto next_restart = start + RESTART_EVERY;
    while (Clock::now() < end) {
      ++polls;
      if (!monitor_answers(*runtimes[1].rig, web_device)) ++polls_failed;
      if (Clock::now() >= next_restart) {
        next_restart += RESTART_EVERY;
        ++restarts;
        const std::string zelkctl = std::string(ZELK_TOOLS_DIR) + "/zelkctl";
        runtimes[2].rig->peer_run(zelkctl + " reboot -d " + NetRig::DEVICE_IP + " --broadcast 192.0.2.255 --timeout 1000", 10s);
        const auto asked = Clock::now();
        bool back = false;
        while (!back && Clock::now() - asked < 20s) back = monitor_answers(*runtimes[2].rig, NetRig::DEVICE_IP);
        slowest_restart = std::max(slowest_restart, std::chrono::duration<double>(Clock::now() - asked).count());
        if (!back) ++restarts_failed;
      }
      std::this_thread::sleep_for(1s);
    }
  });
  while (Clock::now() < end) {
    for (Runtime& r : runtimes) r.samples.push_back(sample(r.rig->zelk().pid(), r.rig->work_dir()));
    std::this_thread::sleep_for(SAMPLE_EVERY);
  }
  monitor.join();
  echo.join();
  http.join();
  udp.join();
  std::this_thread::sleep_for(SETTLE);
  for (Runtime& r : runtimes) r.samples.push_back(sample(r.rig->zelk().pid(), r.rig->work_dir()));

  int failures = 0;
  std::printf("soak: %d minutes, link loss %.1f%% reorder %.1f%% duplicate %.1f%%\n", minutes, LINK.loss * 100,
              LINK.reorder * 100, LINK.duplicate * 100);
  std::printf("  tcp echo (%d connections): %s\n", ECHO_SOCKETS, echo_result.c_str());
  std::printf("  http (%d clients, /logo.png): %s\n", HTTP_CLIENTS, http_result.c_str());
  std::printf("  udp flood (%d/s): %s\n", UDP_RATE, udp_result.c_str());
  std::printf("  monitor status polls: %d, unanswered %d\n", polls, polls_failed);
  std::printf("  restarts through the monitor: %d, not back within 20 s: %d, slowest %.1f s\n", restarts,
              restarts_failed, slowest_restart);
  failures += errors_of(echo_result) + errors_of(http_result) + errors_of(udp_result) + polls_failed + restarts_failed;
  for (const Runtime& r : runtimes) {
    const Sample &first = r.samples.front(), &last = r.samples.back();
    const std::string grew = growth(r);
    const LinkCounts c = r.link->counts();
    std::printf("  %-4s rss %ld -> %ld KiB, fds %d -> %d, threads %d -> %d, relays %d -> %d, "
                "buffer pages %d -> %d of %d, io buffer pages %d -> %d, %zu samples (%d without buffer pages); "
                "link %llu frames, %llu dropped, %llu reordered, %llu duplicated%s%s\n",
                r.name.c_str(), first.rss_kb, last.rss_kb, first.fds, last.fds, first.threads, last.threads,
                first.relays, last.relays, first.used_pages, last.used_pages, last.pool_pages, first.io_pages,
                last.io_pages, r.samples.size(),
                static_cast<int>(std::count_if(r.samples.begin(), r.samples.end(),
                                               [](const Sample& x) { return x.used_pages < 0; })),
                static_cast<unsigned long long>(c.forwarded),
                static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(c.reordered),
                static_cast<unsigned long long>(c.duplicated), grew.empty() ? "" : "; GREW:", grew.c_str());
    if (!grew.empty()) ++failures;
    if (last.fds > first.fds) {
      for (const std::string& t : last.fd_targets)
        if (std::find(first.fd_targets.begin(), first.fd_targets.end(), t) == first.fd_targets.end())
          std::printf("       new descriptor %s\n", t.c_str());
    }
  }
  std::printf("soak: %s\n", failures == 0 ? "PASSED" : "FAILED");
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zelk::test

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 0;
  if (minutes <= 0) {
    std::fprintf(stderr, "usage: zelk_soak MINUTES\n");
    return 2;
  }
  return zelk::test::soak(minutes);
}
