// Fixed-width number texts and small parsers of the monitor protocol.
#include "zelk/OS_API/src/os_api_monitor_text.h"

namespace {

// The low `width` digits of v in `base`, most significant first.
void fixed_digits(uint32_t v, uint32_t base, int width, char* dst) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  for (int i = width - 1; i >= 0; --i, v /= base) dst[i] = DIGITS[v % base];
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

uint32_t parse_digits(const char* text, uint32_t n, uint32_t base) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int d = digit_value(text[i]);
    if (d >= static_cast<int>(base)) break;
    value = value * base + static_cast<uint32_t>(d);
  }
  return value;
}

uint32_t join_3b(uint8_t hi, uint16_t lo) { return static_cast<uint32_t>(hi) << 16 | lo; }

void split_3b(uint32_t v, uint8_t* hi, uint16_t* lo) {
  *hi = static_cast<uint8_t>(v >> 16);
  *lo = static_cast<uint16_t>(v);
}

}  // namespace

void char_to_str(uint8_t v, char* dst) { fixed_digits(v, 10, 3, dst); }
void char_to_hstr(uint8_t v, char* dst) { fixed_digits(v, 16, 2, dst); }
void int_to_str(uint16_t v, char* dst) { fixed_digits(v, 10, 5, dst); }
void int_to_hstr(uint16_t v, char* dst) { fixed_digits(v, 16, 4, dst); }
void u32_to_hstr(uint32_t v, char* dst) { fixed_digits(v, 16, 8, dst); }

// A zero terminator stops the parse like any other non-digit.
uint16_t str_to_int(const char* text, uint32_t n) { return static_cast<uint16_t>(parse_digits(text, n, 10)); }
uint16_t hstr_to_int(const char* text, uint32_t n) { return static_cast<uint16_t>(parse_digits(text, n, 16)); }
uint32_t hstr_to_u32(const char* text, uint32_t n) { return parse_digits(text, n, 16); }

uint32_t str_find_char(const char* text, char c, uint32_t length, uint32_t from) {
  if (from == 0) return 0;
  for (uint32_t i = from; i <= length; ++i) {
    if (text[i - 1] == c) return i;
  }
  return 0;
}

uint32_t copy_code_pram(const char* src, char* dst, uint32_t max) {
  uint32_t n = 0;
  for (; n < max && src[n] != '\0'; ++n) dst[n] = src[n];
  return n;
}

void sum_3b(uint8_t* hi, uint16_t* lo, uint8_t add_hi, uint16_t add_lo) {
  split_3b(join_3b(*hi, *lo) + join_3b(add_hi, add_lo), hi, lo);
}

void sub_3b(uint8_t* hi, uint16_t* lo, uint8_t sub_hi, uint16_t sub_lo) {
  split_3b(join_3b(*hi, *lo) - join_3b(sub_hi, sub_lo), hi, lo);
}

uint8_t comp_long_values(uint32_t a, uint32_t b) { return a == b ? 0 : (a > b ? 1 : 2); }
