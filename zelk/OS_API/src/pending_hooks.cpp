// Weak do-nothing stand-ins for functions of subsystems that are not built
// yet. The owner's real definition replaces one at link time; the owner then
// removes its line here.
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_hooks.h"
#include "src/zelk_api.h"

#define PENDING __attribute__((weak))

PENDING void zelk_api_network_close() {}
PENDING void zelk_api_uart_reset_list() {}
PENDING void zelk_api_uart_close_all() {}
PENDING void zelk_api_dbg_comm_reset() {}
PENDING void zelk_api_dbg_comm_close() {}
PENDING void zelk_api_lcd_clear() {}
PENDING void zelk_api_lcd_close() {}
PENDING void zelk_api_keypad_set_button_label(uint8_t, const char*) {}
PENDING void os_api_serial_init() {}
PENDING void os_api_lsock_initialize_buffers() {}
PENDING void os_api_lsock_initialize_properties() {}


PENDING void ser_proc2_defaults() {}
PENDING void sock_proc2_defaults() {}
PENDING void net_proc2_defaults() {}
PENDING void lcd_proc2_defaults() {}
PENDING void fd_proc2_defaults() {}
PENDING void wln_proc2_defaults() {}
PENDING void ssi_proc2_defaults() {}
PENDING void ppp_proc2_defaults() {}


PENDING void wln_init() {}
PENDING void wln_poll() {}
PENDING void sock_init() {}
PENDING int net_start() { return 1; }
PENDING void select_nic_ethernet() {}
PENDING void os_api_net_input() {}
PENDING void sock_service() {}
PENDING uint8_t zelk_api_network_get_link_state() { return 0; }
PENDING uint8_t ether_init() { return 1; }
PENDING void sock_periodic_halfsec() {}
PENDING void sock_periodic_10ms() {}
PENDING void os_api_serial_check() {}
PENDING void os_api_lsock_check() {}
PENDING void sock_resolved(uint8_t) {}
PENDING void sock_send(uint8_t) {}
PENDING void sock_action(uint8_t, uint8_t) {}
PENDING uint8_t sock_engine_state(uint8_t) { return 0; }
PENDING void gen_sock_ev(uint8_t, uint8_t) {}


PENDING uint8_t sock_is_http(uint8_t) { return 0; }
PENDING uint8_t sock_http_serving(uint8_t) { return 0; }
PENDING void sock_rx_discard(uint8_t) {}
PENDING uint8_t sock_next_packet(uint8_t) { return 0; }
PENDING void sock_data_event_done(uint8_t) {}
PENDING void sock_store_state(uint8_t, uint8_t) {}
PENDING void sock_state_event_done(uint8_t) {}
PENDING uint8_t sock_established(uint8_t) { return 0; }
PENDING void sock_tx_abort_write(uint8_t) {}
PENDING void sock_sent_rearm_full(uint8_t) {}
PENDING uint8_t sock_http_output() { return 0; }
PENDING void os_api_lsock_on_arrival_event(uint8_t) {}
PENDING void os_api_lsock_on_arrival_event_finish() {}
PENDING void os_api_lsock_on_state_event(uint8_t, uint8_t) {}
PENDING void os_api_lsock_on_sent_event(uint8_t) {}
PENDING void os_api_lsock_on_overrun_event(uint8_t) {}

PENDING SockBuffers& sock_buffers(uint8_t s) {
  static SockBuffers records[BUFF_SOCKETS];
  return records[s % BUFF_SOCKETS];
}
PENDING uint32_t zelk_api_network_is_http(uint8_t) { return 0; }
PENDING uint8_t ser_legacy_port_enabled(uint8_t) { return 0; }
PENDING uint8_t os_api_wln_enabled() { return 0; }
PENDING uint8_t os_api_ppp_enabled() { return 0; }
PENDING void os_api_serial_allocate_buffer_pages() {}
PENDING void os_api_lsock_allocate_buffer_pages() {}
PENDING IoBuffer* os_api_serial_get_io_buffer(uint8_t) { return nullptr; }
PENDING IoBuffer* os_api_lsock_get_io_buffer(uint8_t) { return nullptr; }
PENDING uint8_t* os_api_net_mac() {
  static uint8_t mac[6] = {0, 1, 2, 3, 4, 200};
  return mac;
}
PENDING void os_api_send_udp(uint8_t, uint8_t) {}

