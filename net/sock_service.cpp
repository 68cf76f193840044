// The socket service pass of the OS main loop: turns buffer contents into
// socket events and sends the datagrams the application has committed.
#include "net/http.h"
#include "net/packet_if.h"
#include "net/protocols.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "net/tcp.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace {

constexpr unsigned DATAGRAMS_PER_PASS = 64;

void raise(ev_flag& flag, EventCode code, uint8_t s) {
  const uint8_t record[] = {ev2_record_byte(code), s};
  ev2_raise(flag, record);
}

void check_arrival(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (ev_state.en_ev2_sock_data[s].load() != EV_ENABLED || r.buf.rx_redir != 0 || !r.gen_data_arrival) return;
  if (cbuff_len(r.buf.handle[SOCK_BUFF_RX]) != 0) raise(ev_state.en_ev2_sock_data[s], EV_SOCK_DATA, s);
}

void check_inband(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (!r.inband || ev_state.en_ev2_sock_inband[s].load() != EV_ENABLED) return;
  if (cbuff_len(r.buf.handle[SOCK_BUFF_CMD]) != 0) raise(ev_state.en_ev2_sock_inband[s], EV_SOCK_INBAND, s);
}

void transmit(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (r.protocol == PROTO_TCP) return tcp_service(s);
  if (r.current_iface == NIC_NONE || r.current_iface > NIC_PPPOE) return;
  const uint32_t tx = r.buf.handle[SOCK_BUFF_TX];
  if (cbuff_len(tx) == 0) return;
  const uint8_t previous = select_nic(r.current_iface);
  // Every committed datagram, while each one sent leaves less.
  for (unsigned k = 0; k < DATAGRAMS_PER_PASS; ++k) {
    const uint32_t before = cbuff_len(tx);
    if (before == 0) break;
    if (r.protocol == PROTO_UDP)
      send_udp(0, s);
    else
      send_raw(s);
    if (cbuff_len(tx) >= before) break;
  }
  select_nic(previous);
}

// The datagrams the VM thread sends itself: a connected UDP socket's on
// Ethernet (other interfaces are left to the loop).
bool thread_may_send(const SockRecord& r) {
  return r.protocol == PROTO_UDP && r.engine_state == SST_CONNECTED && r.current_iface == NIC_ETHER;
}

void check_sent(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  if (ev_state.en_ev2_sock_sent[s].load() != EV_ENABLED) return;
  const uint32_t sending = r.buf.handle[r.inband ? SOCK_BUFF_TX2 : SOCK_BUFF_TX];
  if (cbuff_len(sending) <= sock_table.extra[s].ev2_sock_sent_level) raise(ev_state.en_ev2_sock_sent[s], EV_SOCK_SENT, s);
}

// A request body that fills var (the parser waits for room) arms the event;
// from then on the application's handler is called while var holds data.
void check_postdata(uint8_t s) {
  const SockRecord& r = sock_rec(s);
  ev_flag& enable = ev_state.en_ev2_sock_postdata[s];
  const uint32_t var = r.buf.handle[SOCK_BUFF_VAR];
  if (enable.load() == EV_ARMED && r.http_mode && !http_output_passed(s) && var != 0 && cbuff_free(var) == 0)
    enable.store(EV_ENABLED);
  if (enable.load() == EV_ENABLED && cbuff_len(var) != 0) raise(enable, EV_SOCK_POSTDATA, s);
}

}  // namespace

void sock_announce_arrival(uint8_t s) {
  GlobalLock lock;
  s %= SOCK_COUNT;
  // As in a pass, the committed datagrams are sent before the next handler
  // runs, so each handler has the whole tx buffer for its answer. Those the
  // thread may not send leave the announcement to the pass (the enable
  // stays 1).
  const SockRecord& r = sock_rec(s);
  const uint32_t tx = r.buf.handle[SOCK_BUFF_TX];
  if (r.protocol != PROTO_TCP && cbuff_len(tx) != 0) {
    if (!thread_may_send(r)) return;
    transmit(s);
    if (cbuff_len(tx) != 0) return;
  }
  check_arrival(s);
}

void sock_send_datagrams_now(uint8_t s) {
  // A loop at work sends them in its next pass, while the VM thread goes on.
  if (proc1_sleeping() && thread_may_send(sock_rec(s))) transmit(s);
}

void sock_service() {
  GlobalLock lock;
  tcp_serve_waiting();  // a socket freed since the last pass takes its connection now
  for (uint8_t s = 0; s < SOCK_COUNT; ++s) {
    sock_retry_state_event(s);
    check_arrival(s);
    check_inband(s);
    const SockRecord& r = sock_rec(s);
    if (r.engine_state == SST_CONNECTED || (r.protocol == PROTO_TCP && sock_can_send(r))) {
      transmit(s);
      check_sent(s);
    }
    check_postdata(s);
  }
}
