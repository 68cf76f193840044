// The host's packet sockets: opening, and frames read whole with their checksums completed.
#include "src/packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "src/network.h"
#include "src/recv_msg.h"

int packet_socket_open(int ifindex) {
  if (ifindex == 0) {
    errno = ENODEV;  // index 0 would bind to every interface
    return -1;
  }
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  addr.sll_ifindex = ifindex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  packet_socket_mark_checksums(fd);
  return fd;
}

void packet_socket_mark_checksums(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
}

PacketFrame packet_socket_receive(int fd, uint8_t* buf, size_t size) {
  RecvMsg<sockaddr_ll, tpacket_auxdata> m(buf, size);
  const ssize_t got = m.receive(fd, MSG_TRUNC);
  PacketFrame f{got, false, false, 0};
  if (got <= 0) return f;
  f.truncated = m.truncated() || static_cast<size_t>(got) > size;
  f.outgoing = m.from.sll_pkttype == PACKET_OUTGOING;
  f.ifindex = m.from.sll_ifindex;
  if (f.truncated || f.outgoing) return f;
  tpacket_auxdata aux;
  if (m.aux(SOL_PACKET, PACKET_AUXDATA, &aux) && (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0)
    zelk_api_network_complete_checksum(buf, static_cast<uint32_t>(got));
  return f;
}
