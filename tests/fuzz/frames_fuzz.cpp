// A sequence of Ethernet frames into the stack, whose sockets listen: TCP in
// HTTP mode on port 80 (twice, pages of the web example), plain TCP on 23,
// UDP on 5000 and raw on ether type 0x88B5; the monitor answers on UDP
// 65535. Every frame the stack sends is checked (fuzz_nic.h).
//
// The input is records, an operation byte and a length-prefixed body:
//   0 the body is a whole frame
//   1 a UDP datagram: port (2 bytes), then its data
//   2 a TCP segment answering the stack's last one (flags byte, then data);
//     a SYN to port body[1] % 2 ? 80 : 23 when there is none
//   3 a TCP segment: port, flags, then data, with sequence numbers of its own
//   4 time passes: body[0] 10 ms ticks and half-seconds
//   5 the application: reads what every socket received, writes the body to
//     socket body[0] % 5 and runs the HTTP server's steps
#include <cstring>

#include "net/http.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "tests/fuzz/fuzz_monitor.h"
#include "tests/fuzz/fuzz_nic.h"
#include "tests/support/test_image.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace zelk::fuzz {
namespace {

constexpr uint8_t SOCKETS = 5;
constexpr uint8_t F_SYN = 2, F_ACK = 16, F_PSH = 8, F_FIN = 1;

uint32_t be32(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]); }

struct LastSegment {
  bool seen = false;
  uint16_t port = 0;
  uint32_t seq = 0, ack = 0;
};
LastSegment last;

void note_sent() {
  for (const Bytes& f : nic_sent()) {
    if (f.size() < 54 || f[12] != 0x08 || f[13] != 0 || f[23] != 6) continue;
    const uint8_t* t = f.data() + 14 + (f[14] & 15) * 4;
    const uint32_t len = static_cast<uint32_t>(f.data() + 14 + (f[16] << 8 | f[17]) - t) - (t[12] >> 4) * 4u;
    last = {true, static_cast<uint16_t>(t[0] << 8 | t[1]), be32(t + 4) + len + ((t[13] & (F_SYN | F_FIN)) ? 1 : 0),
            be32(t + 8)};
  }
}

void application(const Bytes& body) {
  uint8_t buf[512];
  for (uint8_t s = 0; s < SOCKETS; ++s) {
    const uint32_t rx = sock_rec(s).buf.handle[SOCK_BUFF_RX];
    if (sock_rec(s).http_mode) {
      // As the VM thread does: the parser runs while no reply is being sent.
      ev_state.sock_num = ev_state.ev2_origin = s;
      if (!sock_http_serving(s)) p2_proc_http_request();
      for (int i = 0; i < 4 && sock_http_serving(s); ++i) sock_http_output();
    } else {
      while (cbuff_fetch(rx, buf, sizeof buf) != 0) {}
      cbuff_rt_commit(rx);
    }
    ev_state.en_ev2_sock_data[s].store(EV_ENABLED);
  }
  const uint8_t s = body.empty() ? 2 : body[0] % SOCKETS;
  const uint32_t tx = sock_rec(s).buf.handle[SOCK_BUFF_TX];
  if (!sock_rec(s).http_mode && body.size() > 1) {
    cbuff_store(tx, body.data() + 1, static_cast<uint32_t>(body.size() - 1));
    cbuff_wt_commit(tx);
    ev_fifo_in(os_ev(OS_EV_SOCK_SEND, s));
  }
  uint8_t rec[EV2_RECORD_MAX];
  while (ev2_fifo_out(rec) == 0) {}
  nic_run_events();
  sock_service();
}

void time_passes(uint8_t n) {
  for (uint8_t i = 0; i < n; ++i) {
    os_api_proc1_handle_event(os_ev(OS_EV_TICK_10MS));
    if (i % 50 == 0) os_api_proc1_handle_event(os_ev(OS_EV_HALF_SEC));
    nic_run_events();
    sock_service();
  }
}

}  // namespace

void fuzz_init() {
  start_stand_in_vm();  // monitor requests may wait for the VM thread
  const Bytes web = read_bytes(ZELK_BINARY_DIR "/examples/web/web.img");
  fuzz_check(!web.empty(), "no web example image");
  zelk::test::write_app_image(web);
  project.max_app_size = 0x800000 / 128;
  fuzz_check(init_tb_proj() == PROJ_LOADED, "the web example does not load");
}

void fuzz_one(const uint8_t* data, size_t size) {
  nic_reset();
  last = LastSegment{};
  nic_listen(0, PROTO_TCP, "80", true);
  nic_listen(1, PROTO_TCP, "80", true);
  nic_listen(2, PROTO_TCP, "23");
  nic_listen(3, PROTO_UDP, "5000");
  nic_listen(4, PROTO_RAW, "34997");
  Input in(data, size);
  for (int n = 0; n < 64 && !in.empty(); ++n) {
    const uint8_t op = in.u8() % 6;
    const Bytes body = in.record();
    Input b(body.data(), body.size());
    switch (op) {
      case 0:
        nic_deliver(body);
        break;
      case 1: {
        const uint16_t port = b.u16();
        nic_deliver(test::udp_frame(40000, port, b.rest()));
        break;
      }
      case 2: {
        const uint8_t flags = b.u8();
        nic_deliver(last.seen ? tcp_segment(last.port, last.ack, last.seq, flags, b.rest())
                              : tcp_segment(flags % 2 ? 80 : 23, 1000, 0, F_SYN, {}));
        break;
      }
      case 3: {
        const uint16_t port = b.u16();
        const uint8_t flags = b.u8();
        nic_deliver(tcp_segment(port, 1000, last.seq, flags, b.rest()));
        break;
      }
      case 4:
        time_passes(b.u8());
        break;
      case 5:
        application(body);
        break;
    }
    note_sent();
  }
}

std::vector<Bytes> fuzz_seeds() {
  auto op = [](Bytes& in, uint8_t code, const Bytes& body) {
    in.push_back(code);
    add_record(in, body);
  };
  std::vector<Bytes> seeds;
  {  // a page fetched over HTTP
    Bytes in;
    op(in, 2, {1});
    op(in, 2, {F_ACK});
    op(in, 2, Bytes{F_ACK | F_PSH} + text_bytes("GET / HTTP/1.0\r\n\r\n"));
    op(in, 5, {0});
    op(in, 2, {F_ACK});
    op(in, 5, {0});
    op(in, 2, {F_ACK | F_FIN});
    op(in, 4, {120});
    seeds.push_back(in);
  }
  {  // an echo on port 23 and a close
    Bytes in;
    op(in, 2, {0});
    op(in, 2, {F_ACK});
    op(in, 2, Bytes{F_ACK | F_PSH} + text_bytes("hello"));
    op(in, 5, Bytes{2} + text_bytes("world"));
    op(in, 2, {F_ACK | F_FIN});
    seeds.push_back(in);
  }
  {  // UDP, ICMP, ARP, a raw frame, the monitor
    Bytes in;
    op(in, 1, Bytes{0x13, 0x88} + text_bytes("datagram"));
    op(in, 0, test::eth(OWN_MAC, PEER_MAC, 0x0800, test::ipv4(PEER_IP, OWN_IP, 1, test::icmp_echo(test::pattern(40)))));
    Bytes arp = {0, 1, 8, 0, 6, 4, 0, 1};
    arp.insert(arp.end(), PEER_MAC.begin(), PEER_MAC.end());
    arp.insert(arp.end(), PEER_IP.begin(), PEER_IP.end());
    arp.insert(arp.end(), 6, 0);
    arp.insert(arp.end(), OWN_IP.begin(), OWN_IP.end());
    op(in, 0, test::eth(test::BCAST_MAC, PEER_MAC, 0x0806, arp));
    op(in, 0, test::eth(OWN_MAC, PEER_MAC, 0x88B5, test::pattern(50)));
    op(in, 1, Bytes{0xFF, 0xFF} + text_bytes("_?"));
    op(in, 1, Bytes{0xFF, 0xFF} + text_bytes("_[2.0.0.0.0.10]X|7"));
    op(in, 3, Bytes{0, 99, F_SYN});
    op(in, 4, {200});
    seeds.push_back(in);
  }
  return seeds;
}

}  // namespace zelk::fuzz
