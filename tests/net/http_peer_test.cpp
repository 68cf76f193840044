// The HTTP server against real clients in the network rig: requests of the
// peer's sockets and curl, on port 80 of the device's own address and
// through the HTTP port relay on the board's kernel address, compared byte
// by byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net_rig.h"
#include "tests/support/rig_app_start.h"
#include "tools/zasm/zasm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

// Sockets 0-3 serve HTTP on port 80 of 192.0.2.10 (HTTP mode set when a
// connection arrives), sockets 4-7 serve the relayed port 8080.
constexpr const char* kHttpApp = R"(
.project "http-rig"
.date "2026-12-18 15:04:30"
.string ports, 8
.string number, 8
.string text, 64
.var granted, 2
.var visits, 2
.var sock, 1
.var state, 2
.string body, 255
.var posted, 2
.var postsum, 2
.var chunk, 2
.event on_sock_event, on_state, state
.event on_sock_postdata, take_body
.html "index.html", "index.html"
.html "404.html", "404.html"
.html "q.html", "q.html"
.html "post.html", "post.html"
.html "big.html", "big.html"
.file "logo.png"
        .byte "PNGDATA"
.endfile
.file "app.js.gz"
        .byte "GZDATA"
.endfile
)" ZELK_RIG_APP_START R"(
        lda.u8 #0
        sta.8 sock
next:   sys p2_sc_sock_num_set(sock)
        sys p2_sc_sock_protocol_s(u8 1)
        sys p2_sc_sock_inconmode_s(u8 3)
        lda.u8 sock
        ldb.u8 #4
        cmp
        jlo own
        strset ports, "8080"
        sys p2_sc_sock_httpportlist_s(ports)
        jmp bufs
own:    strset ports, "80"
        sys p2_sc_sock_localportlist_s(ports)
bufs:   sys p2_sc_sock_rxbuffrq(u16 5, &granted)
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

; A connection on port 80 is served by the HTTP server.
on_state:
        lda.u8 state
        ldb.u8 #128
        cmp
        jnz done
        sys p2_sc_sock_httpmode_s(u8 1)
done:   ret

count_visit:
        lda.u16 visits
        ldb.u8 #1
        add
        sta.16 visits
        sys p2_sc_str(visits, number)
        sys p2_sc_sock_setdata(number)
        sys p2_sc_sock_send
        ret

show_request:
        sys p2_sc_sock_httprqstring_g(text)
        sys p2_sc_sock_setdata(text)
        sys p2_sc_sock_send
        ret

; The post-data handler (and the page, for the rest): takes what var holds,
; counting the bytes and their sum.
take_body:
        sys p2_sc_sock_gethttprqstring(u8 255, body)
        lda.u8 body
        ldb.u8 #0
        cmp
        jz taken
        ldb.u16 posted
        add
        sta.16 posted
        sys p2_sc_strsum(body, &chunk)
        lda.u16 chunk
        ldb.u16 postsum
        add
        sta.16 postsum
        jmp take_body
taken:  ret

show_posted:
        call take_body
        sys p2_sc_str(posted, number)
        sys p2_sc_sock_setdata(number)
        strset number, "/"
        sys p2_sc_sock_setdata(number)
        sys p2_sc_str(postsum, number)
        sys p2_sc_sock_setdata(number)
        sys p2_sc_sock_send
        lda.u16 #0
        sta.16 posted
        sta.16 postsum
        ret
)";

class HttpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = net_rig_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<NetRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    zasm::Options o;
    o.files["index.html"] = "<p>Visits: <? call count_visit ?></p>\n";
    o.files["404.html"] = "no such page\n";
    o.files["q.html"] = "[<? call show_request ?>]\n";
    o.files["post.html"] = "[<? call show_posted ?>]\n";
    o.files["big.html"] = std::string(3000, 'x');
    const zasm::Result r = zasm::assemble(kHttpApp, o);
    ASSERT_TRUE(r.ok()) << r.error_text();
    // What the runtime sets on a board (its host root here is the rig's).
    const CommandResult lo = rig_->device_run(
        "echo 1 > /proc/sys/net/ipv4/conf/lo/route_localnet && echo 1 > /proc/sys/net/ipv4/conf/lo/accept_local");
    ASSERT_EQ(lo.status, 0) << lo.output;
    ASSERT_TRUE(rig_->start(r.image)) << rig_->error();
    ASSERT_TRUE(rig_->wait_for_ping(NetRig::DEVICE_IP)) << rig_->log();
  }

  // A connected socket of the peer (in the peer's child), -1 on failure.
  static int dial(const char* ip, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    return -1;
  }

  // Sends `request` to ip:port from the peer (then closes its sending side
  // when `half_close`) and returns everything received until the server
  // closes.
  std::string ask(const std::string& request, const char* ip = NetRig::DEVICE_IP, uint16_t port = 80,
                  bool half_close = false) {
    const auto r = rig_->in_peer([&] {
      const int fd = dial(ip, port);
      if (fd < 0) return std::string("connect: ") + std::strerror(errno);
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (half_close) shutdown(fd, SHUT_WR);
      std::string got;
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      close(fd);
      return got;
    }, 30s);
    return r.value_or("(peer failed)");
  }

  // Waits until the relay on the board's address answers.
  void wait_for_relay() {
    for (int i = 0; i < 50; ++i) {  // the relay comes up shortly after the application starts
      const CommandResult r = rig_->peer_run(std::string("curl -s -m 10 http://") + NetRig::DEVICE_HOST_IP + ":8080/logo.png");
      if (r.status == 0 && r.output == "PNGDATA") return;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the relay does not answer" << rig_->log();
  }

  std::unique_ptr<NetRig> rig_;
};

const std::string kDated = "HTTP/1.0 200 OK\r\nDate: Sat, 01-Jan-00 00:00:00\r\nContent-type: ";
const std::string kLastModified = "\r\nLast-modified: Fri, 18-Dec-26 15:04:30  GMT\r\n\r\n";

TEST_F(HttpPeerTest, RepliesAreExactOnTheOwnAddress) {
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>Visits: 1</p>\n"},
      {"GET /index.html HTTP/1.1\r\nHost: d\r\nAccept: */*\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>Visits: 2</p>\n"},
      {"GET /logo.png HTTP/1.0\r\nIf-Modified-Since: Sat, 19 Dec 2026 10:00:00 GMT\r\n\r\n",
       "HTTP/1.0 304 Not modified\r\n\r\n"},
      {"GET /logo.png HTTP/1.0\r\n\r\n", kDated + "image/png" + kLastModified + "PNGDATA"},
      {"GET /app.js HTTP/1.0\r\n\r\n", kDated + "text/javascript\r\nContent-Encoding: gzip" + kLastModified + "GZDATA"},
      {"GET /none.png HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found\r\n\r\n"},
      {"GET /none.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\nno such page\n"},
      {"GET /q.html?a=1&b=two HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n[a=1&b=two]\n"},
      {"POST /q.html HTTP/1.0\r\nContent-Length: 12\r\n\r\nmsg=hello+wo",
       "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n[msg=hello+wo]\n"},
      {"HEAD /logo.png HTTP/1.0\r\n\r\n", kDated + "image/png" + kLastModified},
      {"DELETE /logo.png HTTP/1.1\r\nHost: d\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request << rig_->log();
}

// A body of several var buffers reaches the application through its
// post-data handler, and the page then answers, on the own address and
// through the relay (a request longer than one segment there).
TEST_F(HttpPeerTest, PostLargerThanVarIsDrainedByThePostDataHandler) {
  std::string body;
  unsigned sum = 0;
  for (int i = 0; i < 1500; ++i) {
    body += static_cast<char>('a' + i % 26);
    sum += static_cast<unsigned char>(body.back());
  }
  const std::string request = "POST /post.html HTTP/1.0\r\nContent-Length: 1500\r\n\r\n" + body;
  const std::string reply =
      "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n[1500/" + std::to_string(sum % 65536) + "]\n";
  EXPECT_EQ(ask(request), reply) << rig_->log();
  std::string relayed;
  for (int i = 0; i < 50 && relayed.empty(); ++i) {  // the relay comes up shortly after the application starts
    relayed = ask(request, NetRig::DEVICE_HOST_IP, 8080);
    if (relayed.starts_with("connect:")) relayed.clear(), std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(relayed, reply) << rig_->log();
}

// What one client leaves on a socket (the rest of its request, the unsent
// part of its page) never reaches the next client of that socket.
TEST_F(HttpPeerTest, NoBytesOfOneClientReachTheNext) {
  const std::string index = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n<p>Visits: ";
  // A: a second, unfinished request line behind the first, then gone
  // (reset: a FIN would leave the socket waiting for the rest).
  const auto left = rig_->in_peer([&] {
    const int fd = dial(NetRig::DEVICE_IP, 80);
    if (fd < 0) return std::string("connect failed");
    const std::string text = "GET /x HTTP/1.0\r\nGET /logo.png?";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(300ms);  // taken in and parsed as far as it goes
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    return std::string("ok");
  });
  ASSERT_EQ(left.value_or(""), "ok");
  std::this_thread::sleep_for(300ms);  // the socket is idle again
  EXPECT_EQ(ask("GET / HTTP/1.0\r\n\r\n").substr(0, index.size()), index) << rig_->log();

  // A: resets in the middle of a page larger than tx. B: receives nothing
  // before it asks, then its own page.
  const auto reset = rig_->in_peer([&] {
    const int fd = dial(NetRig::DEVICE_IP, 80);
    if (fd < 0) return std::string("connect failed");
    const std::string text = "GET /big.html HTTP/1.0\r\n\r\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buf[64];
    if (recv(fd, buf, sizeof buf, MSG_WAITALL) != sizeof buf) return std::string("no page");
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    return std::string("ok");
  });
  ASSERT_EQ(reset.value_or(""), "ok");
  std::this_thread::sleep_for(300ms);
  const auto next = rig_->in_peer([&] {
    const int fd = dial(NetRig::DEVICE_IP, 80);
    if (fd < 0) return std::string("connect failed");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 500) != 0) return std::string("bytes before the request");
    const std::string text = "GET / HTTP/1.0\r\n\r\n";
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(fd);
    return got;
  });
  EXPECT_EQ(next.value_or("(peer failed)").substr(0, index.size()), index) << rig_->log();
}

TEST_F(HttpPeerTest, CurlThroughTheRelayOnTheBoardAddress) {
  std::string out;
  for (int i = 0; i < 50; ++i) {  // the relay comes up shortly after the application starts
    const CommandResult r = rig_->peer_run(std::string("curl -s -m 10 http://") + NetRig::DEVICE_HOST_IP + ":8080/logo.png");
    out = r.output;
    if (r.status == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(out, "PNGDATA") << rig_->log();
  const CommandResult head = rig_->peer_run(std::string("curl -s -I -m 10 http://") + NetRig::DEVICE_HOST_IP + ":8080/");
  EXPECT_EQ(head.output, "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n") << rig_->log();
  const CommandResult page = rig_->peer_run(std::string("curl -s -m 10 http://") + NetRig::DEVICE_IP + "/");
  EXPECT_EQ(page.output.substr(0, 11), "<p>Visits: ") << rig_->log();
}

// The host's side of the relay: each relayed connection is also accepted by
// the internal listener, whose queue must stay empty; the host's copies are
// closed once the relay closes them; a relay process that dies is reaped.
TEST_F(HttpPeerTest, RelayLeavesNoQueuedConnectionsAndNoZombie) {
  std::string out;
  for (int i = 0; i < 50; ++i) {  // the relay comes up shortly after the application starts
    const CommandResult r = rig_->peer_run(std::string("curl -s -m 10 http://") + NetRig::DEVICE_HOST_IP + ":8080/logo.png");
    out = r.output;
    if (r.status == 0) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(out, "PNGDATA") << rig_->log();
  // The device namespace's TCP segments sent again (/proc/net/snmp, "Tcp:").
  const auto resent = [&] {
    const std::string snmp = rig_->device_run("cat /proc/net/snmp").output;
    const size_t values = snmp.find("\nTcp:", snmp.find("\nTcp:") + 1);  // the second line: the values
    std::istringstream in(values == std::string::npos ? "" : snmp.substr(values + 6));
    long v = -1;
    for (int k = 0; k < 12 && in >> v; ++k) {
    }
    return v;  // RetransSegs, the 12th
  };
  std::this_thread::sleep_for(500ms);  // past the host's timeouts for the first one
  const long resent_before = resent();
  for (int i = 0; i < 5; ++i) {
    const CommandResult r = rig_->peer_run(std::string("curl -s -m 10 http://") + NetRig::DEVICE_HOST_IP + ":8080/logo.png");
    EXPECT_EQ(r.output, "PNGDATA") << rig_->log();
  }
  // The internal listener: "LISTEN <queued> <backlog> 127.0.0.1:<port> ...".
  const std::string listing = rig_->device_run("ss -ltnH src 127.0.0.1").output;
  unsigned queued = 99, backlog = 0, port = 0;
  ASSERT_EQ(std::sscanf(listing.c_str(), "LISTEN %u %u 127.0.0.1:%u", &queued, &backlog, &port), 3) << listing;
  const std::string held = "ss -tnH state established state close-wait sport = :" + std::to_string(port);
  std::string left;
  for (int i = 0; i < 100; ++i) {
    const std::string now = rig_->device_run("ss -ltnH src 127.0.0.1").output;
    std::sscanf(now.c_str(), "LISTEN %u", &queued);
    left = rig_->device_run(held).output;
    if (queued == 0 && left.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(queued, 0u) << "connections waiting in the internal listener's queue";
  EXPECT_EQ(left, "") << "the host's copies of finished relayed connections";
  // A copy ended with a FIN behind the engine's sequence numbers has it
  // answered by a duplicate ACK and sends it again after its timeout.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(resent(), resent_before) << "segments sent again on lo by the host's copies";

  // The relay process dies: the runtime reaps it.
  const std::string owner = rig_->device_run("ss -ltnpH sport = :8080").output;
  const size_t at = owner.find("pid=");
  ASSERT_NE(at, std::string::npos) << owner;
  const pid_t relay = static_cast<pid_t>(std::atoi(owner.c_str() + at + 4));
  ASSERT_GT(relay, 1);
  ASSERT_EQ(kill(relay, SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = access(("/proc/" + std::to_string(relay)).c_str(), F_OK) != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the relay stays a zombie";
}

// A client that closes its sending side right after the request (as
// `shutdown(SHUT_WR)` does) still gets the whole page: the peer's FIN ends
// only its direction.
TEST_F(HttpPeerTest, HalfClosedRequestGetsThePageOnBothPaths) {
  wait_for_relay();
  const std::string page = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n[]\n";
  EXPECT_EQ(ask("GET /q.html HTTP/1.0\r\n\r\n", NetRig::DEVICE_IP, 80, true), page) << rig_->log();
  EXPECT_EQ(ask("GET /q.html HTTP/1.0\r\n\r\n", NetRig::DEVICE_HOST_IP, 8080, true), page) << rig_->log();
}

// Clients that close without a request (wrk opens such a spare connection
// after every close-delimited reply), twice as many as the HTTP sockets of
// a path: each gets the server's FIN (no reset, no wait for the request
// time limit) and gives its socket back to the next, on both paths.
TEST_F(HttpPeerTest, ClientsClosingWithoutARequestAreClosedCleanlyOnBothPaths) {
  wait_for_relay();
  for (const auto& [ip, port] : {std::pair{NetRig::DEVICE_IP, 80}, std::pair{NetRig::DEVICE_HOST_IP, 8080}}) {
    const auto r = rig_->in_peer([ip = ip, port = port] {
      std::string outcome;
      std::vector<int> fds;
      for (int c = 0; c < 8; ++c) {
        const int fd = dial(ip, static_cast<uint16_t>(port));
        if (fd < 0) return outcome + "connect: " + std::strerror(errno);
        shutdown(fd, SHUT_WR);
        fds.push_back(fd);
      }
      for (const int fd : fds) {
        char b = 0;
        const ssize_t n = recv(fd, &b, 1, 0);
        outcome += n == 0 ? "fin " : n < 0 ? std::string(std::strerror(errno)) + " " : "data ";
        close(fd);
      }
      return outcome;
    }, 40s);
    EXPECT_EQ(r.value_or("(peer failed)"), "fin fin fin fin fin fin fin fin ") << ip << ":" << port << rig_->log();
  }
  EXPECT_EQ(ask("GET /logo.png HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK") << rig_->log();
}

// With every relayed socket held by a request still coming in, clients that
// close without a request wait for no socket: each gets its FIN while the
// held ones are still open, and those are then answered as usual.
TEST_F(HttpPeerTest, RelayedClientsEndingWhileTheyWaitForASocketGetTheirFinAtOnce) {
  wait_for_relay();
  const auto r = rig_->in_peer([] {
    std::string outcome;
    std::vector<int> held;
    for (int c = 0; c < 4; ++c) {  // the relayed path's sockets
      const int fd = dial(NetRig::DEVICE_HOST_IP, 8080);
      if (fd < 0) return std::string("connect: ") + std::strerror(errno);
      const char part[] = "GET /logo.png HTTP/1.0\r\n";
      send(fd, part, sizeof part - 1, MSG_NOSIGNAL);
      held.push_back(fd);
    }
    std::this_thread::sleep_for(300ms);  // every held request has a socket
    for (int c = 0; c < 4; ++c) {
      const int fd = dial(NetRig::DEVICE_HOST_IP, 8080);
      if (fd < 0) return outcome + "connect: " + std::strerror(errno);
      shutdown(fd, SHUT_WR);
      char b = 0;
      const ssize_t n = recv(fd, &b, 1, 0);
      outcome += n == 0 ? "fin " : n < 0 ? std::string(std::strerror(errno)) + " " : "data ";
      close(fd);
    }
    for (const int fd : held) {
      pollfd p{fd, POLLIN, 0};
      outcome += poll(&p, 1, 0) == 0 ? "held " : "ended ";
    }
    for (const int fd : held) {
      send(fd, "\r\n", 2, MSG_NOSIGNAL);
      std::string got;
      char buf[512];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
      close(fd);
      outcome += got.size() >= 7 && got.compare(got.size() - 7, 7, "PNGDATA") == 0 ? "page " : "no-page ";
    }
    return outcome;
  }, 40s);
  EXPECT_EQ(r.value_or("(peer failed)"), "fin fin fin fin held held held held page page page page ") << rig_->log();
}

// A request larger than a segment the engine keeps (a big cookie) is
// answered on both paths: nothing is acknowledged that was not kept.
TEST_F(HttpPeerTest, RequestWithABigCookieIsAnsweredOnBothPaths) {
  wait_for_relay();
  const std::string request = "GET /q.html HTTP/1.0\r\nCookie: " + std::string(3000, 'c') + "\r\nAccept: */*\r\n\r\n";
  const std::string page = "HTTP/1.0 200 OK\r\nContent-type: text/html\r\n\r\n[]\n";
  EXPECT_EQ(ask(request, NetRig::DEVICE_IP, 80), page) << rig_->log();
  EXPECT_EQ(ask(request, NetRig::DEVICE_HOST_IP, 8080), page) << rig_->log();
}

// Four times as many clients as HTTP sockets, each asking again as soon as
// it has its answer: every request is answered (the ones beyond the sockets
// wait their turn or are refused and ask again), none is left hanging.
TEST_F(HttpPeerTest, MoreClientsThanSocketsAreAllAnswered) {
  wait_for_relay();
  constexpr int kClients = 16, kRounds = 6;
  for (const auto& [ip, port] : {std::pair{NetRig::DEVICE_IP, 80}, std::pair{NetRig::DEVICE_HOST_IP, 8080}}) {
    const auto r = rig_->in_peer([&, ip = ip, port = port] {
      std::vector<std::thread> clients;
      std::vector<int> answered(kClients, 0);
      for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
          const auto until = std::chrono::steady_clock::now() + 25s;
          while (answered[c] < kRounds && std::chrono::steady_clock::now() < until) {
            const int fd = dial(ip, static_cast<uint16_t>(port));
            if (fd < 0) {
              std::this_thread::sleep_for(10ms);  // refused: ask again
              continue;
            }
            const char req[] = "GET /logo.png HTTP/1.0\r\n\r\n";
            send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
            std::string got;
            char buf[512];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
            close(fd);
            if (got.size() >= 7 && got.compare(got.size() - 7, 7, "PNGDATA") == 0) ++answered[c];
          }
        });
      }
      for (auto& t : clients) t.join();
      int total = 0;
      for (int a : answered) total += a;
      return std::to_string(total);
    }, 40s);
    EXPECT_EQ(r.value_or("(peer failed)"), std::to_string(kClients * kRounds)) << ip << ":" << port << rig_->log();
  }
}

// ab with twice as many concurrent clients as relayed HTTP sockets
// completes every request, on both paths.
TEST_F(HttpPeerTest, AbWithEightClientsCompletesEveryRequest) {
  if (rig_->peer_run("command -v ab").status != 0) GTEST_SKIP() << "no ab (scripts/install.sh installs it)";
  wait_for_relay();
  for (const std::string& url : {std::string("http://") + NetRig::DEVICE_HOST_IP + ":8080/logo.png",
                                std::string("http://") + NetRig::DEVICE_IP + "/logo.png"}) {
    const CommandResult r = rig_->peer_run("ab -q -c 8 -n 100 -s 10 " + url + " 2>&1", 60s);
    EXPECT_NE(r.output.find("Complete requests:      100"), std::string::npos) << url << "\n" << r.output << rig_->log();
    EXPECT_NE(r.output.find("Failed requests:        0"), std::string::npos) << url << "\n" << r.output;
  }
}

// Forty slow clients that trickle their request in, a byte every half
// second, twenty on each path (five times the HTTP sockets of a path): a
// normal request made meanwhile is answered all the same, and every slow
// client is refused or has its connection ended by the device; none is
// left hanging.
TEST_F(HttpPeerTest, FortySlowClientsAreEndedOrRefusedAndOthersStillServed) {
  wait_for_relay();
  constexpr int kSlow = 40;
  const auto r = rig_->in_peer([&] {
    std::vector<std::thread> slow;
    std::vector<std::string> outcome(kSlow);
    for (int c = 0; c < kSlow; ++c) {
      slow.emplace_back([c, &outcome] {
        const bool own = c % 2 == 0;
        const int fd = dial(own ? NetRig::DEVICE_IP : NetRig::DEVICE_HOST_IP, own ? 80 : 8080);
        if (fd < 0) {
          outcome[c] = errno == ECONNREFUSED || errno == ECONNRESET ? "ended" : std::strerror(errno);
          return;
        }
        const std::string trickle = "GET / HTTP/1.0\r\nX-Slow: " + std::string(40, 's');
        bool ended = false;
        for (size_t i = 0; i < trickle.size() && !ended; ++i) {
          pollfd p{fd, POLLIN, 0};
          ended = send(fd, &trickle[i], 1, MSG_NOSIGNAL) != 1 || poll(&p, 1, 500) != 0;
        }
        char b = 0;
        // The last byte may have gone unanswered so far: the device ends
        // the connection by its request time limit (recv waits up to 10 s).
        if (!ended) ended = recv(fd, &b, 1, 0) <= 0 && errno != EAGAIN && errno != EWOULDBLOCK;
        outcome[c] = ended ? "ended" : "hanging";
        close(fd);
      });
    }
    std::this_thread::sleep_for(1s);  // the slow ones hold every socket now
    std::string answers;
    for (const auto& [ip, port] : {std::pair{NetRig::DEVICE_IP, 80}, std::pair{NetRig::DEVICE_HOST_IP, 8080}}) {
      std::string got;
      for (int attempt = 0; attempt < 40 && got.find("PNGDATA") == std::string::npos; ++attempt) {
        const int fd = dial(ip, static_cast<uint16_t>(port));
        if (fd < 0) {
          std::this_thread::sleep_for(500ms);
          continue;
        }
        const char req[] = "GET /logo.png HTTP/1.0\r\n\r\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char buf[512];
        for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(fd);
      }
      answers += got.find("PNGDATA") != std::string::npos ? "answered " : "not answered ";
    }
    for (auto& t : slow) t.join();
    for (int c = 0; c < kSlow; ++c)
      if (outcome[c] != "ended") answers += "slow client " + std::to_string(c) + ": " + outcome[c] + " ";
    return answers;
  }, 90s);
  EXPECT_EQ(r.value_or("(peer failed)"), "answered answered ") << rig_->log();
}

}  // namespace
}  // namespace zelk::test
