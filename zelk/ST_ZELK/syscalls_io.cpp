// The io object: select a line, set its direction, read and write its level.
// The 8-bit port calls and the interrupt check keep their do-nothing
// defaults: this platform has no ports and no line interrupts.
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "src/io.h"
#include "zelk/OS_API/src/os_api_io.h"

void p2_sc_io_num_get() { p2_get_param8(io_state.num); }
void p2_sc_io_num_set() { p2_set_param8(&io_state.num, IO_NUM_LINES); }

void p2_sc_io_enabled_get() {
  const uint8_t n = io_state.num;
  p2_get_param32(os_api_io_available(n) && zelk_api_io_is_output(n) != 0 ? 1 : 0);
}

void p2_sc_io_enabled_set() {
  if (os_api_io_available(io_state.num)) zelk_api_io_set_output(io_state.num, os_api_user_buffer_get_u8(0));
}

void p2_sc_io_state_get() { p2_get_param32(os_api_io_is_high(io_state.num) != 0 ? 1 : 0); }
void p2_sc_io_state_set() { os_api_io_set_high(io_state.num, os_api_user_buffer_get_u8(0)); }

// lineget(line) -> level: the result variable's address follows the line.
void p2_sc_io_lineget() {
  const uint8_t level = os_api_io_is_high(os_api_user_buffer_get_u8(0)) != 0 ? 1 : 0;
  user_buffer_store(os_api_user_buffer_get_u32(1), 4, level);
}

void p2_sc_io_lineset() { os_api_io_set_high(os_api_user_buffer_get_u8(0), os_api_user_buffer_get_u8(1)); }

void p2_sc_io_state_invert() {
  const uint8_t n = os_api_user_buffer_get_u8(0);
  if (os_api_io_available(n)) comm_io_state_s(n, comm_io_state_g(n) != 0 ? 0 : 1);
}

void p2_sc_io_intnum_get() { p2_get_param8(io_state.int_num); }
void p2_sc_io_intnum_set() { p2_set_param8(&io_state.int_num, 0); }
void p2_sc_io_intenabled_g() { p2_get_param8(io_state.int_enabled != 0 ? 1 : 0); }
void p2_sc_io_intenabled_s() { io_state.int_enabled = os_api_user_buffer_get_u8(0); }
