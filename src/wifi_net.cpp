// The own stack's frames on wlan0: one packet socket bound to the
// interface, for receiving and sending. Unlike eth0 the interface is not
// put into promiscuous mode (a station in managed mode gets only its own
// and broadcast frames), so the stack shares wlan0's hardware address.
// Frames longer than 1500 bytes are dropped whole.
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/log.h"
#include "src/packet_socket.h"
#include "src/wifi.h"

namespace {

constexpr uint32_t FRAME_MAX = 1500;
constexpr uint32_t ETH_HDR_LEN = 14;

struct WifiFrameSocket {
  int fd = -1;
  int index = 0;
  uint8_t frame[FRAME_MAX];
};
WifiFrameSocket frame_socket;

void close_socket() {
  if (frame_socket.fd >= 0) close(frame_socket.fd);
  frame_socket.fd = -1;
}

}  // namespace

uint8_t zelk_api_wifi_net_open() {
  if (frame_socket.fd >= 0) return 1;
  if (!wifi_host.allowed.load()) return 0;
  frame_socket.index = static_cast<int>(if_nametoindex(WIFI_IFACE));
  if (frame_socket.index == 0) {
    ZLOG_ERR("[wifi] no interface %s: %m", WIFI_IFACE);
    return 0;
  }
  frame_socket.fd = packet_socket_open(frame_socket.index);
  if (frame_socket.fd < 0) {
    ZLOG_ERR("[wifi] Failed to open the frame socket on %s: %m", WIFI_IFACE);
    return 0;
  }
  return 1;
}

int zelk_api_wifi_frame_fd() { return frame_socket.fd; }

uint32_t zelk_api_wifi_get_packet(const uint8_t** frame, uint32_t* len) {
  if (frame_socket.fd < 0) return 0;
  for (int tries = 0; tries < 8; ++tries) {
    const PacketFrame f = packet_socket_receive(frame_socket.fd, frame_socket.frame, sizeof frame_socket.frame);
    if (f.len < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The interface went away: a new boot opens the socket again.
      ZLOG_ERR("[wifi] frame socket on %s: %m", WIFI_IFACE);
      close_socket();
    }
    if (f.len <= 0) return 0;
    if (f.outgoing || f.ifindex != frame_socket.index) continue;
    if (f.truncated || f.len < static_cast<ssize_t>(ETH_HDR_LEN)) continue;
    *frame = frame_socket.frame;
    *len = static_cast<uint32_t>(f.len);
    return *len;
  }
  return 0;
}

int32_t zelk_api_wifi_send_packet(const uint8_t* frame, uint32_t len) {
  if (frame_socket.fd < 0 || len < ETH_HDR_LEN) return -1;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = frame_socket.index;
  to.sll_halen = 6;
  std::memcpy(to.sll_addr, frame, 6);
  const ssize_t sent = sendto(frame_socket.fd, frame, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (sent < 0) ZLOG_ERR("[wifi] Failed to send a frame on %s: %m", WIFI_IFACE);
  return static_cast<int32_t>(sent);
}
