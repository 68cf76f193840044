// Calls from one subsystem into another, declared once so that caller,
// owner and any stand-in in pending_hooks.cpp agree on the signature.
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
void zelk_api_lcd_clear();
void zelk_api_lcd_close();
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

// --- OS main loop (callers: os_api_proc1, main_start, the OS event handlers)
void wln_init();
void wln_poll();
void os_api_buffers_reset();  // clears the buffer page table
void sock_init();
// Sets the network identity and opens the Ethernet interface; the
// ether_init result (non-zero: the interface failed).
int net_start();
void select_nic_ethernet();
void os_api_net_input();  // takes in and processes at most one frame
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
