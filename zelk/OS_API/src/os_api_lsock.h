// The lsock object's portable side: the 255 kernel socket records, the poll
// that moves them through their states and carries data between the kernel
// sockets (src/lsock.h) and the I/O buffers, and the event handlers of the
// VM thread.
//
// States: 0 idle, 1 accepted (passes at once to 3), 2 connecting,
// 3 connected, 4 closed by the peer (passes at once to 0), 5 closing. The
// application sees `reported_state`, the state of the last state event it
// handled.
//
// Locking: the poll runs on the OS loop under the global lock for its whole
// pass; the system calls and the handlers take the lock around every access
// to a record, so the records need no atomics.
#pragma once

#include <cstdint>

#include "src/lsock.h"

struct IoBuffer;

inline constexpr uint8_t LSOCK_MAX_PORTS = 128;
inline constexpr uint8_t LSOCK_UDP = 0;
inline constexpr uint8_t LSOCK_TCP = 1;

enum LsockStateCode : uint8_t {
  LSOCK_IDLE = 0,
  LSOCK_ACCEPTED = 1,
  LSOCK_CONNECTING = 2,
  LSOCK_CONNECTED = 3,
  LSOCK_PEER_CLOSED = 4,
  LSOCK_CLOSING = 5,
};

struct LsockRecord {
  uint8_t state;
  uint8_t previous_state;
  uint8_t reported_state;
  uint8_t protocol;  // LSOCK_UDP (default) or LSOCK_TCP
  uint16_t local_port_list[LSOCK_MAX_PORTS];
  uint8_t local_port_count;
  // Ports with a listening TCP socket or a bound UDP socket, in opening order.
  uint16_t open_port_list[LSOCK_MAX_PORTS];
  uint8_t open_port_count;
  uint8_t refresh;  // the next poll reopens the listening ports
  uint16_t local_port;
  uint8_t remote_ip[4];
  uint16_t remote_port;
  uint8_t target_ip[4];
  uint16_t target_port;
  uint8_t inconmode;
  uint16_t outport;
  uint8_t reconmode;
  uint8_t arrival_pending;  // a data-arrival event is queued or being handled
  uint8_t overrun_pending;  // cleared when a receive step finds free space
  uint8_t gendataarrivalevent;
  uint16_t connectiontout;  // half-seconds; 0 = none
  uint32_t last_exchange;   // sys_timercount at the last data; 0 = never
  uint8_t targetbcast;
  uint8_t acceptbcast;
  uint8_t last_bcast;
  uint8_t active;  // served by the poll; set when first selected
  IoBuffer* io;
};

struct LsockState {
  LsockRecord socks[LSOCK_COUNT];
  uint8_t selected;        // lsock.num
  int16_t arrival_socket;  // whose data-arrival handler runs; -1 none
  uint8_t inconenabledmaster;
};
extern LsockState lsock_state;

// UDP packet parameters of a received datagram.
inline constexpr unsigned LSOCK_PARAM_IP = 0;    // 4 bytes, network order
inline constexpr unsigned LSOCK_PARAM_PORT = 4;  // u16, host order
inline constexpr unsigned LSOCK_PARAM_BCAST = 6;

// Parses a local port list text ("80, 81,82"); the count of ports stored.
uint8_t lsock_parse_port_list(const char* text, uint32_t len, uint16_t* ports);
// Queues a state event after moving socket s to `state`.
void lsock_set_state(uint8_t s, uint8_t state, bool event);

// Start-up.
void os_api_lsock_initialize_buffers();
void os_api_lsock_initialize_properties();
void os_api_lsock_check();  // OS loop, every 10 ms
bool os_api_lsock_check_due();  // the next check has work
void os_api_lsock_allocate_buffer_pages();    // buffer pool
IoBuffer* os_api_lsock_get_io_buffer(uint8_t s);  // null: none
// The VM thread's kernel socket events; each selects the socket of the event.
void os_api_lsock_on_arrival_event(uint8_t s);
void os_api_lsock_on_arrival_event_finish();
void os_api_lsock_on_state_event(uint8_t s, uint8_t state);
void os_api_lsock_on_sent_event(uint8_t s);
void os_api_lsock_on_overrun_event(uint8_t s);
// A data-arrival record dropped while its handler waits in do events: the
// socket may raise the event again.
void os_api_lsock_on_arrival_event_dropped(uint8_t s);
