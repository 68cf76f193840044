// The UART driver: serial ports 0-4 on the TTYs "/dev/ttyS1" to
// "/dev/ttyS5" (under ZELK_ROOT when it is set), with termios line settings
// and the kernel's RS-485 requests, all through the device layer
// (src/device.h).
//
// Every call reports success as 1 and failure as 0 (logged with the
// system's error text); read and send report the byte count, 0 on error or
// when there is nothing to move (the descriptors are non-blocking).
#pragma once

#include <termios.h>

#include <cstdint>

inline constexpr uint8_t UART_PORTS = 5;

// The baud-rate table, indexed by a port's baudrate value.
struct TtySpeed {
  uint32_t rate;    // bit/s
  speed_t speed;    // the termios constant of that rate
};
inline constexpr uint8_t TTY_SPEEDS = 30;
const TtySpeed* dvc_tty_speedbyI(uint32_t index);  // null for 30 and above
const TtySpeed* dvc_tty_speedbyV(uint32_t rate);   // null when not in the table

// zelk_api_uart_reset_list (all ports closed at start-up) and
// zelk_api_uart_close_all (before a restart) are in src/zelk_api.h.

// Opens the port's TTY with the defaults: RS-485 off (RTS on send), raw
// 8 data bits, no parity, 9600 bit/s. An open port is closed first.
int zelk_api_uart_open(uint8_t port);
void zelk_api_uart_close(uint8_t port);  // flushes both directions first
uint32_t zelk_api_uart_read(uint8_t port, uint8_t* buf, uint32_t len);
uint32_t zelk_api_uart_send(uint8_t port, const uint8_t* buf, uint32_t len);
int zelk_api_uart_clear_input_buffer(uint8_t port);

int zelk_api_uart_set_bits(uint8_t port, uint8_t bits);               // 0: 7 bits, else 8
int zelk_api_uart_set_parity(uint8_t port, uint8_t parity);           // 0 none, 1 even, 2 odd, 3 mark, 4 space
int zelk_api_uart_set_flow_control(uint8_t port, uint8_t fc);         // 0 none, 1 RTS/CTS, 2 XON/XOFF
int zelk_api_uart_set_baudrate(uint8_t port, uint8_t index);          // index into the table
int zelk_api_uart_set_rs_mode(uint8_t port, uint8_t interface);       // 0 RS-232, 1 RS-485
int zelk_api_uart_set_direction_control(uint8_t port, uint8_t dir);   // 0 RTS for TX, 1 RTS for RX

// The port's descriptor, -1 when closed (tests and the debug channel).
int zelk_api_uart_fd(uint8_t port);
