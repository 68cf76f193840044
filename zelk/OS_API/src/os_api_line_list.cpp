// Parsing and formatting the comma-separated line lists.
#include "zelk/OS_API/src/os_api_line_list.h"

#include <algorithm>
#include <string>

uint8_t os_api_line_list_parse(const uint8_t* text, uint8_t len, uint8_t* entries, uint8_t max_entries,
                               uint8_t limit) {
  uint8_t count = 0;
  uint8_t value = 0;
  bool started = false;
  auto store = [&] {
    entries[count++] = std::min(value, limit);
    value = 0;
    started = false;
  };
  for (uint8_t i = 0; i < len && count < max_entries; ++i) {
    const uint8_t c = text[i];
    if (c >= '0' && c <= '9') {
      // Wraps before the limit applies: "300" becomes 44, which a limit of 50 leaves as it is.
      value = static_cast<uint8_t>(value * 10 + (c - '0'));
      started = true;
    } else if (c == ',') {
      store();
    } else if (c == ' ' && !started) {
      continue;
    } else {
      if (started) store();
      return count;
    }
  }
  if (started && count < max_entries) store();
  return count;
}

uint8_t os_api_line_list_format(const uint8_t* entries, uint8_t count, uint8_t* dst, uint8_t capacity) {
  uint8_t len = 0;
  for (uint8_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(entries[i]);
    if (i > 0) {
      // Later entries go in whole or not at all: 12 and 200 with capacity 5 give "12", since 2 + 1
      // + 3 exceeds 5. The first entry has no such test and may be cut.
      if (len + 1 + digits.size() > capacity) break;
      dst[len++] = ',';
    }
    for (char d : digits) {
      if (len == capacity) return len;
      dst[len++] = static_cast<uint8_t>(d);
    }
  }
  return len;
}
