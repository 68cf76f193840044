// Random strings for the application.
#pragma once

#include <cstdint>

// Writes n characters from "0-9A-Za-z" as 16-bit values and a 16-bit zero at
// dst[n]. The generator is reseeded from the time in seconds on every call,
// so two calls within the same second give the same characters.
void zelk_api_gen_random(uint16_t* dst, int n);
