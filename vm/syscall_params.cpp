// The VM data memory and the checked parameter accessors of the system calls.
#include "vm/syscall_params.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

alignas(256) uint8_t user_buffer[USER_BUFF_SIZE];
SyscallState syscall_state;

// The memcpy cases below copy in host byte order, so a big-endian host would disagree with the
// byte loops.
static_assert(std::endian::native == std::endian::little, "data memory is little-endian");

uint8_t os_api_user_buffer_get_u8_max(uint32_t k, uint8_t max) {
  return std::min(os_api_user_buffer_get_u8(k), max);
}

uint8_t os_api_user_buffer_get_string(uint32_t k, uint8_t* dst) {
  const VmString s = os_api_user_buffer_string(k);
  if (s.len != 0) std::memcpy(dst, s.chars(), s.len);
  return s.len;
}

void os_api_user_buffer_set_string(uint32_t k, const uint8_t* src, uint8_t len) {
  uint8_t* p = user_buffer_range(os_api_user_buffer_get_u32(k), 2u + len);
  if (p == nullptr) return;
  p[0] = len;
  if (len != 0) std::memcpy(p + 2, src, len);
}

void p2_get_param8(uint8_t v) { os_api_user_buffer_set_u8(0, v); }
void p2_get_param16(uint16_t v) { os_api_user_buffer_set_u16(0, v); }
void p2_get_param32(uint32_t v) { os_api_user_buffer_set_u32(0, v); }

void p2_get_param24(uint8_t high, uint16_t low16) {
  p2_get_param32(static_cast<uint32_t>(low16) + static_cast<uint32_t>(high) * 65536u);
}

void p2_set_param8(uint8_t* dst, uint8_t max) { *dst = std::min(os_api_user_buffer_get_u8(0), max); }
void p2_set_param16(uint16_t* dst, uint16_t max) { *dst = std::min(os_api_user_buffer_get_u16(0), max); }
void p2_set_param32(uint32_t* dst, uint32_t max) { *dst = std::min(os_api_user_buffer_get_u32(0), max); }

char os_api_utils_get_ascii_bit(uint32_t value, uint32_t n) {
  // Shifting a 32-bit value by 32 or more is undefined, hence the limit.
  return ((value >> std::min<uint32_t>(n, 31)) & 1u) != 0 ? '1' : '0';
}

void os_api_utils_trim_leading_whitespace(char* s) {
  char* p = s;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  // The ranges may overlap, which memmove allows, and the extra byte carries the terminator.
  if (p != s) std::memmove(s, p, std::strlen(p) + 1);
}
