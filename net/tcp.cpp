// Placeholder of the TCP engine (see tcp.h).
#include "net/tcp.h"

#include "net/protocols.h"
#include "net/sock_table.h"

uint32_t proc_tcp(uint32_t) { return 0; }

void tcp_on_resolved(uint8_t s) { sock_close_silently(s, SCODE_CLOSED_BY_APP); }
void tcp_on_send(uint8_t) {}
void tcp_close(uint8_t s, uint8_t) { sock_close_silently(s, SCODE_CLOSED_BY_APP); }
void tcp_retransmit(uint8_t) {}
void tcp_give_up(uint8_t s) { sock_close_silently(s, SCODE_CLOSED_BY_APP); }
void tcp_timeout(uint8_t s) { sock_close_silently(s, SCODE_CLOSED_BY_APP); }
void tcp_service(uint8_t) {}
