// The sock object's HTTP properties and calls (the server itself is
// net/http.cpp).
#include <algorithm>
#include <cstring>

#include "net/http.h"
#include "net/sock_events.h"
#include "net/sock_table.h"
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace {

// Lets the VM program read and steer the HTTP side of a socket. Two selections are in play: the
// properties and request string calls act on the socket in ev_state.sock_num, while the two jumps
// within the HTML file act on ev_state.ev2_origin, whichever socket is selected. Request variables
// come from the socket's SOCK_BUFF_VAR buffer; the URL substitution text in http_state is one
// setting for all sockets.
SockRecord& selected() { return sock_rec(ev_state.sock_num); }
uint32_t selected_var() { return selected().buf.handle[SOCK_BUFF_VAR]; }

// Up to `count` bytes of var into the string at parameter offset k; `take`
// releases them.
void var_to_string(uint32_t k, uint32_t count, bool take) {
  const uint32_t var = selected_var();
  uint8_t data[255];
  const uint32_t n = std::min({count, uint32_t{os_api_user_buffer_get_string_max_length(k)}, cbuff_len(var)});
  const uint16_t got = cbuff_fetch(var, data, n);
  // httprqstring aborts the read and so can be read again with the same result; gethttprqstring
  // commits it, so repeated calls walk through data longer than one string.
  if (take)
    cbuff_rt_commit(var);
  else
    cbuff_rt_abort(var);
  os_api_user_buffer_set_string(k, data, static_cast<uint8_t>(got));
}

// gotohtml for the socket of the current event.
void goto_html(uint16_t offset) {
  HttpSock& h = http_sock(ev_state.ev2_origin);
  h.position = h.file_start + offset;
  // With file_size 1000, offset 400 leaves 600 bytes to send; offset 1000 or more leaves 0, where
  // a plain subtraction would wrap to a large count.
  h.remaining = offset >= h.file_size ? 0 : static_cast<uint16_t>(h.file_size - offset);
}

}  // namespace

void p2_sc_sock_httpmode_g() { p2_get_param8(selected().http_mode); }

void p2_sc_sock_httpmode_s() {
  const uint8_t s = ev_state.sock_num;
  SockRecord& r = sock_rec(s);
  GlobalLock lock;
  if (os_api_user_buffer_get_u8(0) != 0) {
    r.http_mode = 1;
    http_reset(s);
    // The request variables and reply of an earlier connection are not this
    // one's. rx stays: it may hold this connection's request already. Bytes
    // in flight stay with tx (their acknowledgement releases them).
    cbuff_clear(r.buf.handle[SOCK_BUFF_VAR]);
    for (SockBuffKind k : {SOCK_BUFF_TX, SOCK_BUFF_TX2}) {
      if (cbuff_rt_len(r.buf.handle[k]) == 0) cbuff_clear(r.buf.handle[k]);
    }
  } else if (r.engine_state < SST_SYN_RECEIVED) {
    http_leave(s);
  }
}

void p2_sc_sock_httpnoclose_g() { p2_get_param8(selected().http_noclose); }
void p2_sc_sock_httpnoclose_s() { p2_set_param8(&selected().http_noclose, 1); }
void p2_sc_sock_httprqtype_g() { p2_get_param8(http_sock(ev_state.sock_num).post); }
void p2_sc_sock_httprqstring_g() { var_to_string(0, 255, false); }
void p2_sc_sock_gethttprqstring() { var_to_string(1, os_api_user_buffer_get_u8(0), true); }

void p2_sc_sock_urlsubstitutes_g() {
  const uint8_t n = std::min(http_state.sock_url_subst_len, os_api_user_buffer_get_string_max_length(0));
  os_api_user_buffer_set_string(0, reinterpret_cast<const uint8_t*>(http_state.sock_url_subst_str), n);
}

void p2_sc_sock_urlsubstitutes_s() {
  uint8_t text[255];
  const uint8_t n = std::min(os_api_user_buffer_get_string(0, text), HTTP_URL_SUBST_MAX);
  std::memcpy(http_state.sock_url_subst_str, text, n);
  http_state.sock_url_subst_len = n;
}

void p2_sc_sock_gotohtml() { goto_html(os_api_user_buffer_get_u16(0)); }

void p2_sc_sock_finalgotohtml() {
  goto_html(os_api_user_buffer_get_u16(0));
  const uint8_t s = ev_state.ev2_origin;
  // A socket that does not hold the HTTP lock only has its position moved. For the holder the new
  // position is already set when the lock is released.
  if (ev_state.http_lock == 0 || ev_state.http_lock_sock != s) return;
  ev_state.http_lock = 0;
  http_sock(s).event_pending = 0;
  http_arm_sent_full(s);
}

// --- The VM thread's HTTP cases

uint8_t sock_http_serving(uint8_t s) { return http_sock(s).output_phase != HTTP_PHASE_REQUEST ? 1 : 0; }
