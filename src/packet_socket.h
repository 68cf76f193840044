// The host's packet sockets, as the network (eth0, lo), the Wi-Fi frame
// socket (wlan0) and the tests' lossy link read them: frames are taken
// whole or flagged as cut, and a frame whose checksum the sender left to
// the hardware (veth, lo) is completed on reception.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// A packet socket for every protocol, non-blocking, bound to interface
// `ifindex` and set up as packet_socket_mark_checksums does; -1 on failure
// (errno tells; ENODEV for index 0).
int packet_socket_open(int ifindex);
// Has the kernel flag the frames whose checksum is left to the hardware.
void packet_socket_mark_checksums(int fd);

struct PacketFrame {
  ssize_t len;     // the frame's whole length; <= 0: none (errno tells)
  bool truncated;  // longer than the buffer: only its start is there
  bool outgoing;   // sent by this host
  int ifindex;     // the interface it was seen on
};

// The next frame of `fd` into buf (waiting or not as the socket does).
PacketFrame packet_socket_receive(int fd, uint8_t* buf, size_t size);
// The frames waiting on `fd`, up to `max` (at most PACKET_BATCH_MAX), each
// into its own buffer of `size` bytes and taken as packet_socket_receive
// takes one, in one system call without waiting; their count.
inline constexpr unsigned PACKET_BATCH_MAX = 16;
unsigned packet_socket_receive_many(int fd, uint8_t* const* bufs, size_t size, PacketFrame* frames, unsigned max);
