// The io object's portable operations on I/O lines.
#include "zelk/OS_API/src/os_api_io.h"

#include "src/io.h"
#include "vm/object_defaults.h"

IoState io_state;

uint8_t comm_get_num_lines() { return IO_NUM_LINES; }

uint8_t comm_io_state_g(uint8_t n) { return static_cast<uint8_t>(zelk_api_io_is_high(n)); }

void comm_io_state_s(uint8_t n, uint8_t level) { zelk_api_io_set_high(n, level); }

// The range test comes first so that the no-line value 60 cannot index the 60-entry table.
bool os_api_io_available(uint8_t n) { return n < IO_NUM_LINES && io_state.avail[n] != 0; }

uint8_t os_api_io_is_high(uint8_t n) { return os_api_io_available(n) ? comm_io_state_g(n) : 0; }

void os_api_io_set_high(uint8_t n, uint8_t level) {
  if (os_api_io_available(n)) comm_io_state_s(n, level);
}

void os_api_io_init() {
  for (uint8_t n = 0; n < IO_NUM_LINES; ++n) io_state.avail[n] = static_cast<uint32_t>(zelk_api_io_is_available(n));
}

void io_proc2_defaults() { io_state.int_num = 0; }
