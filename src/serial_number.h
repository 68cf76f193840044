// The device's serial number: 12 upper-case hexadecimal digits made at
// start-up from the 6 bytes of "/proc/kzpid".
#pragma once

// Reads "/proc/kzpid" (missing: twelve zero digits). 0 when it cannot be read.
int zelk_api_serial_number_init();

// Copies min(max, 13) characters (digits and the terminating zero, stopping
// after the zero) and returns min(max, 13).
int zelk_api_get_serial_number(char* dst, int max);
