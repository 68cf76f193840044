// The ser object's system calls. Each works on the port selected by
// ser_num and holds the global lock: the OS loop's poll works on the same
// port records and I/O buffers.
#include <algorithm>

#include "src/uart.h"
#include "src/wiegand.h"
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_serial.h"

namespace {

constexpr uint8_t SER_MODE_MAX = 2;
constexpr uint8_t SER_ESCTYPE_MAX = 2;
constexpr uint8_t SER_RTSMAP_MAX = 60;  // I/O lines; 60 is no line
constexpr uint8_t SER_CTSMAP_MAX = 0;   // no interrupt lines

// ser_num is limited to the ports by its setter and by the event dispatch.
uint8_t port() { return std::min<uint8_t>(ev_state.ser_num, SER_PORTS - 1); }
serial_port& rec() { return ser_state.serial_ports[port()]; }
IoBuffer* io() { return rec().io_buffer; }

void get_u8(uint8_t v) {
  GlobalLock lock;
  p2_get_param8(v);
}

void set_u8(uint8_t* field, uint8_t max) {
  GlobalLock lock;
  p2_set_param8(field, max);
}

void get_line(SerLine s) {
  GlobalLock lock;
  p2_get_param8(os_api_serial_get_line(port(), s));
}

void set_line(SerLine s) {
  GlobalLock lock;
  os_api_serial_set_line(port(), s, os_api_user_buffer_get_u8(0));
}

// An I/O buffer operation, under the lock.
void io_call(void (*op)(IoBuffer*)) {
  GlobalLock lock;
  op(io());
}

void io_call_if(bool want_open, void (*op)(IoBuffer*)) {
  GlobalLock lock;
  if ((rec().enabled != 0) == want_open) op(io());
}

// The legacy circular buffer of the selected port (0: none).
uint32_t legacy_handle(bool tx) {
  return static_cast<uint32_t>(buff_state.uart_buff_addr_arr[2 * port() + (tx ? 1 : 0)]) * CBUFF_PAGE_SIZE;
}

}  // namespace

void p2_sc_ser_num_get() { get_u8(ev_state.ser_num); }
void p2_sc_ser_num_set() { set_u8(&ev_state.ser_num, SER_PORTS - 1); }
void p2_sc_ser_numofports_get() { get_u8(comm_get_num_uarts()); }

void p2_ser_enabled_g() {
  GlobalLock lock;
  p2_get_param8(rec().enabled);
}

void p2_sc_ser_enabled_s() {
  GlobalLock lock;
  if (os_api_user_buffer_get_u8(0) != 0) {
    os_api_serial_open_port(port());
  } else {
    os_api_serial_close_port(port(), SerClose::application);
  }
}

void p2_sc_bb_g() { get_line(SerLine::bits); }
void p2_sc_bits_s() { set_line(SerLine::bits); }
void p2_sc_par_g() { get_line(SerLine::parity); }
void p2_sc_parity_s() { set_line(SerLine::parity); }
void p2_sc_ser_fc_g() { get_line(SerLine::flowcontrol); }
void p2_sc_ser_fc_s() { set_line(SerLine::flowcontrol); }
void p2_sc_lser_baud_g() { get_line(SerLine::baudrate); }
void p2_sc_lser_baud_s() { set_line(SerLine::baudrate); }
void p2_sc_ser_if_g() { get_line(SerLine::interface); }
void p2_sc_ser_if_s() { set_line(SerLine::interface); }
void p2_sc_ser_dircontrol_g() { get_line(SerLine::dircontrol); }
void p2_sc_ser_dircontrol_s() { set_line(SerLine::dircontrol); }

void p2_sc_ser_mode_g() { get_u8(rec().mode); }
void p2_sc_ser_mode_s() {
  GlobalLock lock;
  if (rec().enabled == 0) p2_set_param8(&rec().mode, SER_MODE_MAX);
}

void p2_sc_ser_icdel_g() { get_u8(rec().interchardelay); }
// A new delay counts from the next accepted byte.
void p2_sc_ser_icdel_s() {
  GlobalLock lock;
  p2_set_param8(&rec().interchardelay, 255);
  if (rec().interchardelay != 0) rec().last_byte_ms = 0;
}

void p2_sc_ser_autoclose_g() { get_u8(rec().autoclose); }
void p2_sc_ser_autoclose_s() { set_u8(&rec().autoclose, 255); }
void p2_sc_ser_escchar_g() { get_u8(rec().escchar); }
void p2_sc_ser_escchar_s() { set_u8(&rec().escchar, 255); }
void p2_sc_ser_esctype_g() { get_u8(rec().esctype); }
void p2_sc_ser_esctype_s() { set_u8(&rec().esctype, SER_ESCTYPE_MAX); }

void p2_sc_ser_rtsmap_g() { get_u8(ser_state.rtsmap[port()]); }
void p2_sc_ser_rtsmap_s() { set_u8(&ser_state.rtsmap[port()], SER_RTSMAP_MAX); }
void p2_sc_ser_ctsmap_g() { get_u8(ser_state.ctsmap[port()]); }
void p2_sc_ser_ctsmap_s() { set_u8(&ser_state.ctsmap[port()], SER_CTSMAP_MAX); }
void p2_ser_xonchar_g() { get_u8(ser_state.xonchar[port()]); }
void p2_ser_xonchar_s() { set_u8(&ser_state.xonchar[port()], 255); }
void p2_ser_xoffchar_g() { get_u8(ser_state.xoffchar[port()]); }
void p2_ser_xoffchar_s() { set_u8(&ser_state.xoffchar[port()], 255); }

// --- Buffers

void p2_sc_ser_rxbuffrq() { io_call_if(false, os_api_io_buffer_rxbuffrq); }
void p2_sc_ser_txbuffrq() { io_call_if(false, os_api_io_buffer_txbuffrq); }
void p2_sc_ser_rxbuffsize_g() { io_call(os_api_io_buffer_rxbuffsize); }
void p2_sc_ser_txbuffsize_g() { io_call(os_api_io_buffer_txbuffsize); }
void p2_sc_ser_rxlen_g() { io_call(os_api_io_buffer_rxlen); }
void p2_sc_ser_txlen_g() { io_call(os_api_io_buffer_txlen); }
void p2_sc_ser_txfree_get() { io_call(os_api_io_buffer_txfree); }
void p2_sc_ser_getdata() { io_call(os_api_io_buffer_getdata); }
void p2_sc_ser_peekdata() { io_call(os_api_io_buffer_peekdata); }
void p2_sc_ser_setdata() { io_call(os_api_io_buffer_setdata); }
void p2_sc_ser_send() { io_call(os_api_io_buffer_send); }
void p2_sc_ser_newtxlen() { io_call(os_api_io_buffer_newtxlen); }
void p2_sc_ser_notifysent() { io_call(os_api_io_buffer_notifysent); }
void p2_sc_ser_sinkdata_g() { io_call(os_api_io_buffer_sinkdata_get); }
void p2_sc_ser_sinkdata_s() { io_call(os_api_io_buffer_sinkdata_set); }
void p2_sc_ser_txclear() { io_call_if(false, os_api_io_buffer_txclear); }

// What the device holds goes first, so that nothing older than the clear
// arrives after it.
void p2_sc_ser_rxclear() {
  GlobalLock lock;
  if (rec().enabled == 0) return;
  if (rec().mode == SER_MODE_UART) {
    zelk_api_uart_clear_input_buffer(port());
  } else {
    zelk_api_wiegand_clear_input_buffer(port());
  }
  os_api_io_buffer_rxclear(io());
}

void p2_sc_ser_redir() {
  GlobalLock lock;
  os_api_io_buffer_redir(io());
  os_api_io_buffer_allocate_rx_for_redir(io());
}

// --- The legacy circular buffers (no pages on this host unless a request
// gave them some)

void p2_ser_gettxdata() {
  GlobalLock lock;
  const uint32_t h = legacy_handle(true);
  const uint32_t n = std::min<uint32_t>(os_api_user_buffer_get_u16(0), os_api_user_buffer_get_string_max_length(2));
  uint8_t data[255];
  const uint16_t got = cbuff_fetch(h, data, n);
  cbuff_rt_commit(h);
  os_api_user_buffer_set_string(2, data, static_cast<uint8_t>(got));
}

void p2_ser_setcommitrxdata() {
  GlobalLock lock;
  const uint32_t h = legacy_handle(false);
  uint8_t text[255];
  const uint8_t len = os_api_user_buffer_get_string(0, text);
  cbuff_store(h, text, len);
  cbuff_wt_commit(h);
}

// div9600, the port enable state, brate, the old baudrate slot and the
// redirection readback have no effect and give no result: their weak
// defaults stand.
