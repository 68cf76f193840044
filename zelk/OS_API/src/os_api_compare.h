// The comparison modes of the file search calls (flash disk and host files):
// whether a comparison result c (<0, 0, >0, as memcmp gives it) counts as a
// match in the given mode.
#pragma once
#include <cstdint>

inline bool os_api_compare_mode_holds(uint8_t mode, int c) {
  switch (mode) {
    case 0: return c == 0;
    case 1: return c != 0;
    case 2: return c > 0;
    case 3: return c >= 0;
    case 4: return c < 0;
    case 5: return c <= 0;
    default: return false;
  }
}
