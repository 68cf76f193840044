// Fixed-width number texts and small parsers of the monitor protocol's
// messages. Writers fill exactly their width (upper-case hexadecimal,
// leading zeros kept) and add no terminator.
#pragma once

#include <cstdint>

void char_to_str(uint8_t v, char* dst);     // 3 decimal digits
void char_to_hstr(uint8_t v, char* dst);    // 2 hexadecimal digits
void int_to_str(uint16_t v, char* dst);     // 5 decimal digits
void int_to_hstr(uint16_t v, char* dst);    // 4 hexadecimal digits
void u32_to_hstr(uint32_t v, char* dst);    // 8 hexadecimal digits

// At most n characters of decimal / hexadecimal (either case) digits, up to
// the first character that is not one, as a 16-bit (or 32-bit) value, 0 for
// none.
uint16_t str_to_int(const char* text, uint32_t n);
uint16_t hstr_to_int(const char* text, uint32_t n);
uint32_t hstr_to_u32(const char* text, uint32_t n);

// 1-based position of the first c at or after position `from` within the
// first `length` characters; 0 when there is none or `from` is 0 or beyond
// `length`.
uint32_t str_find_char(const char* text, char c, uint32_t length, uint32_t from);

// Copies a zero-terminated text of at most `max` characters (without the
// zero) to dst; returns the count.
uint32_t copy_code_pram(const char* src, char* dst, uint32_t max);

// Adds to / subtracts from the 24-bit value *hi * 65536 + *lo (wrapping at
// 24 bits).
void sum_3b(uint8_t* hi, uint16_t* lo, uint8_t add_hi, uint16_t add_lo);
void sub_3b(uint8_t* hi, uint16_t* lo, uint8_t sub_hi, uint16_t sub_lo);

// 0 when a == b, 1 when a > b, 2 when a < b (unsigned).
uint8_t comp_long_values(uint32_t a, uint32_t b);
