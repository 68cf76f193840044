// The device's serial number: 12 upper-case hexadecimal digits made at
// start-up from the 6 bytes of "/proc/kzpid".
#pragma once

#include "src/zelk_api.h"

// Reads "/proc/kzpid" (missing: twelve zero digits). 0 when it cannot be read.
int zelk_api_serial_number_init();

// zelk_api_get_serial_number (src/zelk_api.h) copies it out.
