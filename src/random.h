// Random strings for the application: zelk_api_gen_random, declared with its
// callers in os_api_hooks.h. The generator is reseeded from the time in
// seconds on every call, so two calls within the same second give the same
// characters.
#pragma once

#include "zelk/OS_API/src/os_api_hooks.h"

#include <cstdint>

// n bytes from the system's random source (for the monitor's login
// challenge); 1 on success, 0 on failure (logged).
int zelk_api_get_random_bytes(uint8_t* dst, uint32_t n);
