// The kernel socket object against real kernel peers on loopback. The test
// program enters a network namespace of its own first (only "lo", up), so
// nothing here touches the machine's network.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/lsock.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace {

using zelk::test::SyscallCall;
using zelk::test::call_plain;
using zelk::test::get_text;
using zelk::test::get_value;
using zelk::test::set_text;
using zelk::test::set_u16;
using zelk::test::set_u8;
using namespace std::chrono_literals;

// "" once the process is in a private network namespace with lo up.
std::string private_network() {
  // The lambda runs on the first call only, because a static local is initialised once. The whole
  // test program thus shares one namespace, and a failure text is kept so that later tests skip
  // with the same reason.
  static const std::string error = [] {
    // unshare moves the calling thread; threads it starts later inherit the new namespace, while
    // threads already running stay in the old one. It also needs the privilege to create a
    // namespace, which is why a failure becomes a skip reason and not a test failure.
    if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    // This socket is only a handle for the interface ioctls; no data goes through it.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The flags are read, IFF_UP is added to what was read, and the result is written back, so the
    // other flags survive. The comma expression makes the middle step true so that the chain goes
    // on to the write.
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) close(s);
    return up ? std::string() : std::string("cannot bring lo up");
  }();
  return error;
}

// "" once the private namespace also has a link that carries broadcasts:
// a veth pair, one end 192.0.2.1/24 and the default route (lo has none).
// A broadcast sent there is also delivered to the sockets of this host.
std::string broadcast_link() {
  static const std::string error = [] {
    const int r = std::system(
        "ip link add zb0 type veth peer name zb1 && ip addr add 192.0.2.1/24 dev zb0 && "
        "ip link set zb0 up && ip link set zb1 up && ip route add default dev zb0");
    return r == 0 ? std::string() : std::string("cannot make a broadcast link (ip)");
  }();
  return error;
}

// Takes the port in host order and stores it in network order: 40001 is 0x9C41 and lies in memory
// as the bytes 9C 41.
sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A blocking kernel socket with a receive timeout, closed at the end.
struct Peer {
  // Owned by this object and closed by the destructor. Keep a Peer in place and don't copy it,
  // since both copies would close the same descriptor number.
  int fd;
  explicit Peer(int type) : fd(socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    // Five seconds, so that a peer waiting for data that does not come fails its check and does
    // not hang the run.
    const timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Lets a bind succeed while an earlier connection on the same port is still in TIME_WAIT. The
    // option has to be set before bind_to is called.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  ~Peer() { close(fd); }
  bool bind_to(uint16_t port, const char* ip = "127.0.0.1") {
    const sockaddr_in a = loopback(port, ip);
    return bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  // Returns as soon as the kernel has finished the handshake, which needs only a listening socket
  // and no accept. The device under test therefore learns of the connection in a later poll, and
  // tests have to poll after this call.
  bool connect_to(uint16_t port) {
    const sockaddr_in a = loopback(port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool send_to(uint16_t port, const std::string& data) {
    const sockaddr_in a = loopback(port);
    return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
  // would end the test program.
  bool send_all(const std::string& data) { return send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size()); }
  // Up to n bytes (one datagram); "" on timeout, end or error.
  std::string receive(size_t n = 2048, uint16_t* from_port = nullptr) {
    std::string buf(n, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The sender's address is filled in for datagrams. Since it starts zeroed, a timeout reports
    // port 0 through from_port.
    const ssize_t r = recvfrom(fd, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return r > 0 ? buf.substr(0, static_cast<size_t>(r)) : "";
  }
  // TCP may deliver the bytes in several parts, so this loops and asks only for what is still
  // missing. A timeout or the end of the stream gives a shorter string, which the caller's
  // comparison then shows.
  std::string receive_exactly(size_t n) {
    std::string all;
    while (all.size() < n) {
      const std::string part = receive(n - all.size());
      if (part.empty()) break;
      all += part;
    }
    return all;
  }
  // Also gives the port the kernel picked when the peer did not bind, which tests compare with the
  // remote port the device reports.
  uint16_t local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// One event as the tests compare it. drain leaves state at 0 for codes other than STATE, so
// Event{ARRIVAL, 0, 0} matches an arrival on socket 0, and std::count relies on the default
// equality.
struct Event {
  uint8_t code;
  uint8_t s;
  uint8_t state;
  bool operator==(const Event&) const = default;
};
constexpr uint8_t ARRIVAL = 25, STATE = 26, SENT = 27, OVERRUN = 28;

class LsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = private_network(); !why.empty()) GTEST_SKIP() << why;
    zelk::test::fresh_runtime();
    os_state.sys_timercount.store(100);
  }
  // Nothing stays open, and no record is left for a later test's OS loop
  // to open its ports again.
  void TearDown() override { zelk::test::fresh_runtime(); }

  // --- system calls on the selected socket

  // Selects socket s with the protocol, ports and buffers of a test.
  static void setup_socket(uint8_t s, uint8_t protocol, uint16_t rx_pages = 4, uint16_t tx_pages = 4) {
    set_u8("p2_sc_lsock_num_s", s);
    set_u8("p2_sc_lsock_protocol_s", protocol);
    for (const char* rq : {"p2_sc_lsock_rxbuffrq", "p2_sc_lsock_txbuffrq"}) {
      SyscallCall c;
      c.u16(0, rq[14] == 'r' ? rx_pages : tx_pages);
      c.var(2, 2);
      c.call(rq);
    }
    os_api_lsock_allocate_buffer_pages();
  }
  static void send_text(const std::string& text) {
    set_text("p2_sc_lsock_setdata", text);
    call_plain("p2_sc_lsock_send");
  }
  static std::string get_data() {
    SyscallCall c;
    c.u16(0, 255);
    const uint32_t s = c.str(2, "", 255);
    c.call("p2_sc_lsock_getdata");
    return SyscallCall::text(s);
  }

  // --- the OS loop and the VM thread's side of the events
  void drain() {
    // Record layout as used here: byte 0 holds the packed event code, byte 1 the socket number
    // and, for a state event, byte 2 the new state. ev2_fifo_out returns 0 for each record it
    // delivers, so the loop ends with the queue empty.
    uint8_t r[EV2_RECORD_MAX];
    while (ev2_fifo_out(r) == 0) {
      const uint8_t code = ev2_event_code(r[0]);
      const Event e{code, r[1], static_cast<uint8_t>(code == STATE ? r[2] : 0)};
      // State events go through their handler before they are recorded, as the VM thread would do
      // it, so a condition that sees the event runs after the handler.
      if (e.code == STATE) os_api_lsock_on_state_event(e.s, e.state);
      events.push_back(e);
    }
  }
  // The condition is tested after a poll and a drain, so it sees the events of that same round. On
  // reaching the limit the result is false, which lets the surrounding assertion fail and keeps
  // the test from hanging.
  bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      os_api_lsock_check();
      drain();
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // A fixed number of rounds, used to open ports and to show that something does not happen; the
  // sleeps give loopback traffic time to arrive.
  void polls(int n) {
    for (int i = 0; i < n; ++i) {
      os_api_lsock_check();
      drain();
      std::this_thread::sleep_for(1ms);
    }
  }
  // Keeps the order in which the events were raised, so comparing the whole list also catches a
  // missing, additional or swapped state.
  std::vector<uint8_t> states(uint8_t s) const {
    std::vector<uint8_t> out;
    for (const Event& e : events)
      if (e.code == STATE && e.s == s) out.push_back(e.state);
    return out;
  }
  bool has_event(uint8_t code, uint8_t s) const {
    for (const Event& e : events)
      if (e.code == code && e.s == s) return true;
    return false;
  }
  bool state_reached(uint8_t s, uint8_t state) const {
    for (const Event& e : events)
      if (e.code == STATE && e.s == s && e.state == state) return true;
    return false;
  }
  // One data-arrival handler on socket s: what it reads.
  std::string handle_arrival(uint8_t s) {
    os_api_lsock_on_arrival_event(s);
    const std::string data = get_data();
    os_api_lsock_on_arrival_event_finish();
    return data;
  }
  // A slot without a socket has a negative descriptor; the comparison adds 1 for each open one.
  static int open_slots(uint8_t s) {
    int n = 0;
    for (const LsockPortSlot& slot : lsock_host.sockets[s].port_slots) n += slot.fd >= 0;
    return n;
  }
  static IoBuffer* io(uint8_t s) { return lsock_state.socks[s].io; }
  // Read under the global lock, like other access to shared socket state. Zero means that nothing
  // committed is still waiting to be sent.
  static uint32_t committed_tx(uint8_t s) {
    GlobalLock lock;
    return io(s)->tx_committed;
  }

  // Grows during the whole test. Tests clear it between phases so that state_reached and states
  // refer to the new phase only.
  std::vector<Event> events;
};

TEST_F(LsockTest, TcpIncomingConnectionCarriesDataBothWaysAndEndsWithPeerClose) {
  setup_socket(0, LSOCK_TCP);
  set_text("p2_sc_lsock_localportlist_s", "40001");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  polls(1);  // opens the listening port

  Peer peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect_to(40001));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  EXPECT_EQ(states(0), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(get_value("p2_sc_lsock_state_g", 1, 0), 3u);
  EXPECT_EQ(get_value("p2_sc_lsock_localport_g", 2, 0), 40001u);
  EXPECT_EQ(get_value("p2_sc_lsock_remoteport_g", 2, 0), peer.local_port());
  EXPECT_EQ(get_text("p2_sc_lsock_remoteip_g"), "127.0.0.1");

  // 600 bytes arrive in 256-byte reads; the arrival event comes once until handled.
  const std::string request(600, 'q');
  ASSERT_TRUE(peer.send_all(request));
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 600; }));
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{ARRIVAL, 0, 0}), 1);
  std::string got = handle_arrival(0);
  while (got.size() < request.size()) got += get_data();
  EXPECT_EQ(got, request);

  send_text("reply from the device");
  ASSERT_TRUE(poll_until([&] { return committed_tx(0) == 0; }));
  EXPECT_EQ(peer.receive_exactly(21), "reply from the device");

  events.clear();
  shutdown(peer.fd, SHUT_WR);
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 0); }));
  EXPECT_EQ(states(0), (std::vector<uint8_t>{4, 0}));

  // Listening again from the next poll.
  Peer second(SOCK_STREAM);
  ASSERT_TRUE(second.connect_to(40001));
  EXPECT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_state_g", 1, 0) == 3; }));
}

TEST_F(LsockTest, TcpOutgoingConnectionAndCloseResetsThePeer) {
  Peer listener(SOCK_STREAM);
  ASSERT_TRUE(listener.bind_to(40002));
  ASSERT_EQ(listen(listener.fd, 4), 0);

  setup_socket(3, LSOCK_TCP);
  set_text("p2_sc_lsock_targetip_s", "127.0.0.1");
  set_u16("p2_sc_lsock_targetport_s", 40002);
  set_u16("p2_sc_lsock_outport_s", 40102);
  call_plain("p2_sc_lsock_connect");
  drain();
  EXPECT_EQ(states(3), (std::vector<uint8_t>{2}));
  EXPECT_EQ(get_value("p2_sc_lsock_state_g", 1, 0), 2u);

  ASSERT_TRUE(poll_until([&] { return state_reached(3, 3); }));
  EXPECT_EQ(get_value("p2_sc_lsock_localport_g", 2, 0), 40102u);
  const int accepted = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const timeval tv{5, 0};
  setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  send_text("GET");
  ASSERT_TRUE(poll_until([&] { return committed_tx(3) == 0; }));
  char buf[16] = {};
  EXPECT_EQ(recv(accepted, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "GET");
  ASSERT_EQ(send(accepted, "OK", 2, MSG_NOSIGNAL), 2);
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 2; }));
  EXPECT_EQ(handle_arrival(3), "OK");

  events.clear();
  call_plain("p2_sc_lsock_close");
  drain();
  EXPECT_EQ(states(3), (std::vector<uint8_t>{5}));
  ASSERT_TRUE(poll_until([&] { return state_reached(3, 0); }));
  // Closing aborts the connection: the peer reads a reset, not data.
  const ssize_t r = recv(accepted, buf, sizeof buf, 0);
  EXPECT_LE(r, 0);
  // A write to the reset connection must not raise SIGPIPE in the peer
  // either; and our side was already gone.
  close(accepted);
}

// Sending to a connection the peer has reset fails without SIGPIPE (which
// would end this process) and the next poll finds the connection closed.
TEST_F(LsockTest, SendingToAResetConnectionEndsItQuietly) {
  setup_socket(0, LSOCK_TCP);
  set_text("p2_sc_lsock_localportlist_s", "40009");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  polls(1);
  {
    Peer peer(SOCK_STREAM);
    ASSERT_TRUE(peer.connect_to(40009));
    ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
    const linger reset{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  events.clear();
  for (int i = 0; i < 3; ++i) {
    GlobalLock lock;
    zelk_api_lsock_tcp_send_data(0, reinterpret_cast<const uint8_t*>("late"), 4);
  }
  send_text("after the reset");
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 0); }));
  EXPECT_EQ(states(0), (std::vector<uint8_t>{4, 0}));
}

TEST_F(LsockTest, TcpConnectionRefusedReturnsToIdle) {
  setup_socket(1, LSOCK_TCP);
  set_text("p2_sc_lsock_targetip_s", "127.0.0.1");
  set_u16("p2_sc_lsock_targetport_s", 40999);  // nobody listens
  call_plain("p2_sc_lsock_connect");
  ASSERT_TRUE(poll_until([&] { return state_reached(1, 0); }));
  EXPECT_EQ(states(1), (std::vector<uint8_t>{2, 0}));
  EXPECT_EQ(lsock_host.sockets[1].connection_fd, -1);
}

TEST_F(LsockTest, TcpIncomingFilterAndReconnectRules) {
  setup_socket(0, LSOCK_TCP);
  set_text("p2_sc_lsock_localportlist_s", "40004");
  set_u8("p2_sc_lsock_inconmode_s", 1);  // only 127.0.0.1:40204
  set_text("p2_sc_lsock_targetip_s", "127.0.0.1");
  set_u16("p2_sc_lsock_targetport_s", 40204);
  polls(1);

  Peer stranger(SOCK_STREAM);
  ASSERT_TRUE(stranger.bind_to(40205));
  ASSERT_TRUE(stranger.connect_to(40004));
  polls(20);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(stranger.receive(), "");  // closed at once

  Peer expected(SOCK_STREAM);
  ASSERT_TRUE(expected.bind_to(40204));
  ASSERT_TRUE(expected.connect_to(40004));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));

  // reconmode 0: the listening port is closed while connected.
  Peer third(SOCK_STREAM);
  EXPECT_FALSE(third.connect_to(40004));
}

TEST_F(LsockTest, TcpReconmodeTakesAReplacementFromTheSameAddress) {
  setup_socket(0, LSOCK_TCP);
  set_text("p2_sc_lsock_localportlist_s", "40005");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  set_u8("p2_sc_lsock_reconmode_s", 2);
  polls(1);
  Peer first(SOCK_STREAM);
  ASSERT_TRUE(first.connect_to(40005));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  events.clear();
  Peer second(SOCK_STREAM);
  ASSERT_TRUE(second.connect_to(40005));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  EXPECT_EQ(states(0), (std::vector<uint8_t>{1, 3}));
  EXPECT_EQ(get_value("p2_sc_lsock_remoteport_g", 2, 0), second.local_port());
  EXPECT_EQ(first.receive(), "");  // the replaced connection was closed
}

TEST_F(LsockTest, ConnectionTimeoutEndsAnIdleConnection) {
  setup_socket(0, LSOCK_TCP);
  set_text("p2_sc_lsock_localportlist_s", "40006");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  set_u16("p2_sc_lsock_connectiontout_s", 4);
  polls(1);
  Peer peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect_to(40006));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  events.clear();
  os_state.sys_timercount.fetch_add(3);
  polls(3);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(get_value("p2_sc_lsock_toutcounter_g", 2, 0), 3u);
  os_state.sys_timercount.fetch_add(1);
  polls(3);
  EXPECT_EQ(states(0), (std::vector<uint8_t>{0}));
}

TEST_F(LsockTest, FullReceiveBufferRaisesOneOverrunUntilSpaceAppears) {
  setup_socket(0, LSOCK_TCP, 1, 1);
  set_text("p2_sc_lsock_localportlist_s", "40007");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  set_u8("p2_sc_lsock_gendataarrivalevent_s", 0);
  polls(1);
  Peer peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect_to(40007));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  ASSERT_TRUE(peer.send_all(std::string(700, 'x')));
  ASSERT_TRUE(poll_until([&] { return has_event(OVERRUN, 0); }));
  polls(5);
  EXPECT_EQ(std::count(events.begin(), events.end(), Event{OVERRUN, 0, 0}), 1);
  EXPECT_FALSE(has_event(ARRIVAL, 0));
  EXPECT_EQ(get_data().size(), 255u);
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 256; }));
  // The kernel kept the rest: nothing was lost.
  std::string rest = get_data();
  rest += get_data();
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 700 - 255 - rest.size(); }));
}

TEST_F(LsockTest, NotifySentRaisesTheDataSentEvent) {
  setup_socket(0, LSOCK_TCP, 1, 1);
  set_text("p2_sc_lsock_localportlist_s", "40008");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  polls(1);
  Peer peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect_to(40008));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  set_u16("p2_sc_lsock_notifysent", 200);
  send_text(std::string(100, 'a'));
  ASSERT_TRUE(poll_until([&] { return has_event(SENT, 0); }));
  EXPECT_EQ(peer.receive_exactly(100), std::string(100, 'a'));
}

TEST_F(LsockTest, UdpListeningPortTakesTheFirstSenderAndRepliesToIt) {
  setup_socket(2, LSOCK_UDP);
  set_text("p2_sc_lsock_localportlist_s", "40010, 40011, 40011");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  set_u8("p2_sc_lsock_reconmode_s", 2);  // replies go to the sender's port
  polls(1);
  EXPECT_EQ(open_slots(2), 2);  // a port listed twice is opened once
  Peer peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.bind_to(40210));
  // A 300-byte datagram on a listening port is stored whole.
  ASSERT_TRUE(peer.send_to(40011, std::string(300, 'L')));
  ASSERT_TRUE(poll_until([&] { return state_reached(2, 3); }));
  EXPECT_EQ(states(2), (std::vector<uint8_t>{3}));
  EXPECT_EQ(get_value("p2_sc_lsock_localport_g", 2, 0), 40011u);
  // Connected: a later one keeps only its first 256 bytes.
  ASSERT_TRUE(peer.send_to(40011, std::string(300, 'C')));
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 556; }));

  ASSERT_TRUE(has_event(ARRIVAL, 2));
  os_api_lsock_on_arrival_event(2);
  EXPECT_EQ(get_value("p2_sc_lsock_rxpacketlen_g", 4, 0), 300u);
  EXPECT_EQ(get_text("p2_sc_lsock_remoteip_g"), "127.0.0.1");
  EXPECT_EQ(get_value("p2_sc_lsock_remoteport_g", 2, 0), 40210u);
  EXPECT_EQ(get_data(), std::string(255, 'L'));
  os_api_lsock_on_arrival_event_finish();  // drops the unread byte
  os_api_lsock_on_arrival_event(2);
  EXPECT_EQ(get_value("p2_sc_lsock_rxpacketlen_g", 4, 0), 256u);
  os_api_lsock_on_arrival_event_finish();

  send_text("pong");
  ASSERT_TRUE(poll_until([&] { return committed_tx(2) == 0; }));
  EXPECT_EQ(peer.receive(), "pong");
  // The other listening port was closed when the socket connected.
  Peer probe(SOCK_DGRAM);
  ASSERT_TRUE(probe.send_to(40010, "late"));
  polls(5);
  EXPECT_EQ(get_value("p2_sc_lsock_rxlen_g", 4, 0), 0u);
  EXPECT_EQ(open_slots(2), 1);  // only the connection's socket
}

TEST_F(LsockTest, UdpConnectSendsFromOutportAndFiltersBySenderByReconmode) {
  Peer target(SOCK_DGRAM);
  ASSERT_TRUE(target.bind_to(40220));
  setup_socket(4, LSOCK_UDP);
  set_text("p2_sc_lsock_targetip_s", "127.0.0.1");
  set_u16("p2_sc_lsock_targetport_s", 40220);
  set_u16("p2_sc_lsock_outport_s", 40020);
  call_plain("p2_sc_lsock_connect");
  drain();
  EXPECT_TRUE(states(4).empty());  // UDP: no event for the connect itself
  ASSERT_TRUE(poll_until([&] { return state_reached(4, 3); }));
  send_text("hello");
  ASSERT_TRUE(poll_until([&] { return committed_tx(4) == 0; }));
  uint16_t from = 0;
  EXPECT_EQ(target.receive(2048, &from), "hello");
  EXPECT_EQ(from, 40020);

  // reconmode 0: a datagram from another address is dropped.
  Peer other(SOCK_DGRAM);
  ASSERT_TRUE(other.bind_to(40221, "127.0.0.2"));
  ASSERT_TRUE(other.send_to(40020, "intruder"));
  polls(10);
  EXPECT_EQ(get_value("p2_sc_lsock_rxlen_g", 4, 0), 0u);

  // reconmode 1: taken, and the next datagram goes to its address at the target port.
  set_u8("p2_sc_lsock_reconmode_s", 1);
  ASSERT_TRUE(other.send_to(40020, "newcomer"));
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 8; }));
  EXPECT_EQ(handle_arrival(4), "newcomer");
  Peer other_target(SOCK_DGRAM);
  ASSERT_TRUE(other_target.bind_to(40220, "127.0.0.2"));
  send_text("to the newcomer");
  ASSERT_TRUE(poll_until([&] { return committed_tx(4) == 0; }));
  EXPECT_EQ(other_target.receive(), "to the newcomer");

  events.clear();
  call_plain("p2_sc_lsock_close");
  ASSERT_TRUE(poll_until([&] { return state_reached(4, 0); }));
  EXPECT_EQ(states(4), (std::vector<uint8_t>{0}));
}

// acceptbcast decides whether broadcasts are taken, on a listening port and
// on a connected socket; bcast tells the application which kind arrived;
// targetbcast sends to 255.255.255.255.
TEST_F(LsockTest, BroadcastsAreTakenOnlyWhenAcceptedAndSentWithTargetbcast) {
  if (const std::string why = broadcast_link(); !why.empty()) GTEST_SKIP() << why;
  setup_socket(6, LSOCK_UDP);
  set_text("p2_sc_lsock_localportlist_s", "40040");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  set_u8("p2_sc_lsock_reconmode_s", 3);
  polls(1);
  Peer peer(SOCK_DGRAM);
  const int on = 1;
  setsockopt(peer.fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  ASSERT_TRUE(peer.bind_to(40240, "0.0.0.0"));
  auto broadcast = [&](const char* to, const std::string& data) {
    const sockaddr_in a = loopback(40040, to);
    return sendto(peer.fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
  };
  // Not accepted: a listening port lets it pass.
  ASSERT_TRUE(broadcast("192.0.2.255", "ignored"));
  polls(10);
  EXPECT_EQ(get_value("p2_sc_lsock_rxlen_g", 4, 0), 0u);
  EXPECT_TRUE(states(6).empty());

  set_u8("p2_sc_lsock_acceptbcast_s", 1);
  ASSERT_TRUE(broadcast("255.255.255.255", "all"));
  ASSERT_TRUE(poll_until([&] { return state_reached(6, 3); }));
  os_api_lsock_on_arrival_event(6);
  EXPECT_EQ(get_value("p2_sc_lsock_bcast_g", 1, 0), 1u);
  EXPECT_EQ(get_data(), "all");
  os_api_lsock_on_arrival_event_finish();
  EXPECT_EQ(get_value("p2_sc_lsock_bcast_g", 1, 0), 1u) << "the last datagram's flag outside the handler";

  // Connected: a unicast datagram is no broadcast; with acceptbcast 0 a
  // broadcast is dropped again.
  ASSERT_TRUE(peer.send_to(40040, "one"));
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 3; }));
  os_api_lsock_on_arrival_event(6);
  EXPECT_EQ(get_value("p2_sc_lsock_bcast_g", 1, 0), 0u);
  EXPECT_EQ(get_data(), "one");
  os_api_lsock_on_arrival_event_finish();
  set_u8("p2_sc_lsock_acceptbcast_s", 0);
  ASSERT_TRUE(broadcast("192.0.2.255", "dropped"));
  polls(10);
  EXPECT_EQ(get_value("p2_sc_lsock_rxlen_g", 4, 0), 0u);

  // targetbcast: the reply goes to 255.255.255.255 (the peer's port).
  set_u8("p2_sc_ltargetbcast_s", 1);
  Peer listener(SOCK_DGRAM);
  ASSERT_TRUE(listener.bind_to(40241, "0.0.0.0"));
  set_u16("p2_sc_lsock_targetport_s", 40241);
  set_u8("p2_sc_lsock_reconmode_s", 0);  // to the target port, not the sender's
  send_text("to everyone");
  ASSERT_TRUE(poll_until([&] { return committed_tx(6) == 0; }));
  EXPECT_EQ(listener.receive(), "to everyone");
}

// inconenabledmaster switches the listening of every socket: off, the ports
// are closed at the next poll and nothing comes in; on again, they open.
TEST_F(LsockTest, InconenabledmasterClosesAndReopensTheListeningPorts) {
  setup_socket(7, LSOCK_TCP);
  set_text("p2_sc_lsock_localportlist_s", "40050");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  setup_socket(8, LSOCK_UDP);
  set_text("p2_sc_lsock_localportlist_s", "40051");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  polls(1);
  ASSERT_EQ(open_slots(7), 1);
  ASSERT_EQ(open_slots(8), 1);

  set_u8("p2_sc_lsock_inconenabledmaster_s", 0);
  polls(1);
  EXPECT_EQ(open_slots(7), 0);
  EXPECT_EQ(open_slots(8), 0);
  Peer refused(SOCK_STREAM);
  EXPECT_FALSE(refused.connect_to(40050));
  Peer sender(SOCK_DGRAM);
  ASSERT_TRUE(sender.send_to(40051, "nobody"));
  polls(5);
  EXPECT_TRUE(events.empty());

  set_u8("p2_sc_lsock_inconenabledmaster_s", 1);
  polls(1);
  EXPECT_EQ(open_slots(7), 1);
  EXPECT_EQ(open_slots(8), 1);
  Peer peer(SOCK_STREAM);
  ASSERT_TRUE(peer.connect_to(40050));
  ASSERT_TRUE(poll_until([&] { return state_reached(7, 3); }));
  ASSERT_TRUE(sender.send_to(40051, "welcome"));
  ASSERT_TRUE(poll_until([&] { return state_reached(8, 3); }));
}

TEST_F(LsockTest, UnassignedProtocolIsUdpInStreamMode) {
  set_u8("p2_sc_lsock_num_s", 0);
  for (const char* rq : {"p2_sc_lsock_rxbuffrq", "p2_sc_lsock_txbuffrq"}) {
    SyscallCall c;
    c.u16(0, 2);
    c.var(2, 2);
    c.call(rq);
  }
  os_api_lsock_allocate_buffer_pages();
  set_text("p2_sc_lsock_localportlist_s", "40030");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  polls(1);
  Peer peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.bind_to(40230));
  ASSERT_TRUE(peer.send_to(40030, "one"));
  ASSERT_TRUE(poll_until([&] { return state_reached(0, 3); }));
  ASSERT_TRUE(peer.send_to(40030, "two"));
  ASSERT_TRUE(poll_until([&] { return get_value("p2_sc_lsock_rxlen_g", 4, 0) == 6; }));
  os_api_lsock_on_arrival_event(0);
  EXPECT_EQ(get_value("p2_sc_lsock_rxpacketlen_g", 4, 0), 0u);
  EXPECT_EQ(get_data(), "onetwo");
  os_api_lsock_on_arrival_event_finish();
}

TEST_F(LsockTest, MonitorDatagramsOnPort65535AreLeftAlone) {
  setup_socket(0, LSOCK_UDP);
  set_text("p2_sc_lsock_localportlist_s", "65535");
  set_u8("p2_sc_lsock_inconmode_s", 3);
  polls(1);
  Peer peer(SOCK_DGRAM);
  ASSERT_TRUE(peer.send_to(65535, "_monitor"));
  polls(10);
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(peer.send_to(65535, "data"));
  EXPECT_TRUE(poll_until([&] { return state_reached(0, 3); }));
}

// In the private namespace no name server is reachable: the lookup fails at
// once and falls back.
TEST_F(LsockTest, HostNamesResolveOrFallBackToLoopback) {
  const auto lookup = [](const char* name) {
    SyscallCall c;
    c.str(0, name);
    const uint32_t s = c.str(4, "", 255);
    c.call("p2_sc_lsock_get_ip_by_host");
    return SyscallCall::text(s);
  };
  EXPECT_EQ(lookup("192.0.2.44"), "192.0.2.44");
  EXPECT_EQ(lookup("localhost"), "127.0.0.1");
  EXPECT_EQ(lookup("no-such-host.invalid"), "127.0.0.1");
  EXPECT_EQ(lookup(""), "127.0.0.1");
}

}  // namespace
