// Text helpers of the string, long and float system calls.
#include "zelk/ST_ZELK/syscalls_text.h"

#include <algorithm>

#include "vm/loader.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_flash.h"

void store_vm_string(uint32_t k, std::string_view text) {
  const size_t n = std::min<size_t>(text.size(), os_api_user_buffer_get_string_max_length(k));
  os_api_user_buffer_set_string(k, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint8_t>(n));
}

StringParam::StringParam(uint32_t k) : len(os_api_user_buffer_get_string(k, reinterpret_cast<uint8_t*>(chars))) {}

namespace {

// Digits of v in base 2^shift (or 10 when shift is 0), no leading zeros.
std::string_view format_digits(uint32_t v, unsigned shift, std::string_view prefix, char* out) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  char rev[32];
  size_t n = 0;
  do {
    if (shift == 0) {
      rev[n++] = DIGITS[v % 10];
      v /= 10;
    } else {
      rev[n++] = DIGITS[v & ((1u << shift) - 1)];
      v >>= shift;
    }
  } while (v != 0);
  std::copy(prefix.begin(), prefix.end(), out);
  std::reverse_copy(rev, rev + n, out + prefix.size());
  return {out, prefix.size() + n};
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::string_view format_unsigned(uint32_t v, char* out) { return format_digits(v, 0, "", out); }

std::string_view format_signed(int32_t v, char* out) {
  if (v >= 0) return format_unsigned(static_cast<uint32_t>(v), out);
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
    if (d >= base) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  return negative ? 0u - value : value;
}

bool read_rdata(uint32_t offset, uint32_t len, void* dst) {
  const uint64_t addr = static_cast<uint64_t>(project.base_rdata) + offset;
  if (len == 0 || FLASH_APP_BASE + addr + len > FLASH_APP_READ_END) return false;
  fl_get_new(static_cast<uint32_t>(addr), len, dst);
  return true;
}
