// The runtime with an application on kernel sockets, in the network rig:
// the peer reaches the board's own Linux (192.0.2.2) over the veth pair,
// and the application echoes what arrives through its lsock handlers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/net_rig.h"

namespace {

using zelk::test::NetRig;
using zelk::test::net_rig_unavailable;

// TCP echo on kernel socket 1, port 7000; UDP echo on kernel socket 2,
// port 7001 (reconmode 2: replies go to the sender's port).
constexpr const char* LSOCK_ECHO_APP = R"(
.project "lsock-echo"
.string ports, 8
.string data, 255
.var granted, 2
.event on_sys_init, on_init
.event on_lsock_data_arrival, on_data

start:  init_strings
        ret

on_init:
        sys p2_sc_lsock_num_s(u8 1)
        sys p2_sc_lsock_protocol_s(u8 1)
        strset ports, "7000"
        call echo_socket
        sys p2_sc_lsock_num_s(u8 2)
        sys p2_sc_lsock_protocol_s(u8 0)
        sys p2_sc_lsock_reconmode_s(u8 2)
        strset ports, "7001"
        call echo_socket
        sys p2_sc_sys_buffalloc
        ret

echo_socket:
        sys p2_sc_lsock_inconmode_s(u8 3)
        sys p2_sc_lsock_localportlist_s(ports)
        sys p2_sc_lsock_rxbuffrq(u16 4, &granted)
        sys p2_sc_lsock_txbuffrq(u16 4, &granted)
        ret

on_data:
        sys p2_sc_lsock_getdata(u16 255, data)
        sys p2_sc_lsock_setdata(data)
        sys p2_sc_lsock_send
        ret
)";

// The 5-second receive timeout makes recv return -1 when an echo is lost, so the peer's loops end
// instead of blocking for good.
int peer_socket(int type) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Port and address are stored in network byte order: 7000 is 0x1B58 and goes in as the bytes 1B
// 58.
sockaddr_in board(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, NetRig::DEVICE_HOST_IP, &a.sin_addr);
  return a;
}

class LsockProcessTest : public ::testing::Test {
 protected:
  // The rig is built only after the host is known to support it, so rig_ stays null in a skipped
  // test. Waiting for the log line keeps the peer from starting before the runtime does.
  void SetUp() override {
    if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
    rig_ = std::make_unique<NetRig>();
    ASSERT_TRUE(rig_->ok()) << rig_->error();
    ASSERT_TRUE(rig_->start_source(LSOCK_ECHO_APP)) << rig_->error();
    ASSERT_TRUE(rig_->zelk().wait_for_log("Linux Zelk")) << rig_->log();
  }
  std::unique_ptr<NetRig> rig_;
};

TEST_F(LsockProcessTest, TcpAndUdpEchoThroughTheApplicationsHandlers) {
  // The peer's findings come back as one string and are compared outside the lambda; a missing
  // result reads as "peer failed".
  const auto result = rig_->in_peer([] {
    std::string report;
    // The listening port opens at the first polls after the start: retry.
    int tcp = -1;
    // Up to 100 tries with 0.1 s pauses, about 10 seconds of waiting. Each try takes a new socket,
    // because one whose connect failed cannot portably be used again.
    for (int attempt = 0; attempt < 100 && tcp < 0; ++attempt) {
      tcp = peer_socket(SOCK_STREAM);
      const sockaddr_in a = board(7000);
      if (connect(tcp, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(tcp);
        tcp = -1;
        usleep(100000);
      }
    }
    if (tcp < 0) return std::string("no TCP connection");
    const std::string line = "over the kernel's TCP";
    // MSG_NOSIGNAL turns a connection closed by the board into an error instead of a fatal
    // SIGPIPE.
    send(tcp, line.data(), line.size(), MSG_NOSIGNAL);
    std::string echo;
    char buf[256];
    // TCP keeps no message borders, so the 21 bytes may arrive in pieces. A closed connection (0)
    // or a timeout (-1) ends the loop with what has come so far.
    while (echo.size() < line.size()) {
      const ssize_t n = recv(tcp, buf, sizeof buf, 0);
      if (n <= 0) break;
      echo.append(buf, static_cast<size_t>(n));
    }
    report += "tcp:" + echo + ";";
    close(tcp);

    const int udp = peer_socket(SOCK_DGRAM);
    const sockaddr_in u = board(7001);
    // A datagram can be lost or come before the port is open, so it is sent again after each
    // timeout, at most 20 times. The first answer ends the loop, which keeps the report to one
    // echo.
    for (int attempt = 0; attempt < 20; ++attempt) {
      sendto(udp, "datagram", 8, 0, reinterpret_cast<const sockaddr*>(&u), sizeof u);
      const ssize_t n = recv(udp, buf, sizeof buf, 0);
      if (n > 0) {
        report += "udp:" + std::string(buf, static_cast<size_t>(n));
        break;
      }
    }
    close(udp);
    return report;
  });
  EXPECT_EQ(result.value_or("peer failed"), "tcp:over the kernel's TCP;udp:datagram") << rig_->log();
}

}  // namespace
