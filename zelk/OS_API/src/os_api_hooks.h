// Calls from one subsystem into another, declared once so that caller and
// owner agree on the signature.
#pragma once

#include <cstdint>

// --- Host start-up and restart (callers: main, zelk_api_run, zelk_api_reboot)
int zelk_api_pinmap_open();  // pin map file; always 1
int zelk_api_led_init();     // 1 on success
int zelk_api_beep_init();
int zelk_api_gpio_init();
void zelk_api_led_close();
void zelk_api_beep_close();
void zelk_api_network_close();
void zelk_api_uart_reset_list();  // serial port descriptor list
void zelk_api_uart_close_all();
void zelk_api_dbg_comm_reset();  // debug terminal list
void zelk_api_dbg_comm_close();
void clear_lcd();  // owner: display driver (src/lcd.h)
void close_lcd();
// Keypad button labels (owner: host); nothing to label on this board.
void zelk_api_keypad_set_button_label(uint8_t index, const char* text);
void os_api_io_init();
void os_api_serial_init();
void os_api_lsock_initialize_buffers();
void os_api_lsock_initialize_properties();

// --- Runtime entry points (owner: OS loop and timer; caller: zelk_api_run)
void os_api_timer_init();
void os_api_proc1();  // never returns

// --- Each object's defaults at VM start (caller: p2_proc2_start; owner: the
// object). Objects not built yet have no state and keep the stand-in.
void ser_proc2_defaults();
void io_proc2_defaults();
void sock_proc2_defaults();
void net_proc2_defaults();
void lcd_proc2_defaults();
void fd_proc2_defaults();
void kp_proc2_defaults();
void wln_proc2_defaults();
void ssi_proc2_defaults();
void ppp_proc2_defaults();
void stor_proc2_defaults();
void romfile_proc2_defaults();
void buffers_proc2_defaults();

// --- Timer service (caller: timer())
void pat_init_asm();  // the pattern services' part of init_asm
void serv_pat();
void serv_pat_e();
void serv_btn();
void serv_kp();
void serv_beep_pat();
void os_api_led_refresh();  // the LED refresh after each pass
// The monitor's identification request ("B") is os_api_pat_identify() in
// zelk/OS_API/src/os_api_pat.h.

// --- OS main loop (callers: os_api_proc1, main_start, the OS event handlers)
void wln_init();
void wln_poll();
void os_api_buffers_reset();  // clears the buffer page table
void sock_init();
// Sets the network identity and opens the Ethernet interface; the
// ether_init result (non-zero: the interface failed).
int net_start();
void select_nic_ethernet();
// Takes in and processes the frames waiting, up to NET_FRAMES_PER_PASS;
// true when that many were taken (more may wait).
inline constexpr unsigned NET_FRAMES_PER_PASS = 64;
bool os_api_net_input();
// The descriptors whose readiness means a frame for os_api_net_input (eth0,
// lo, Wi-Fi; negative entries are closed); their count.
inline constexpr unsigned NET_WAIT_FDS = 3;
unsigned os_api_net_wait_fds(int* fds);
// The host side dropped an eth0 frame longer than the frame buffer; `head`
// holds its first `len` bytes.
void os_api_net_frame_too_long(const uint8_t* head, uint32_t len);
void sock_service();      // the socket service pass over sockets 0-31
void kp_check_events();   // keypad overflow and key events
uint8_t zelk_api_network_get_link_state();
uint8_t ether_init();
void sock_periodic_halfsec();
void sock_periodic_10ms();
void os_api_serial_check();
void os_api_lsock_check();
void sock_resolved(uint8_t s);  // OS event 0x50
void sock_send(uint8_t s);      // OS event 0x70
void sock_action(uint8_t type, uint8_t s);
uint8_t sock_engine_state(uint8_t s);
void gen_sock_ev(uint8_t s, uint8_t code);
void monitor_login_init();
void monitor_send_status_notification();  // OS event 0xC0

// --- sys object (caller: indirect_call before every system call)
void zelk_api_priotity();  // the sys priority hook; no effect on this platform

// --- VM thread event cases (caller: os_api_proc2; owner: sock object unless
// noted). sock_ptr follows ev_state.sock_num, which the VM thread sets.
uint8_t sock_is_http(uint8_t s);       // a TCP socket in HTTP mode
uint8_t sock_http_serving(uint8_t s);  // it is serving a request (past the parse)
void sock_rx_discard(uint8_t s);       // drops all received data
uint8_t sock_next_packet(uint8_t s);   // makes the next received packet current; 0 none
void sock_data_event_done(uint8_t s);  // after data arrival: a datagram's unread rest is dropped
void sock_store_state(uint8_t s, uint8_t state);  // state change event, before the handler
void sock_state_event_done(uint8_t s);            // ... after: a socket in state 1 goes to 0
uint8_t sock_established(uint8_t s);
void sock_tx_abort_write(uint8_t s);  // aborts the pending write of tx
void sock_sent_rearm_full(uint8_t s);  // data-sent armed, threshold = tx capacity
uint8_t sock_http_output();  // owner: HTTP server; runs p2_sc_sock_httpoutput, its result byte
void kp_clear_overflow();    // owner: keypad; kp_buffer_overflow = 0
// Owner: kernel sockets; each selects the kernel socket of the event.
void os_api_lsock_on_arrival_event(uint8_t s);
void os_api_lsock_on_arrival_event_finish();
void os_api_lsock_on_state_event(uint8_t s, uint8_t state);
void os_api_lsock_on_sent_event(uint8_t s);
void os_api_lsock_on_overrun_event(uint8_t s);
// A data-arrival record dropped while its handler waits in do events: the
// socket may raise the event again.
void os_api_lsock_on_arrival_event_dropped(uint8_t s);

// --- Host process services (owner: host, src/; caller: the sys object)
// Runs path with argv (null-terminated) and envp (inherited when its first
// entry is null) and waits for it; the child's id, or negative when the fork
// failed.
int zelk_api_exec(const char* path, char* const argv[], char* const envp[]);
// Runs command through the shell and keeps its output lines; the count.
uint32_t zelk_api_exec_with_result(const char* command);
// Copies line index of the last output (zero-terminated, at most 256 bytes)
// to dst; leaves dst as it is when there is no such line.
void zelk_api_exec_result(uint32_t index, char* dst);
// n characters of the 62-character alphanumeric alphabet as 16-bit values,
// then a 16-bit zero: dst holds n + 1.
void zelk_api_gen_random(uint16_t* dst, uint32_t n);
// Copies min(max, 13) characters of the serial number (stopping at its zero);
// returns min(max, 13).
uint32_t zelk_api_get_serial_number(char* dst, uint32_t max);
// Restarts the process in place; returns only when that failed.
void zelk_api_reboot();

// --- Buffer pool (callers: p2_sc_sys_buffalloc and p2_rx_redir on the VM
// thread, while the OS loop is frozen; the I/O buffer layer's redirection)
struct SockBuffers;
struct IoBuffer;
SockBuffers& sock_buffers(uint8_t s);  // owner: socket table; socket s's buffer fields
uint32_t zelk_api_network_is_http(uint8_t socket);  // owner: packet interface; the HTTP flag
uint8_t ser_legacy_port_enabled(uint8_t port);  // owner: serial object; legacy parameters say enabled
uint8_t os_api_wln_enabled();  // owner: Wi-Fi (wln_enabled)
uint8_t os_api_ppp_enabled();  // owner: PPP (ppp_enabled)
void os_api_serial_allocate_buffer_pages();  // owner: serial object; closed ports only
void os_api_lsock_allocate_buffer_pages();   // owner: kernel sockets
IoBuffer* os_api_serial_get_io_buffer(uint8_t port);  // owner: serial object; null: no port
IoBuffer* os_api_lsock_get_io_buffer(uint8_t s);      // owner: kernel sockets; null: none

// --- Monitor protocol (owner: monitor; callers: the UDP layer with 0, the
// serial debug channel with 1). Processes the request in `str`, leaves the
// reply there and returns its length (0: nothing to send).
uint16_t proc_dbg_cmd(uint8_t cmd_src);
// Owner: the serial debug channel; caller: the OS loop, once a pass. Runs a
// request that came over a serial debug line (os_api_dbg_comm.h).
void os_api_dbg_comm_serve();

// --- The monitor's calls into other subsystems
// Owner: the own stack. The Ethernet MAC address (net.addr_ether), which the
// monitor compares with a request's address and puts before every reply.
uint8_t* os_api_net_mac();
// Owner: the own stack. Sends one UDP datagram: with debug = 1 the monitor
// message in `str` (to the recorded debugger while monitor_link.sendnotif
// is set, else to the sender of the current request), else the next
// datagram of socket s.
void os_api_send_udp(uint8_t debug, uint8_t s);
