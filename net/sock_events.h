// The sock object's steps around the VM thread's socket events (caller:
// os_api_proc2's event table and cases). Declared here, beside the socket
// table they work on; the sock object defines them
// (zelk/ST_ZELK/syscalls_sock.cpp, syscalls_sock_http.cpp) and the HTTP
// server sock_http_output (net/http.cpp). sock_ptr follows ev_state.sock_num,
// which the VM thread sets.
#pragma once

#include <cstdint>

uint8_t sock_is_http(uint8_t s);       // a TCP socket in HTTP mode
uint8_t sock_http_serving(uint8_t s);  // it is serving a request (past the parse)
void sock_rx_discard(uint8_t s);       // drops all received data
uint8_t sock_next_packet(uint8_t s);   // makes the next received packet current; 0 none
void sock_data_event_done(uint8_t s);  // after data arrival: a datagram's unread rest is dropped
// ... and once its enable is back: the socket's committed datagrams are
// sent and the data still waiting is announced at once, as the loop's next
// pass would (net/sock_service.cpp). Datagrams the thread does not send
// leave both to the pass.
void sock_announce_arrival(uint8_t s);
void sock_store_state(uint8_t s, uint8_t state);  // state change event, before the handler
void sock_state_event_done(uint8_t s);            // ... after: a socket in state 1 goes to 0
uint8_t sock_established(uint8_t s);
void sock_tx_abort_write(uint8_t s);   // aborts the pending write of tx
void sock_sent_rearm_full(uint8_t s);  // data-sent armed, threshold = tx capacity
uint8_t sock_http_output();  // runs p2_sc_sock_httpoutput; its result byte
