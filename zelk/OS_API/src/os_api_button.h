// The MD button, debounced every 10 ms by the timer thread: a press or a
// release counts after 4 ticks in the new state and raises OS event 0x40 or
// 0xD0, which the OS loop passes to the application.
#pragma once

#include <cstdint>

struct ButtonState {
  uint8_t btn_dbnc_ctr = 3;  // 0-3
  uint8_t btnst = 0;         // 1 released; 0 pressed or not yet known
};
extern ButtonState button_state;

void serv_btn();  // timer service
