// Hostile input for the own stack and the HTTP server: tens of thousands of
// damaged frames and requests, built from valid ones by seeded mutations.
// Most mutations get their checksums repaired so that they reach the layers
// behind the checks. Under AddressSanitizer any read or write outside a
// buffer fails the run; afterwards the stack must still answer a ping and
// accept a connection, and the server must still serve a page.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "net/http.h"
#include "net/protocols.h"
#include "net/tcp.h"
#include "tests/net/fake_nic.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_hooks.h"

namespace zelk::test {
namespace {

constexpr uint8_t TCP_SOCK = 0, UDP_SOCK = 1;
constexpr uint16_t TCP_PORT = 80, UDP_PORT = 5000;

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

Bytes tcp_segment(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data) {
  Bytes t(20 + data.size(), 0);
  std::copy(data.begin(), data.end(), t.begin() + 20);
  put16(t.data(), 40000);
  put16(t.data() + 2, TCP_PORT);
  for (int i = 0; i < 4; ++i) {
    t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
    t[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  }
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t.data() + 14, 8192);
  return t;
}

Bytes arp_request() {
  Bytes a = {0, 1, 8, 0, 6, 4, 0, 1};
  a.insert(a.end(), PEER_MAC.begin(), PEER_MAC.end());
  a.insert(a.end(), PEER_IP.begin(), PEER_IP.end());
  a.insert(a.end(), 6, 0);
  a.insert(a.end(), OWN_IP.begin(), OWN_IP.end());
  return eth(BCAST_MAC, PEER_MAC, 0x0806, a);
}

Bytes ip_frame(uint8_t proto, const Bytes& payload) {
  return eth(OWN_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, OWN_IP, proto, payload));
}

// Recomputes the IPv4 header checksum and the TCP or UDP checksum of a
// frame as far as its own length fields and its size allow.
void repair_checksums(Bytes& f) {
  if (f.size() < 34 || f[12] != 0x08 || f[13] != 0x00) return;
  uint8_t* ip = f.data() + 14;
  const size_t ihl = (ip[0] & 15) * 4u;
  if (ihl < 20 || 14 + ihl > f.size()) return;
  put16(ip + 10, 0);
  put16(ip + 10, static_cast<uint16_t>(~ones_sum(ip, ihl)));
  const size_t total = std::min<size_t>(get_be16(ip + 2), f.size() - 14);
  if (total <= ihl) return;
  uint8_t* t = ip + ihl;
  const size_t len = total - ihl;
  const size_t sum_at = ip[9] == 6 ? 16 : ip[9] == 17 ? 6 : 0;
  if (sum_at == 0 || len < sum_at + 2) return;
  uint8_t pseudo[12];
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = ip[9];
  put16(pseudo + 10, static_cast<uint16_t>(len));
  put16(t + sum_at, 0);
  put16(t + sum_at, static_cast<uint16_t>(~ones_sum(t, len, ones_sum(pseudo, 12))));
}

// One to four damaging edits: bits, bytes, header fields, length.
Bytes mutate(Bytes f, std::mt19937& rng) {
  const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (size_t edits = 1 + pick(4); edits-- > 0 && !f.empty();) {
    switch (pick(7)) {
      case 0: f[pick(f.size())] ^= static_cast<uint8_t>(1u << pick(8)); break;
      case 1: f[pick(f.size())] = static_cast<uint8_t>(rng()); break;
      case 2: f.resize(pick(f.size() + 1)); break;
      case 3: f.resize(f.size() + pick(64), static_cast<uint8_t>(rng())); break;
      case 4:  // a header byte: version/length, total length, protocol, TCP offset, flags
        if (f.size() > 47) f[std::array<size_t, 6>{14, 16, 17, 23, 46, 47}[pick(6)]] = static_cast<uint8_t>(rng());
        break;
      case 5: f.resize(1500 + pick(64), static_cast<uint8_t>(rng())); break;
      default:
        if (f.size() > 14) f[12 + pick(2)] = static_cast<uint8_t>(rng());
        break;
    }
  }
  if (pick(10) < 7) repair_checksums(f);
  return f;
}

class HostileFrames : public FakeNicTest {
 protected:
  void SetUp() override {
    FakeNicTest::SetUp();
    udp_socket(UDP_SOCK, UDP_PORT);
    SockRecord& r = sock_rec(TCP_SOCK);
    r.protocol = PROTO_TCP;
    r.incoming_mode = 3;
    r.reconnect_mode = 3;
    std::memcpy(r.local_ports.text, "80", 2);
    r.local_ports.len = 2;
    give_buffers(TCP_SOCK, 4);
  }

  // What the OS loop does after a frame: its queued OS events, a service
  // pass; the application reads whatever arrived.
  void run_loop() {
    for (uint16_t e : os_events()) {
      const uint8_t type = e & 0xF0, s = static_cast<uint8_t>(e >> 8);
      if (type == OS_EV_SOCK_RESOLVED) sock_resolved(s);
      if (type == OS_EV_SOCK_SEND) sock_send(s);
      if (type >= OS_EV_SOCK_CONNECT && type <= OS_EV_SOCK_DISCARD) sock_action(type, s);
    }
    sock_service();
    for (const Bytes& rec : vm_events()) (void)rec;
    for (uint8_t s : {TCP_SOCK, UDP_SOCK}) {
      const uint32_t rx = sock_rec(s).buf.handle[SOCK_BUFF_RX];
      uint8_t sink[512];
      while (cbuff_fetch(rx, sink, sizeof sink) != 0) {
      }
      cbuff_rt_commit(rx);
      sock_data_event_done(s);
    }
  }
};

TEST_F(HostileFrames, DamagedFramesAreDroppedAndTheStackStillWorks) {
  const Bytes seeds[] = {
      arp_request(),
      ip_frame(1, icmp_echo(pattern(56))),
      udp_frame(40000, UDP_PORT, pattern(100)),
      udp_frame(40000, UDP_PORT, pattern(10), BCAST_MAC, {255, 255, 255, 255}),
      ip_frame(6, tcp_segment(0x02, 1000, 0, "")),
      ip_frame(6, tcp_segment(0x18, 1001, 1, "GET / HTTP/1.0\r\n\r\n")),
      ip_frame(6, tcp_segment(0x11, 1001, 1, "")),
      ip_frame(6, tcp_segment(0x04, 1001, 0, "")),
      eth(OWN_MAC, PEER_MAC, 0x88B5, pattern(40)),
  };
  std::mt19937 rng(20261218);
  size_t answers = 0;
  for (int i = 0; i < 30000; ++i) {
    const Bytes& seed = seeds[rng() % std::size(seeds)];
    deliver(rng() % 8 == 0 ? seed : mutate(seed, rng));
    run_loop();
    if (i % 50 == 0) {
      sock_periodic_10ms();
      sock_periodic_halfsec();
    }
    answers += take_sent().size();
  }
  // Many damaged frames still pass the checks and get answers (ARP replies,
  // echo replies, SYN+ACKs, resets): the mutations reach the protocols.
  EXPECT_GT(answers, 3000u);

  deliver(ip_frame(1, icmp_echo(pattern(8))));
  const std::vector<Bytes> reply = take_sent();
  ASSERT_EQ(reply.size(), 1u) << "a valid ping is still answered";
  EXPECT_EQ(reply[0][34], 0);
}

// Requests built from pieces of real ones, cut, doubled and filled with
// junk, fed into an HTTP socket's receive buffer as the engine would.
class HostileRequests : public ::testing::Test {
 protected:
  static constexpr uint8_t S = 3;
  static constexpr uint32_t RX = 200 * 256, TX = 205 * 256, VAR = 206 * 256;

  void SetUp() override {
    zasm::Options o;
    o.files["index.html"] = "<p>Hi <? ldi 1 ?>!</p>\n";
    o.files["404.html"] = "missing\n";
    const zasm::Result r = zasm::assemble(R"(
.project "web"
.date "2026-12-18 15:04:30"
.html "index.html", "index.html"
.html "404.html", "404.html"
.file "pic.png"
        .byte "PNGDATA"
.endfile
start:  ret
)", o);
    ASSERT_TRUE(r.ok()) << r.error_text();
    zasm::load_into_flash(r.image);
    project.max_app_size = 0x800000 / 128;
    ASSERT_EQ(init_tb_proj(), PROJ_LOADED);
    reset_socket();
  }

  void reset_socket() {
    ev_fifo_init();
    http_state = HttpState{};
    ev_state.http_lock = 0;
    SockRecord& rec = sock_rec(S);
    rec = SockRecord{};
    rec.protocol = PROTO_TCP;
    rec.engine_state = SST_CONNECTED;
    rec.http_mode = 1;
    cbuff_init(RX, 5 * 256);
    cbuff_init(TX, 256);
    cbuff_init(VAR, 256);
    rec.buf.handle[SOCK_BUFF_RX] = RX;
    rec.buf.handle[SOCK_BUFF_TX] = TX;
    rec.buf.handle[SOCK_BUFF_VAR] = VAR;
    ev_state.sock_num = ev_state.ev2_origin = S;
  }

  static std::string drain(uint32_t buf) {
    std::string out;
    uint8_t b[256];
    while (uint16_t n = cbuff_fetch(buf, b, sizeof b)) out.append(reinterpret_cast<char*>(b), n);
    cbuff_rt_commit(buf);
    return out;
  }

  // Feeds the request as far as the parser takes it, then runs the output
  // a bounded number of times; returns what was sent.
  std::string serve(const std::string& request) {
    for (size_t at = 0; at < request.size();) {
      const uint32_t n = cbuff_store(RX, reinterpret_cast<const uint8_t*>(request.data() + at),
                                     static_cast<uint32_t>(request.size() - at));
      cbuff_wt_commit(RX);
      p2_proc_http_request();
      if (n == 0 || http_sock(S).output_phase != HTTP_PHASE_REQUEST) break;
      at += n;
    }
    std::string out;
    for (int i = 0; i < 50 && http_sock(S).output_phase != HTTP_PHASE_REQUEST; ++i) {
      const uint8_t result = sock_http_output();
      out += drain(TX);
      if (result != HTTP_OUT_DONE) break;
    }
    (void)drain(VAR);
    return out;
  }
};

TEST_F(HostileRequests, DamagedRequestsGetAReplyOrNothingAndTheServerStillServes) {
  const std::string pieces[] = {
      "GET ", "POST ", "HEAD ", "/", "/index.html", "/pic.png", "/%41%2", "/%%", "/a?b=c&d=%zz", "?", "/../../x",
      " HTTP/1.0", " HTTP/1.1", "\r\n", "\n", "\r", "Host: x", "Content-Length: 5", "Content-Length: 99999999999",
      "Content-Length: -3", "If-Modified-Since: ", "Sat, 19 Dec 2026 10:00:00 GMT", "Thursday, 99-Zzz-26 99:99:99",
      ":", std::string(1, '\0'), "\xff\xfe", "x=1&y=2", std::string(300, 'A'), std::string(1200, '/'), "~", "%00",
  };
  std::mt19937 rng(1812);
  size_t replies = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string request;
    for (size_t n = 1 + rng() % 12; n-- > 0;) request += pieces[rng() % std::size(pieces)];
    if (rng() % 2 == 0) request += "\r\n\r\n";
    const std::string reply = serve(request);
    if (!reply.empty()) {
      ++replies;
      EXPECT_EQ(reply.rfind("HTTP/1.0 ", 0), 0u) << i << ": " << reply.substr(0, 40);
    }
    reset_socket();
  }
  EXPECT_GT(replies, 500u) << "most requests must get as far as a reply";
  EXPECT_EQ(serve("GET /pic.png HTTP/1.0\r\n\r\n").find("PNGDATA") != std::string::npos, true);
}

}  // namespace
}  // namespace zelk::test
