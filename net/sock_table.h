// The socket table of the own stack: 32 records shared by the protocol
// layers (OS loop thread) and the sock object's system calls (VM thread).
// Both sides work on a record only while holding the global lock; the
// buffers between them are circular buffers with one writer and one reader
// (cbuff.h), so data moves outside the lock.
#pragma once

#include <cstdint>

#include "zelk/OS_API/src/os_api_buffers.h"

inline constexpr uint8_t SOCK_COUNT = 32;

enum SockProto : uint8_t { PROTO_UDP = 0, PROTO_TCP = 1, PROTO_RAW = 2 };

// Engine states.
enum SockEngineState : uint8_t {
  SST_IDLE = 0,
  SST_CLOSED = 1,  // closed, the application not yet told
  SST_SYN_RECEIVED = 2,
  SST_CONNECTED = 3,
  SST_PEER_CLOSED = 4,
  SST_SYN_SENT = 5,
  SST_LAST_ACK = 6,
  SST_FIN_SENT = 7,
  SST_CLOSING = 8,
  SST_RESOLVING = 9,
};

// Reported state codes (the socket state event) used by this layer.
inline constexpr uint8_t SCODE_CLOSED_BY_APP = 17;
inline constexpr uint8_t SCODE_NOT_RESOLVED = 20;
inline constexpr uint8_t SCODE_UDP_TIMEOUT = 21;
inline constexpr uint8_t SCODE_ARP_SENT = 32;
inline constexpr uint8_t SCODE_SYN_SENT = 96;
inline constexpr uint8_t SCODE_INCOMING = 128;
inline constexpr uint8_t SCODE_CONNECTED = 129;

inline constexpr uint8_t PORT_LIST_MAX = 32;
inline constexpr uint8_t RETX_TICKS = 200;  // 10 ms ticks: 2 s
inline constexpr uint8_t RETRY_LIMIT = 5;   // expiries allowed before giving up

struct PortList {
  uint8_t len;
  char text[PORT_LIST_MAX];
};

struct SockRecord {
  uint16_t packet_remaining;  // UDP/raw: unread bytes of the current datagram
  uint8_t protocol;
  uint8_t accept_bcast;
  uint8_t last_bcast;
  uint8_t engine_state;
  uint8_t reported_state;
  uint8_t event_state;
  uint8_t remote_mac[6];
  uint8_t remote_ip[4];
  uint8_t target_ip[4];
  uint8_t next_hop_ip[4];
  uint16_t remote_port;
  uint16_t target_port;
  uint8_t target_bcast;
  uint8_t connected_at_once;
  uint16_t local_port;
  uint16_t outport;
  // TCP sequence state (the TCP engine's).
  uint32_t send_next;
  uint32_t send_unacked;
  uint32_t receive_next;
  uint32_t relay_seq;
  uint32_t send_max;  // TCP: the highest sequence number sent (a retransmission takes send next back)
  uint8_t retx_timer;
  uint8_t retry_count;
  uint16_t timeout_counter;
  uint16_t connection_timeout;
  uint16_t send_window;
  uint16_t own_mss;
  uint16_t peer_mss;
  uint8_t peer_wscale;  // TCP: the peer's window scale shift (relayed connections)
  uint8_t window_update_pending;
  uint8_t ack_pending;  // TCP: data came in order; the service pass acknowledges it
  // Relayed: bytes the relay sent (by the segments seen) not yet taken from
  // the host's copy (rx was full, or a segment reached the engine before the
  // host's stack put its bytes into the copy); and a copy to look into
  // anyway (a connection taken after waiting for a socket).
  uint32_t relay_unpulled;
  uint8_t relay_pull_due;
  uint16_t window_sent;  // TCP: the window announced with receive next = ack_sent
  uint32_t ack_sent;
  uint8_t zero_window;
  uint8_t fin_wanted;  // TCP after the peer's FIN: our FIN goes once the committed data is acknowledged
  uint8_t reconnect_mode;
  uint8_t incoming_mode;
  PortList local_ports;
  PortList http_ports;
  uint8_t http_mode;
  uint8_t request_halfsecs;  // HTTP: half-seconds the request being received has taken
  uint8_t split_packets;
  uint8_t target_iface;
  uint8_t current_iface;
  uint8_t http_noclose;
  uint8_t inband;
  uint8_t inband_state;
  uint8_t inband_overflow;
  uint8_t escape_pending;
  uint8_t escape_char;
  uint8_t end_char;
  uint8_t gen_data_arrival;
  SockBuffers buf;  // rx/tx/cmd/rpl/var/tx2 handles, the saved rx handle, redirection
};

// The sock object's per-socket state beside the record.
struct SockExtra {
  uint8_t allowed_ifaces;  // bit mask
  uint16_t http_counter;
  uint8_t sink_data;
  uint8_t target_mac[6];  // matches raw frames
  // The transmit record header being written: its one or two pieces in tx.
  uint32_t udpbh_ptr1;
  uint32_t udpbh_ptr2;
  uint8_t udpbh_len;
  uint8_t udpbh_reserved;  // 1 while a header is reserved in the open write
  uint16_t ev2_sock_sent_level;
  // A state event found the VM queue full: the service pass raises the
  // reported state again until it is queued.
  uint8_t state_event_lost;
};

struct SockTable {
  SockRecord sock[SOCK_COUNT];
  SockExtra extra[SOCK_COUNT];
  uint8_t sock_inconenabledmaster;
  uint8_t port_num_ctr;
  uint8_t port_num_seeded;
  uint8_t sock_availableinterfaces;
  uint8_t udpbh[16];  // receive record header of the current datagram (VM side)
};
extern SockTable sock_table;

inline SockRecord& sock_rec(uint8_t s) { return sock_table.sock[s % SOCK_COUNT]; }
// TCP: the connection still carries our data (before our FIN).
inline bool sock_can_send(const SockRecord& r) {
  return r.engine_state == SST_CONNECTED || r.engine_state == SST_PEER_CLOSED;
}

// What a received packet looks like to the matching rules.
struct RxPacket {
  uint8_t proto;
  uint16_t dst_port;  // raw: the Ethernet type
  uint16_t src_port;  // raw: the Ethernet type
  const uint8_t* src_ip;
  const uint8_t* src_mac;
  uint8_t iface;
  bool syn;  // TCP: a SYN segment
};

// Socket number + 1 of the connection the packet belongs to, 0 none.
uint8_t find_active_sock(const RxPacket& p);
// Socket number + 1 that takes the packet as a new incoming connection, 0
// none, 255 when only a busy relay socket matched.
uint8_t find_free_sock(const RxPacket& p);
// True when socket s would take the packet as a new incoming connection if
// it were idle; *relay: on an internal relay port.
bool sock_would_accept(uint8_t s, const RxPacket& p, bool* relay);
// 0 when `port` is in socket s's local port list (list 1: an internal relay
// port), 1 otherwise.
uint8_t check_port_match(uint16_t port, uint8_t s, uint8_t list);

// Closing without a packet: HTTP mode and zero window cleared, engine state
// 1 and the state event with `code`.
void sock_close_silently(uint8_t s, uint8_t code);
// An incoming UDP/raw connection opened by a packet on interface `iface`.
void sock_accept_datagram(uint8_t s, uint8_t iface);
void restart_retx(uint8_t s);
// Queues the state event that gen_sock_ev could not (service pass).
void sock_retry_state_event(uint8_t s);

// --- The socket table's services to the OS loop and the buffer pool
void sock_init();
void sock_periodic_halfsec();
void sock_periodic_10ms();
// Milliseconds until a 10 ms tick has work here: 0 the next one (a timer
// counts), -1 none (no timer, nothing waiting or held). Until then, and
// while the serial ports and kernel sockets have none, the OS loop sleeps
// through ticks.
int32_t sock_periodic_10ms_due_ms();
void sock_resolved(uint8_t s);  // OS event 0x50
void sock_send(uint8_t s);      // OS event 0x70
void sock_action(uint8_t type, uint8_t s);
uint8_t sock_engine_state(uint8_t s);
void gen_sock_ev(uint8_t s, uint8_t code);
void sock_service();  // the socket service pass over sockets 0-31 (net/sock_service.cpp)
// The pass's transmission for a connected UDP socket on Ethernet, for the
// send call of the VM thread (lock held): its committed datagrams leave
// without a wake-up of the loop and a pass in between. Other sockets and
// links wait for the pass.
void sock_send_datagrams_now(uint8_t s);
SockBuffers& sock_buffers(uint8_t s);  // socket s's buffer fields
