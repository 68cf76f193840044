// Text helpers of the string, long and float system calls.
#include "zelk/ST_ZELK/syscalls_text.h"

#include <algorithm>
#include <array>
#include <cstring>

// Initialising len also fills chars, which is left without an initialiser and gets no terminating
// zero here.
StringParam::StringParam(uint32_t k) : len(os_api_user_buffer_get_string(k, reinterpret_cast<uint8_t*>(chars))) {}

namespace {

// "00" to "99".
constexpr std::array<char, 200> DECIMAL_PAIRS = [] {
  std::array<char, 200> pairs{};
  for (unsigned i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Digits of v in base 2^shift (or 10 when shift is 0), no leading zeros,
// written backwards from the end of `out` (prefix and 32 digits fit).
std::string_view format_digits(uint32_t v, unsigned shift, std::string_view prefix, char* out) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  char* p = out + FORMAT_ROOM;
  if (shift == 0) {
    for (; v >= 100; v /= 100) {  // two digits a division
      p -= 2;
      std::memcpy(p, DECIMAL_PAIRS.data() + 2 * (v % 100), 2);
    }
    if (v >= 10) {
      p -= 2;
      std::memcpy(p, DECIMAL_PAIRS.data() + 2 * v, 2);
    } else {
      *--p = DIGITS[v];
    }
  } else {
    const uint32_t mask = (1u << shift) - 1;
    do {
      *--p = DIGITS[v & mask];
      v >>= shift;
    } while (v != 0);
  }
  p -= prefix.size();
  std::copy(prefix.begin(), prefix.end(), p);
  return {p, static_cast<size_t>(out + FORMAT_ROOM - p)};
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base used, so the parser stops at this character.
  return 99;
}

}  // namespace

std::string_view format_unsigned(uint32_t v, char* out) { return format_digits(v, 0, "", out); }

std::string_view format_signed(int32_t v, char* out) {
  if (v >= 0) return format_unsigned(static_cast<uint32_t>(v), out);
  // Negating as unsigned also works for the lowest value, giving 2147483648.
  return format_digits(0u - static_cast<uint32_t>(v), 0, "-", out);
}

std::string_view format_hex(uint32_t v, char* out) { return format_digits(v, 4, "&h", out); }
std::string_view format_bin(uint32_t v, char* out) { return format_digits(v, 1, "&b", out); }

uint32_t parse_vm_value(std::string_view text, size_t min_radix_len) {
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && text[i] == ' ') ++i;
  };
  skip_blanks();
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
    skip_blanks();
  }
  int base = 10;
  if (i < text.size() && text[i] == '&') {
    // min_radix_len must be at least 2, because the character after '&' is read next.
    if (text.size() - i < min_radix_len) return 0;
    const char kind = text[i + 1];
    if (kind == 'h' || kind == 'H') {
      base = 16;
    } else if (kind == 'b' || kind == 'B') {
      base = 2;
    } else {
      return 0;
    }
    i += 2;
  }
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const int d = digit_value(text[i]);
    // The first character that is no digit of the base ends the number: "12x" gives 12, "&b102"
    // gives 2.
    if (d >= base) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return negative ? 0u - value : value;
}

bool read_rdata(uint32_t offset, uint32_t len, void* dst) {
  const uint8_t* src = rdata_range(offset, len);
  if (src == nullptr) return false;
  std::memcpy(dst, src, len);
  return true;
}
