// The host's packet sockets: opening, and frames read whole with their checksums completed.
#include "src/packet_socket.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>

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

namespace {

using FrameMsg = RecvMsg<sockaddr_ll, tpacket_auxdata>;

// A received frame's description from its message; a frame whose checksum
// the sender left to the hardware has it completed.
PacketFrame frame_of(msghdr& msg, const sockaddr_ll& from, ssize_t got, uint8_t* buf, size_t size) {
  PacketFrame f{got, false, false, 0};
  if (got <= 0) return f;
  f.truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(got) > size;
  f.outgoing = from.sll_pkttype == PACKET_OUTGOING;
  f.ifindex = from.sll_ifindex;
  if (f.truncated || f.outgoing) return f;
  tpacket_auxdata aux;
  if (FrameMsg::aux_of(msg, SOL_PACKET, PACKET_AUXDATA, &aux) && (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0)
    zelk_api_network_complete_checksum(buf, static_cast<uint32_t>(got));
  return f;
}

}  // namespace

PacketFrame packet_socket_receive(int fd, uint8_t* buf, size_t size) {
  FrameMsg m(buf, size);
  const ssize_t got = m.receive(fd, MSG_TRUNC);
  return frame_of(m.msg, m.from, got, buf, size);
}

unsigned packet_socket_receive_many(int fd, uint8_t* const* bufs, size_t size, PacketFrame* frames, unsigned max) {
  if (max > PACKET_BATCH_MAX) max = PACKET_BATCH_MAX;
  // Each message lives in its own RecvMsg (its pointers point into it).
  alignas(FrameMsg) unsigned char storage[PACKET_BATCH_MAX][sizeof(FrameMsg)];
  FrameMsg* m[PACKET_BATCH_MAX];
  mmsghdr v[PACKET_BATCH_MAX];
  for (unsigned k = 0; k < max; ++k) {
    m[k] = new (storage[k]) FrameMsg(bufs[k], size);
    v[k] = {m[k]->msg, 0};
  }
  const int got = recvmmsg(fd, v, max, MSG_TRUNC | MSG_DONTWAIT, nullptr);
  const unsigned n = got > 0 ? static_cast<unsigned>(got) : 0;
  for (unsigned k = 0; k < n; ++k) frames[k] = frame_of(v[k].msg_hdr, m[k]->from, v[k].msg_len, bufs[k], size);
  for (unsigned k = 0; k < max; ++k) m[k]->~FrameMsg();
  return n;
}
