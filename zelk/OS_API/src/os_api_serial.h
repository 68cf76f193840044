// The serial port object: four ports, each a UART (RS-232 or RS-485) or the
// input of a Wiegand or Clock/Data card reader, over the drivers of
// src/uart.h and src/wiegand.h. Received data goes into the port's receive
// buffer, committed transmit data out of its transmit buffer (the I/O
// buffer layer, os_api_io_buffer.h).
//
// The OS loop polls every open port on each 10 ms tick
// (os_api_serial_check): at most 100 bytes or one reader record per port,
// escape sequences, the inter-character delay, autoclose, then the
// transmit side, raising the data-arrival, overrun, escape and data-sent
// events. The system calls (zelk/ST_ZELK/syscalls_ser.cpp) run on the VM
// thread. Both sides hold the global lock while they touch a port: the
// I/O buffers have no lock of their own, and a port may be closed by the
// poll (escape, autoclose) while the application works on it.
//
// ser_proc2_defaults is declared with the other objects' in
// vm/object_defaults.h.
#pragma once

#include <cstdint>

struct IoBuffer;

inline constexpr uint8_t SER_PORTS = 4;
inline constexpr uint32_t SER_INPUT_SIZE = 100;  // bytes taken per port and poll
inline constexpr uint32_t SER_ESC_SILENCE_MS = 100;
inline constexpr uint32_t SER_MAX_READER_BITS = 512;

enum SerMode : uint8_t { SER_MODE_UART = 0, SER_MODE_WIEGAND = 1, SER_MODE_CLOCK_DATA = 2 };
enum SerEscType : uint8_t { SER_ESC_OFF = 0, SER_ESC_THREE_AFTER_SILENCE = 1, SER_ESC_ONE = 2 };

// Why a port closes: the application and autoclose clear its receive
// buffer, a complete escape sequence keeps it for the application.
enum class SerClose : uint8_t { application, autoclose, escape };

// The line settings, applied to an open UART at once.
enum class SerLine : uint8_t { bits, parity, flowcontrol, baudrate, interface, dircontrol };

struct serial_port {
  IoBuffer* io_buffer = nullptr;  // created once, kept for the life of the process
  uint8_t enabled = 0;
  uint8_t bits = 1;         // 0: 7 data bits, else 8
  uint8_t parity = 0;       // 0 none, 1 even, 2 odd, 3 mark, 4 space
  uint8_t flowcontrol = 0;  // 0 none, 1 RTS/CTS, 2 XON/XOFF
  uint8_t baudrate = 5;     // index into the driver's table
  uint8_t interface = 0;    // 0 RS-232, 1 RS-485
  uint8_t dircontrol = 0;   // RS-485: 0 RTS for TX, 1 RTS for RX
  uint8_t mode = SER_MODE_UART;
  uint8_t esctype = SER_ESC_OFF;
  uint8_t escchar = 1;
  uint8_t esc_count = 0;             // escape characters matched in a row
  uint32_t last_chunk_ms = 0;        // when the last chunk of UART input was processed
  uint8_t awaiting_first_input = 1;  // until the first chunk since process start
  uint8_t interchardelay = 1;        // 10 ms units; 0 off
  uint32_t last_byte_ms = 0;         // when a byte was last accepted; 0 none
  uint8_t autoclose = 0;
  uint8_t arrival_fired = 0;  // a data-arrival event was queued since the port opened
  bool escape_pending = false;  // its escape event was refused by the full VM queue
};

struct SerialState {
  serial_port serial_ports[SER_PORTS];
  // Stored and read back only.
  uint8_t rtsmap[SER_PORTS];
  uint8_t ctsmap[SER_PORTS];
  uint8_t xonchar[SER_PORTS];
  uint8_t xoffchar[SER_PORTS];
  uint8_t input[SER_INPUT_SIZE];  // scratch of the poll, shared by the ports
};
extern SerialState ser_state;

uint8_t comm_get_num_uarts();  // 4

// Callers hold the global lock.
// Opens a closed port in its mode (the stored line settings applied to a
// UART); the port stays closed when its device does not open.
void os_api_serial_open_port(uint8_t port);
void os_api_serial_close_port(uint8_t port, SerClose cause);
// The line-setting rule: an unchanged value does nothing, a closed port
// stores it, an open reader ignores it, an open UART stores it only when the
// driver has applied it.
void os_api_serial_set_line(uint8_t port, SerLine setting, uint8_t value);
uint8_t os_api_serial_get_line(uint8_t port, SerLine setting);

void os_api_serial_init();  // start-up
void os_api_serial_check();  // OS loop, every 10 ms
bool os_api_serial_check_due();  // the next check has work
// Buffer pool: the legacy parameters say port enabled; the pages of the
// closed ports; a port's I/O buffer (null: no such port).
uint8_t ser_legacy_port_enabled(uint8_t port);
void os_api_serial_allocate_buffer_pages();
IoBuffer* os_api_serial_get_io_buffer(uint8_t port);
