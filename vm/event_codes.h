// The VM event codes by name, and their record code bytes, from the event
// table.
#pragma once

#include <cstdint>

enum EventCode : uint8_t {
#define ZELK_EVENT(code, byte, name, id, ...) EV_##id = code,
#include "vm/event_codes.def"
#undef ZELK_EVENT
};

inline constexpr unsigned EV_CODES = 64;  // the six code bits of a record byte

// The record code byte of event code `code` (0 for codes that are not used).
inline constexpr uint8_t ev2_record_byte(uint8_t code) {
  switch (code) {
#define ZELK_EVENT(code, byte, ...) \
  case code:                        \
    return byte;
#include "vm/event_codes.def"
#undef ZELK_EVENT
    default:
      return 0;
  }
}
