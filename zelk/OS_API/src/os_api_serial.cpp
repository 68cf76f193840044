// The serial port object: UARTs and card readers, their buffers and events.
#include "zelk/OS_API/src/os_api_serial.h"

#include <cstring>

#include "src/uart.h"
#include "src/wiegand.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_timer.h"

namespace {

constexpr uint8_t XON = 17, XOFF = 19;

void set_stored_values(SerialState& st, uint8_t p) {
  st.rtsmap[p] = st.ctsmap[p] = p;
  st.xonchar[p] = XON;
  st.xoffchar[p] = XOFF;
}

// The ports' I/O buffers exist from the start, so that the object is never
// without them (in-process tests, calls before start-up).
SerialState initial_state() {
  SerialState st{};
  for (uint8_t p = 0; p < SER_PORTS; ++p) {
    st.serial_ports[p].io_buffer = os_api_io_buffer_init();
    set_stored_values(st, p);
  }
  return st;
}

}  // namespace

SerialState ser_state = initial_state();

namespace {

serial_port& port_rec(uint8_t p) { return ser_state.serial_ports[p]; }

uint32_t now_ms() { return timer_state.sys_timercountms.load(); }

// Wrap-safe "now is not before since + span".
bool elapsed(uint32_t since, uint32_t span) { return now_ms() - since >= span; }

// The two-byte record (code byte, port) through the port's enable flag;
// true when the event was due but the full queue refused it (the flag is
// back at 1: the caller raises it again at the next poll).
bool fire_event(uint8_t p, EventCode code, ev_flag* flags) {
  const uint8_t record[] = {ev2_record_byte(code), p};
  const bool due = flags[p].load() == EV_ENABLED;
  return ev2_raise(flags[p], record) != 0 && due;
}

struct LineField {
  uint8_t serial_port::*field;
  uint8_t limit;
  int (*apply)(uint8_t port, uint8_t value);
};

// The rows must stay in the order of SerLine, whose value is the index. A limit of 255 lets every
// value through, while a baudrate of 40 is cut to 22.
constexpr LineField line_fields[] = {
    {&serial_port::bits, 255, zelk_api_uart_set_bits},
    {&serial_port::parity, 255, zelk_api_uart_set_parity},
    {&serial_port::flowcontrol, 255, zelk_api_uart_set_flow_control},
    {&serial_port::baudrate, 22, zelk_api_uart_set_baudrate},
    {&serial_port::interface, 1, zelk_api_uart_set_rs_mode},
    {&serial_port::dircontrol, 1, zelk_api_uart_set_direction_control},
};

const LineField& line_field(SerLine s) { return line_fields[static_cast<uint8_t>(s)]; }

void apply_line_settings(uint8_t p) {
  for (const LineField& f : line_fields) f.apply(p, port_rec(p).*f.field);
}

void add_byte_to_rx_buffer(uint8_t p, uint8_t c) {
  // A byte the buffer did not take leaves last_byte_ms alone, so it does not prolong the
  // inter-character delay.
  if (os_api_io_buffer_add_bytes_to_rx_buffer(port_rec(p).io_buffer, &c, 1) == 0) return;
  // 0 means "no byte since the reset": a byte taken at millisecond 0 counts
  // as taken at 1, so that its data-arrival event is not lost.
  const uint32_t t = now_ms();
  port_rec(p).last_byte_ms = t != 0 ? t : 1;
}

bool belongs_to_escape_sequence(const serial_port& sp, uint8_t c) {
  switch (sp.esctype) {
    case SER_ESC_THREE_AFTER_SILENCE:
      // Before the first chunk there is no time to measure silence from, so nothing counts as an
      // escape character. last_chunk_ms changes only after a whole chunk, so the silence is the
      // gap before the chunk and not between its bytes.
      return sp.awaiting_first_input == 0 && elapsed(sp.last_chunk_ms, SER_ESC_SILENCE_MS) && c == sp.escchar;
    case SER_ESC_ONE:
      return sp.esc_count == 0 && c == sp.escchar;
    default:
      return false;
  }
}

bool escape_complete(const serial_port& sp) { return sp.esc_count == (sp.esctype == SER_ESC_ONE ? 1 : 3); }

// At most one escape character is taken per chunk; every stored byte resets
// the count.
void handle_uart_input(uint8_t p, uint32_t n) {
  serial_port& sp = port_rec(p);
  const uint8_t* in = ser_state.input;
  bool taken = false;
  for (uint32_t i = 0; i < n;) {
    if (!taken && belongs_to_escape_sequence(sp, in[i])) {
      ++sp.esc_count;
      ++i;
      if (escape_complete(sp)) {
        sp.esc_count = 0;
        os_api_serial_close_port(p, SerClose::escape);
        sp.escape_pending = fire_event(p, EV_SER_ESC, ev_state.en_ev2_ser_esc);
        break;  // the rest of the chunk is dropped
      }
      taken = true;
      if (i == n) break;
    }
    sp.esc_count = 0;
    add_byte_to_rx_buffer(p, in[i]);
    ++i;
  }
  sp.awaiting_first_input = 0;
  sp.last_chunk_ms = now_ms();
}

// Reader bits become "0"/"1" characters, the most significant bit first.
void handle_reader_input(uint8_t p, uint32_t bits) {
  for (uint32_t i = 0; i < bits; ++i) {
    // Bit 10, for example, is in input[1], shifted right by 5.
    const bool one = (ser_state.input[i / 8] >> (7 - i % 8) & 1) != 0;
    add_byte_to_rx_buffer(p, one ? '1' : '0');
  }
}

void fill_input_buffer(uint8_t p) {
  serial_port& sp = port_rec(p);
  const uint32_t free_space = os_api_io_buffer_get_free_rx_buffer_size(sp.io_buffer);
  std::memset(ser_state.input, 0, sizeof ser_state.input);
  const bool uart = sp.mode == SER_MODE_UART;
  uint32_t n = uart ? zelk_api_uart_read(p, ser_state.input, SER_INPUT_SIZE)
                    : zelk_api_wiegand_read(p, ser_state.input, WIEGAND_DATA_BYTES);
  // A record announcing more bits than it can carry gives what it carries.
  if (!uart && n > SER_MAX_READER_BITS) n = SER_MAX_READER_BITS;
  if (n == 0 || os_api_io_buffer_get_rx_buffer_size(sp.io_buffer) == 0) return;
  if (n > free_space) {
    n = free_space;
    fire_event(p, EV_SER_OVERRUN, ev_state.en_ev2_ser_overrun);
  }
  if (uart) {
    handle_uart_input(p, n);
  } else {
    handle_reader_input(p, n);
  }
}

bool interchardelay_passed(const serial_port& sp) {
  // The delay is in units of 10 ms: a value of 5 passes 50 ms after the last stored byte.
  return sp.last_byte_ms != 0 && elapsed(sp.last_byte_ms, 10u * sp.interchardelay);
}

void handle_interchardelay_autoclose(uint8_t p) {
  const serial_port& sp = port_rec(p);
  // Autoclose clears the receive buffer, so it waits until a data-arrival event has been queued
  // for this opening.
  if (sp.enabled && sp.autoclose && sp.arrival_fired && sp.interchardelay && interchardelay_passed(sp)) {
    os_api_serial_close_port(p, SerClose::autoclose);
  }
}

void generate_data_arrival_event(uint8_t p) {
  serial_port& sp = port_rec(p);
  if (ev_state.en_ev2_ser_data[p].load() != EV_ENABLED) return;
  if (os_api_io_buffer_get_rx_bytes_in_buffer(sp.io_buffer) == 0) return;
  if (sp.interchardelay != 0 && !interchardelay_passed(sp)) return;
  fire_event(p, EV_SER_DATA, ev_state.en_ev2_ser_data);
  sp.arrival_fired = 1;
}

void check_incoming_data(uint8_t p) {
  // Autoclose is tested before the arrival event, so a port stays open at least until the poll
  // after the one that raised the event. After an escape close the bytes kept in the buffer can
  // still raise the event.
  fill_input_buffer(p);
  handle_interchardelay_autoclose(p);
  generate_data_arrival_event(p);
}

void send_commited_data(uint8_t p) {
  const serial_port& sp = port_rec(p);
  if (!sp.enabled || sp.mode != SER_MODE_UART) return;
  IoBuffer* io = sp.io_buffer;
  const uint32_t n = os_api_io_buffer_get_commited_tx_bytes_in_buffer(io);
  if (n == 0) return;
  const uint32_t written = zelk_api_uart_send(p, os_api_io_buffer_get_tx_buffer(io), n);
  // The driver may take only part of the data. What it did not take stays in the buffer for the
  // next poll.
  if (written != 0) os_api_io_buffer_remove_bytes_from_tx_buffer(io, written);
}

// The threshold is one-shot: kept when the queue refuses the event, so
// that the next poll raises it again.
void generate_data_sent_event(uint8_t p) {
  IoBuffer* io = port_rec(p).io_buffer;
  const uint32_t threshold = io->notify_sent_threshold;
  if (os_api_io_buffer_is_below_notifysent_threshold(io) == 0) return;
  ev_state.en_ev2_ser_sent[p].store(EV_ENABLED);
  if (fire_event(p, EV_SER_SENT, ev_state.en_ev2_ser_sent)) io->notify_sent_threshold = threshold;
}

// The escape closed the port, which the poll then passes by: its event, if
// the queue refused it, is raised again here.
void retry_escape_event(uint8_t p) {
  serial_port& sp = port_rec(p);
  if (sp.escape_pending) sp.escape_pending = fire_event(p, EV_SER_ESC, ev_state.en_ev2_ser_esc);
}

void close_device(uint8_t p) {
  // The driver is chosen by the current mode, so the mode must not change while the port is open.
  if (port_rec(p).mode == SER_MODE_UART) {
    zelk_api_uart_close(p);
  } else {
    zelk_api_wiegand_close(p);
  }
}

}  // namespace

uint8_t comm_get_num_uarts() { return SER_PORTS; }

// Every port closed with its defaults and empty buffers without pages (the
// records keep their I/O buffers).
void os_api_serial_init() {
  GlobalLock lock;
  for (uint8_t p = 0; p < SER_PORTS; ++p) {
    serial_port& sp = port_rec(p);
    if (sp.enabled) close_device(p);
    // The pointer is kept aside because resetting the record would set it to null.
    IoBuffer* io = sp.io_buffer;
    *io = IoBuffer{};
    sp = serial_port{};
    sp.io_buffer = io;
    set_stored_values(ser_state, p);
  }
}

void ser_proc2_defaults() {
  GlobalLock lock;
  for (uint8_t p = 0; p < SER_PORTS; ++p) set_stored_values(ser_state, p);
}

void os_api_serial_allocate_buffer_pages() {
  GlobalLock lock;
  for (serial_port& sp : ser_state.serial_ports) {
    if (!sp.enabled) os_api_io_buffer_allocate(sp.io_buffer);
  }
}

IoBuffer* os_api_serial_get_io_buffer(uint8_t port) {
  return port < SER_PORTS ? port_rec(port).io_buffer : nullptr;
}

// The legacy buffers never get pages on this host (no call requests them);
// an open port keeps whatever it has.
uint8_t ser_legacy_port_enabled(uint8_t port) { return port < SER_PORTS ? port_rec(port).enabled : 0; }

void os_api_serial_open_port(uint8_t p) {
  serial_port& sp = port_rec(p);
  if (sp.enabled) return;
  bool opened;
  if (sp.mode == SER_MODE_UART) {
    opened = zelk_api_uart_open(p) != 0;
    // Driver settings are applied only to an open UART, so values stored while the port was closed
    // are passed on here.
    if (opened) apply_line_settings(p);  // a setting the driver refuses keeps its default
  } else {
    opened = zelk_api_wiegand_open(p, sp.mode == SER_MODE_CLOCK_DATA) != 0;
  }
  if (opened) sp.enabled = 1;
  // Autoclose must wait for a new arrival event and not act on one from the previous opening.
  sp.arrival_fired = 0;
}

void os_api_serial_close_port(uint8_t p, SerClose cause) {
  serial_port& sp = port_rec(p);
  // Closing a closed port does nothing, so data kept after an escape sequence survives a later
  // close.
  if (!sp.enabled) return;
  sp.enabled = 0;
  close_device(p);
  if (cause != SerClose::escape) os_api_io_buffer_rxclear(sp.io_buffer);
}

void os_api_serial_set_line(uint8_t p, SerLine setting, uint8_t value) {
  serial_port& sp = port_rec(p);
  const LineField& f = line_field(setting);
  // The value is limited before it is compared, so setting baudrate 40 when 22 is stored counts as
  // unchanged.
  if (value > f.limit) value = f.limit;
  if (value == sp.*f.field) return;
  if (!sp.enabled) {
    sp.*f.field = value;
  } else if (sp.mode == SER_MODE_UART && f.apply(p, value) != 0) {
    sp.*f.field = value;
  }
}

uint8_t os_api_serial_get_line(uint8_t p, SerLine setting) { return port_rec(p).*line_field(setting).field; }

bool os_api_serial_check_due() {
  GlobalLock lock;
  for (uint8_t p = 0; p < SER_PORTS; ++p)
    if (port_rec(p).enabled || port_rec(p).escape_pending) return true;
  return false;
}

void os_api_serial_check() {
  for (uint8_t p = 0; p < SER_PORTS; ++p) {
    GlobalLock lock;
    retry_escape_event(p);
    if (!port_rec(p).enabled) continue;
    check_incoming_data(p);
    send_commited_data(p);
    generate_data_sent_event(p);
  }
}
