// The monitor protocol in-process for the fuzz targets: the virtual board
// (its EEPROM and MD button) in a directory of its own, a debug project
// loaded, and a stand-in for the VM thread that answers the monitor's
// hand-offs (a system call to run, a machine to stop) without running any
// code, so that no request can reach the host through a system call.
#pragma once

#include <string>

#include "tests/fuzz/fuzz.h"

namespace zelk::fuzz {

// "_[0.1.2.3.4.200]": the own MAC's address prefix for requests.
inline const std::string TO_ME = "_[0.1.2.3.4.200]";

// Once: the board, its directory as the current one, the stand-in thread.
void monitor_init();
// Only the stand-in for the VM thread (for targets that reach the monitor
// through the stack).
void start_stand_in_vm();
// Per input: erased monitor records in the EEPROM, no login, the debug
// project loaded and stopped, the queues empty.
void monitor_reset();
// One request through proc_dbg_cmd from the network (station 0 or 1) or
// the serial channel; the reply, checked to fit and to name this device.
std::string monitor_request(const std::string& request, bool serial, uint8_t station);
// The right login response to the challenge now outstanding, from the
// password the EEPROM holds.
std::string monitor_login_response();

}  // namespace zelk::fuzz
