// The sys object (counters, run mode, version, serial number, restart,
// running host programs, debug print, watchdog, priority) and the small
// rtc, tpram and adc objects.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

inline constexpr uint16_t SYS_WDPERIOD_MAX = 3000;
inline constexpr uint32_t SYS_PRIORITY_HIGH = 500000;  // stored for the property value 2
inline constexpr uint16_t TPRAM_NVRAM_CAPACITY = 80;

// Kept for the life of the process: application restarts leave them.
struct SysState {
  uint16_t sys_wdperiod_var = SYS_WDPERIOD_MAX;
  uint8_t sys_wdautoreset_var = 1;
  uint32_t sys_priority_var = 1;
  uint32_t exception_log[5] = {};  // nothing on this platform writes it
};
extern SysState sys_state;

// The watchdog's prescaler code and reload for a period, as handed to the
// watchdog driver (which does nothing here).
void p2_set_wd_period(uint16_t period);
void p2_set_wd_ll(uint8_t prescaler, uint16_t reload);

// The argument and environment vectors of a program run: the argument text
// split at spaces (at most 30 pieces after the path), pieces ending with a
// backslash joined to the next with a space; the environment text split the
// same way (at most 31 entries, no joining).
struct ExecVectors {
  std::vector<std::string> argv;  // argv[0] is the program that is run
  std::vector<std::string> envp;  // empty: the child inherits the environment
};
ExecVectors p2_exec_vectors(const std::string& path, const std::string& args, const std::string& env);

// The clock in the device's calendar form: days since 2000-01-01 00:00:00
// local standard time, the minute of the day and the second.
struct RtcReading {
  uint16_t days;
  uint16_t minutes;
  uint8_t seconds;
};
RtcReading p2_rtc_reading(time_t now);
