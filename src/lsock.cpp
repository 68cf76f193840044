#include "src/lsock.h"

LsockHostState lsock_host;

int initialize_lsock() {
  for (LsockHostSocket& s : lsock_host.sockets) {
    for (LsockPortSlot& slot : s.port_slots) slot.fd = -1;
    s.accepted_fd = -1;
    s.connection_fd = -1;
  }
  return 1;
}
