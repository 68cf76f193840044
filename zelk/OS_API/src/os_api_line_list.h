// Line lists: comma-separated decimal numbers naming I/O lines (or codes),
// one grammar for every object that takes them.
#pragma once

#include <cstdint>

// Parses `text`: digits accumulate (value x 10 + digit, modulo 256); ","
// stores the entry (0 without digits) and starts the next; a space after
// digits ends the list, one before them is skipped; any other character
// ends it; a started entry is stored at the end. At most `max_entries`
// entries, each limited to `limit`. Returns the count.
uint8_t os_api_line_list_parse(const uint8_t* text, uint8_t len, uint8_t* entries, uint8_t max_entries,
                               uint8_t limit);
// Formats entries as "1,2,3" into at most `capacity` characters: digits as
// far as they fit, a comma only when the next entry fits after it. Returns
// the length.
uint8_t os_api_line_list_format(const uint8_t* entries, uint8_t count, uint8_t* dst, uint8_t capacity);
