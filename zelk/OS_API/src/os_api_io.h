// The io object's state and the portable operations on I/O lines 0-59
// (60 is the no-line value of every line-mapping property).
#pragma once

#include <cstdint>

inline constexpr uint8_t IO_NUM_LINES = 60;

struct IoState {
  uint8_t num = 0;  // selected line, 0-60
  // Entry n is 1 when line n is mapped and no kernel driver uses it.
  // Computed once when the runtime starts; read-only afterwards.
  uint32_t avail[IO_NUM_LINES] = {};
  uint8_t int_num = 0;       // always 0: no interrupt lines on this platform
  uint32_t int_enabled = 0;  // kept and reported only
};
extern IoState io_state;

uint8_t comm_get_num_lines();
uint8_t comm_io_state_g(uint8_t n);  // level 0 or 1
void comm_io_state_s(uint8_t n, uint8_t level);
bool os_api_io_available(uint8_t n);
// is_high and set_high: as the comm_ calls, for available lines only.
uint8_t os_api_io_is_high(uint8_t n);
void os_api_io_set_high(uint8_t n, uint8_t level);

void os_api_io_init();  // start-up
