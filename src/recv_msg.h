// Receiving one datagram or frame together with its sender's address and
// one item of the kernel's ancillary data (recvmsg), for the host layer's
// sockets: the packet sockets (packet_socket.h) and the lsock UDP sockets.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstring>

// From: the sender's address type (sockaddr_ll, sockaddr_in); Aux: the
// ancillary item asked for (tpacket_auxdata, in_pktinfo). The message
// points into itself: receive it where it is declared.
template <class From, class Aux>
struct RecvMsg {
  From from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(Aux))];
  iovec iov;
  msghdr msg{};

  RecvMsg(void* data, size_t size) : iov{data, size} {
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  RecvMsg(const RecvMsg&) = delete;
  RecvMsg& operator=(const RecvMsg&) = delete;

  // recvmsg's result: with MSG_TRUNC a datagram's whole length, also one
  // longer than the buffer.
  ssize_t receive(int fd, int flags) { return recvmsg(fd, &msg, flags); }
  bool truncated() const { return (msg.msg_flags & MSG_TRUNC) != 0; }

  // The ancillary item of `level` and `type` into *out; false when the
  // kernel sent none.
  bool aux(int level, int type, Aux* out) { return aux_of(msg, level, type, out); }
  // The same for a message that recvmmsg filled (a copy of msg).
  static bool aux_of(msghdr& m, int level, int type, Aux* out) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level != level || c->cmsg_type != type) continue;
      std::memcpy(out, CMSG_DATA(c), sizeof *out);
      return true;
    }
    return false;
  }
};
