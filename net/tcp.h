// The TCP engine's entry points from the socket table and the service pass.
// The engine itself is not built yet: tcp.cpp drops every segment and closes
// TCP sockets that get as far as a handshake (state code 17), so that the
// application is told rather than left waiting.
#pragma once

#include <cstdint>

void tcp_on_resolved(uint8_t s);   // next hop known: send the SYN
void tcp_on_send(uint8_t s);       // OS event 0x70: send a segment
void tcp_close(uint8_t s, uint8_t reset);  // application close (reset: also when connected)
void tcp_retransmit(uint8_t s);    // the retransmission timer expired (retries left)
void tcp_give_up(uint8_t s);       // retries exhausted: RST and the timeout code
void tcp_timeout(uint8_t s);       // connection timeout: RST, code 15
void tcp_service(uint8_t s);       // transmit scheduling of a connected socket
