// The TCP engine: segments received (proc_tcp, protocols.h), segments sent
// (send_tcp), retransmission and the application's requests, over the
// sockets' circular buffers. OS loop thread, under the global lock.
//
// The bytes in flight are the tx buffer's open read transaction (tx2 with
// inband commands): sent, kept until acknowledged, taken back by a
// retransmission. There is no other retransmission queue.
#pragma once

#include <cstdint>

// send_tcp modes.
// Data segments one service pass sends at most for a socket (the window
// bounds them first).
inline constexpr unsigned TCP_SEGMENTS_PER_PASS = 64;
inline constexpr uint8_t TCP_SEND_NORMAL = 0;
inline constexpr uint8_t TCP_SEND_RESET = 1;
inline constexpr uint8_t TCP_SEND_CLOSE = 2;

// Reported state codes of the TCP engine.
inline constexpr uint8_t SCODE_PEER_CLOSED_DONE = 1;  // after the peer's FIN, ours acknowledged
inline constexpr uint8_t SCODE_WE_CLOSED_DONE = 2;    // after our FIN, final ACK sent
inline constexpr uint8_t SCODE_RESET_BY_APP = 9;
inline constexpr uint8_t SCODE_TCP_TIMEOUT = 15;
inline constexpr uint8_t SCODE_PROTOCOL_ERROR = 16;
inline constexpr uint8_t SCODE_SYN_SENT_GOT_OTHER = 19;
inline constexpr uint8_t SCODE_SYN_RECEIVED = 64;
inline constexpr uint8_t SCODE_PEER_CLOSED = 160;
inline constexpr uint8_t SCODE_WE_CLOSED = 192;

inline constexpr uint32_t TCP_DATA_OFF = 54;   // payload in a frame
inline constexpr uint32_t TCP_PAYLOAD_KEPT = 1024;  // received payload looked at per segment

// Entry points of the socket table and the service pass.
void tcp_init();           // start-up: no connection waits for a socket
void tcp_serve_waiting();  // every pass: waiting connections to sockets that freed
// Milliseconds until the first waiting connection's wait ends (0: it has);
// -1 while none waits. One is taken when a socket frees, in any pass.
int32_t tcp_waiting_due_ms();
void tcp_on_resolved(uint8_t s);   // next hop known: send the SYN
void tcp_on_send(uint8_t s);       // OS event 0x70: send a segment
void tcp_close(uint8_t s, uint8_t reset);  // application close (reset: also when connected)
void tcp_retransmit(uint8_t s);    // the retransmission timer expired (retries left)
void tcp_give_up(uint8_t s);       // retries exhausted: RST and the timeout code
void tcp_timeout(uint8_t s);       // connection timeout: RST, code 15
void tcp_service(uint8_t s);       // transmit scheduling of a connected socket

void send_tcp(uint8_t s, uint8_t mode, uint8_t force);
void send_tcp_on_curr_nic(uint8_t s, uint8_t mode, uint8_t force);

// Compares sequence numbers modulo 2^32: 0 equal; 1 a ahead of b by *diff;
// 2 b ahead of a by *diff; 3 more than 0x10000 apart both ways.
uint8_t comp_long_buff_ptrs(uint32_t a, uint32_t b, uint32_t* diff);
