// The lsock object's host side: the kernel socket descriptors of the 255
// kernel sockets.
#pragma once

#include <cstdint>

inline constexpr int LSOCK_COUNT = 255;
inline constexpr int LSOCK_PORT_SLOTS = 128;

// A listening TCP socket or a bound UDP socket, found by its port.
struct LsockPortSlot {
  int fd;  // -1 = free
  uint16_t port;
};

struct LsockHostSocket {
  LsockPortSlot port_slots[LSOCK_PORT_SLOTS];
  int accepted_fd;    // pending accepted connection, -1 = none
  int connection_fd;  // the TCP connection, -1 = none
};

struct LsockHostState {
  LsockHostSocket sockets[LSOCK_COUNT];
};
extern LsockHostState lsock_host;

// Sets every descriptor of the port slot table to -1 (start-up); returns 1.
int initialize_lsock();
