// The lsock object: kernel sockets of the host (the records and the poll are
// in os_api_lsock), and the host's own address configuration.
#include <algorithm>
#include <cstring>
#include <string>

#include "src/lsock.h"
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/ST_ZELK/syscalls_net.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

// Serves the application's socket calls on whichever record lsock_state.selected names, so a
// socket is selected before its properties or data are used. Each access to a record runs under
// the global lock, taken by a small wrapper or by the call itself, because the poll works on the
// same fields. Some setters also raise the record's refresh flag, connect and close request a new
// state, and the data calls are passed on to the record's I/O buffer. The host's address calls at
// the end use no record and run without the lock.
LsockRecord& rec() { return lsock_state.socks[lsock_state.selected]; }
IoBuffer* io() { return rec().io; }

// Every access to a record is made under the global lock: the poll reads
// and writes the same fields on the OS loop.
template <typename F>
void locked(F&& f) {
  GlobalLock lock;
  // f runs completely inside the lock; a return within a lambda leaves only that lambda, and the
  // lock is released when this function ends.
  f();
}

// A buffer operation on the selected socket's I/O buffer (absent before the
// buffers are initialised: nothing is done).
void with_io(void (*op)(IoBuffer*)) {
  GlobalLock lock;
  if (io() != nullptr) op(io());
}

// For operations allowed only on an idle socket. In another state, as with an absent buffer, the
// call does nothing and reports nothing.
void with_io_idle(void (*op)(IoBuffer*)) {
  GlobalLock lock;
  if (io() != nullptr && rec().state == LSOCK_IDLE) op(io());
}

// refresh is raised even when the written value equals the old one.
void set_u8_refresh(uint8_t& field, uint8_t max) {
  GlobalLock lock;
  p2_set_param8(&field, max);
  rec().refresh = 1;
}

// The current datagram's parameters while a data-arrival handler runs on a
// UDP socket in packet mode; null otherwise.
const uint8_t* datagram_params() {
  // Takes no lock of its own: the callers hold it already, and must keep it while they use the
  // returned pointer. A negative arrival_socket means that no handler is running.
  if (lsock_state.arrival_socket < 0 || rec().protocol != LSOCK_UDP || io() == nullptr) return nullptr;
  return os_api_io_buffer_get_rx_packet_param(io());
}

// Result string at parameter offset 1 (the interface byte at 0).
void iface_result(std::string (*get)(uint8_t)) {
  // The text is cut to VM_STRING_MAX before it goes to the application's string.
  const std::string text = get(os_api_user_buffer_get_u8(0));
  store_vm_string(1, text.substr(0, VM_STRING_MAX));
}


}  // namespace

void p2_sc_lsock_num_g() { locked([] { p2_get_param8(lsock_state.selected); }); }
void p2_sc_lsock_num_s() {
  locked([] {
    p2_set_param8(&lsock_state.selected, LSOCK_COUNT - 1);
    // rec() is evaluated after the selection has changed, so the newly selected socket is marked
    // active and not the previous one.
    rec().active = 1;
  });
}
void p2_sc_lsock_numofsock_g() { p2_get_param8(LSOCK_COUNT); }
// The application sees reported_state, a field separate from the state that the checks in this
// code use.
void p2_sc_lsock_state_g() { locked([] { p2_get_param8(rec().reported_state); }); }

void p2_sc_lsock_protocol_g() { locked([] { p2_get_param8(rec().protocol); }); }
void p2_sc_lsock_protocol_s() {
  locked([] {
    // The protocol is fixed once the socket has left the idle state; a later write is ignored.
    if (rec().state != LSOCK_IDLE) return;
    p2_set_param8(&rec().protocol, LSOCK_TCP);
    rec().refresh = 1;
    // The buffer's packet mode must follow the protocol: on for UDP, off otherwise.
    // datagram_params relies on this when it asks the buffer for a packet's parameters.
    if (io() != nullptr) os_api_io_buffer_use_packets(io(), rec().protocol == LSOCK_UDP);
  });
}

void p2_sc_lsock_localportlist_g() {
  locked([] {
    std::string text;
    for (uint8_t i = 0; i < rec().local_port_count; ++i) {
      // A comma goes before each port but the first, so 80 and 443 give "80,443" and an empty list
      // gives an empty string.
      if (i != 0) text += ',';
      text += std::to_string(rec().local_port_list[i]);
    }
    store_vm_string(0, std::string_view(text).substr(0, VM_STRING_MAX));
  });
}
void p2_sc_lsock_localportlist_s() {
  const StringParam text(0);
  locked([&] {
    // The parser fills the record's list and returns the count, so both change under one lock and
    // the poll cannot see a new count with old ports.
    rec().local_port_count = lsock_parse_port_list(text.chars, text.len, rec().local_port_list);
    rec().refresh = 1;
  });
}

void p2_sc_lsock_localport_g() { locked([] { p2_get_param16(rec().local_port); }); }
void p2_sc_lsock_remoteip_g() {
  GlobalLock lock;
  const uint8_t* params = datagram_params();
  // Inside a data-arrival handler this is the sender of the datagram being handled; otherwise it
  // is the address kept in the record.
  p2_ddstr(1, params != nullptr ? params + LSOCK_PARAM_IP : rec().remote_ip, 4);
}
void p2_sc_lsock_remoteport_g() {
  GlobalLock lock;
  uint16_t port = rec().remote_port;
  // Copied bytewise because the parameters are a plain byte sequence, which need not be aligned
  // for a 16-bit read. Without a datagram the record's port stays in place.
  if (const uint8_t* params = datagram_params()) std::memcpy(&port, params + LSOCK_PARAM_PORT, 2);
  p2_get_param16(port);
}
void p2_sc_lsock_bcast_g() {
  GlobalLock lock;
  const uint8_t* params = datagram_params();
  p2_get_param8(params != nullptr ? params[LSOCK_PARAM_BCAST] : rec().last_bcast);
}

void p2_sc_lsock_inconenabledmaster_g() { locked([] { p2_get_param8(lsock_state.inconenabledmaster); }); }
void p2_sc_lsock_inconenabledmaster_s() {
  locked([] {
    const uint8_t before = lsock_state.inconenabledmaster;
    p2_set_param8(&lsock_state.inconenabledmaster, 255);
    // The switch concerns all sockets, so a real change marks every record for refresh; writing
    // the same value again marks none.
    if (lsock_state.inconenabledmaster == before) return;
    for (LsockRecord& r : lsock_state.socks) r.refresh = 1;
  });
}

void p2_sc_lsock_targetip_g() { locked([] { p2_ddstr(1, rec().target_ip, 4); }); }
// The target address and port are stored without raising refresh, unlike the two mode setters
// below.
void p2_sc_lsock_targetip_s() { locked([] { p2_ddval(1, rec().target_ip, 4); }); }
void p2_sc_lsock_targetport_g() { locked([] { p2_get_param16(rec().target_port); }); }
void p2_sc_lsock_targetport_s() { locked([] { p2_set_param16(&rec().target_port, 65535); }); }
void p2_sc_lsock_inconmode_g() { locked([] { p2_get_param8(rec().inconmode); }); }
void p2_sc_lsock_inconmode_s() { set_u8_refresh(rec().inconmode, 3); }
void p2_sc_lsock_outport_g() { locked([] { p2_get_param16(rec().outport); }); }
void p2_sc_lsock_outport_s() { locked([] { p2_set_param16(&rec().outport, 65535); }); }
void p2_sc_lsock_reconmode_g() { locked([] { p2_get_param8(rec().reconmode); }); }
void p2_sc_lsock_reconmode_s() { set_u8_refresh(rec().reconmode, 3); }
void p2_sc_lsock_connectiontout_g() { locked([] { p2_get_param16(rec().connectiontout); }); }
void p2_sc_lsock_connectiontout_s() { locked([] { p2_set_param16(&rec().connectiontout, 65535); }); }
void p2_sc_lsock_toutcounter_g() {
  locked([] {
    const LsockRecord& r = rec();
    // A last_exchange of 0 stands for no exchange yet, and the counter reads 0.
    if (r.last_exchange == 0) return p2_get_param16(0);
    // The cast to 16 bits keeps the difference right across a wrap of the count: 4 minus 65530
    // gives 10.
    const uint16_t idle = static_cast<uint16_t>(os_state.sys_timercount.load() - r.last_exchange);
    // The idle time is capped at the timeout, which counts as at least 1. With a timeout of 600,
    // 50 reads as 50 and 700 as 600; with a timeout of 0, 700 reads as 1.
    p2_get_param16(std::min<uint16_t>(idle, std::max<uint16_t>(r.connectiontout, 1)));
  });
}
void p2_sc_ltargetbcast_g() { locked([] { p2_get_param8(rec().targetbcast); }); }
void p2_sc_ltargetbcast_s() { locked([] { p2_set_param8(&rec().targetbcast, 255); }); }
void p2_sc_lsock_acceptbcast_g() { locked([] { p2_get_param8(rec().acceptbcast); }); }
void p2_sc_lsock_acceptbcast_s() { locked([] { p2_set_param8(&rec().acceptbcast, 255); }); }
void p2_sc_lsock_gendataarrivalevent_g() { locked([] { p2_get_param8(rec().gendataarrivalevent); }); }
void p2_sc_lsock_gendataarrivalevent_s() { locked([] { p2_set_param8(&rec().gendataarrivalevent, 255); }); }

void p2_sc_lsock_connect() {
  locked([] {
    // Connect acts only on an idle socket and close only on a connected one, so a close while the
    // socket is still connecting does nothing.
    if (rec().state != LSOCK_IDLE) return;
    lsock_set_state(lsock_state.selected, LSOCK_CONNECTING, rec().protocol == LSOCK_TCP);
  });
}
void p2_sc_lsock_close() {
  locked([] {
    if (rec().state != LSOCK_CONNECTED) return;
    lsock_set_state(lsock_state.selected, LSOCK_CLOSING, rec().protocol == LSOCK_TCP);
  });
}

// The two size requests and txclear need an idle socket; rxclear and the data calls work in any
// state.
void p2_sc_lsock_rxbuffrq() { with_io_idle(os_api_io_buffer_rxbuffrq); }
void p2_sc_lsock_txbuffrq() { with_io_idle(os_api_io_buffer_txbuffrq); }
void p2_sc_lsock_rxbuffsize_g() { with_io(os_api_io_buffer_rxbuffsize); }
void p2_sc_lsock_txbuffsize_g() { with_io(os_api_io_buffer_txbuffsize); }
void p2_sc_lsock_rxlen_g() { with_io(os_api_io_buffer_rxlen); }
void p2_sc_lsock_txlen_g() { with_io(os_api_io_buffer_txlen_sock); }
void p2_sc_lsock_txfree_g() { with_io(os_api_io_buffer_txfree_sock); }
void p2_sc_lsock_newtxlen() { with_io(os_api_io_buffer_newtxlen); }
void p2_sc_lsock_getdata() { with_io(os_api_io_buffer_getdata); }
void p2_sc_lsock_peekdata() { with_io(os_api_io_buffer_peekdata); }
void p2_sc_lsock_rxclear() { with_io(os_api_io_buffer_rxclear); }
void p2_sc_lsock_txclear() { with_io_idle(os_api_io_buffer_txclear); }
void p2_sc_lsock_setdata() { with_io(os_api_io_buffer_setdata); }
void p2_sc_lsock_send() { with_io(os_api_io_buffer_send); }
void p2_sc_lsock_notifysent() { with_io(os_api_io_buffer_notifysent); }
void p2_sc_lsock_nextpacket() { with_io(os_api_io_buffer_nextpacket); }
void p2_sc_lsock_rxpacketlen_g() { with_io(os_api_io_buffer_rxpacketlen); }
void p2_sc_lsock_sinkdata_g() { with_io(os_api_io_buffer_sinkdata_get); }
void p2_sc_lsock_sinkdata_s() { with_io(os_api_io_buffer_sinkdata_set); }
void p2_sc_lsock_redir() {
  // Both steps run under the one lock of with_io, so the poll cannot come in between the
  // redirection and the allocation for it.
  with_io([](IoBuffer* b) {
    os_api_io_buffer_redir(b);
    os_api_io_buffer_allocate_rx_for_redir(b);
  });
}

// The address configuration runs external tools: on the VM thread, without
// the lock.
void p2_sc_lsock_setaddress() {
  const uint8_t iface = os_api_user_buffer_get_u8(0);
  const uint8_t dhcp = os_api_user_buffer_get_u8(1);
  // Two single bytes come first, so the four string addresses are at 2, 6, 10 and 14 and the
  // result variable's address is at 18.
  const uint8_t result = zelk_api_lsock_set_address(iface, dhcp, StringParam(2).str(), StringParam(6).str(), StringParam(10).str(),
                                                    StringParam(14).str());
  os_api_user_buffer_set_u8(18, result);
}
void p2_sc_lsock_getip() { iface_result(zelk_api_lsock_get_ip); }
void p2_sc_lsock_getnetmask() { iface_result(zelk_api_lsock_get_netmask); }
void p2_sc_lsock_gettw() { iface_result(zelk_api_lsock_get_gw); }
// The result address is at offset 1, as in the calls above, but the byte at 0 is not read, because
// this getter takes no interface.
void p2_sc_lsock_getdns() { store_vm_string(1, zelk_api_lsock_get_dns().substr(0, VM_STRING_MAX)); }
void p2_sc_lsock_get_ip_by_host() { store_vm_string(4, zelk_api_lsock_get_ip_by_host(StringParam(0).str())); }
