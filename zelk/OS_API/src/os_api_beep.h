// The buzzer pattern: played by the beep object, stepped every 10 ms by the
// timer thread while the application runs.
#pragma once

#include <cstdint>

#include "zelk/OS_API/src/os_api_pat.h"

struct BeepState {
  Pattern beep;  // pat_beep is its red mask
  uint16_t beep_div_value = 0;  // kept for the application only: no pitch control
};
extern BeepState beep_state;

void serv_beep_pat();  // timer service
