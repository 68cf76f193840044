// Random strings for the application: zelk_api_gen_random (src/zelk_api.h).
// The generator is reseeded from the time in seconds on every call, so two
// calls within the same second give the same characters.
#pragma once

#include <cstdint>

#include "src/zelk_api.h"

// n bytes from the system's random source (for the monitor's login
// challenge); 1 on success, 0 on failure (logged).
int zelk_api_get_random_bytes(uint8_t* dst, uint32_t n);
