// The VM data memory and the checked parameter accessors of the system calls.
#include "vm/syscall_params.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

alignas(256) uint8_t user_buffer[USER_BUFF_SIZE];
SyscallState syscall_state;

static_assert(std::endian::native == std::endian::little, "data memory is little-endian");

// Every system call goes through these: the usual sizes copy in one move.
uint32_t user_buffer_load(uint32_t addr, uint32_t size) {
  const uint8_t* p = user_buffer_range(addr, size);
  if (p == nullptr) return 0;
  uint32_t v = 0;
  switch (size) {
    case 4: std::memcpy(&v, p, 4); break;
    case 2: std::memcpy(&v, p, 2); break;
    default:
      for (uint32_t i = size; i-- > 0;) v = (v << 8) | p[i];
  }
  return v;
}

void user_buffer_store(uint32_t addr, uint32_t size, uint32_t value) {
  uint8_t* p = user_buffer_range(addr, size);
  if (p == nullptr) return;
  switch (size) {
    case 4: std::memcpy(p, &value, 4); break;
    case 2: std::memcpy(p, &value, 2); break;
    default:
      for (uint32_t i = 0; i < size; ++i, value >>= 8) p[i] = static_cast<uint8_t>(value);
  }
}

namespace {

uint32_t variable_at(uint32_t k) { return user_buffer_load(k, 4); }

}  // namespace

uint8_t os_api_user_buffer_get_u8(uint32_t k) { return static_cast<uint8_t>(user_buffer_load(k, 1)); }

uint8_t os_api_user_buffer_get_u8_max(uint32_t k, uint8_t max) {
  return std::min(os_api_user_buffer_get_u8(k), max);
}

uint16_t os_api_user_buffer_get_u16(uint32_t k) { return static_cast<uint16_t>(user_buffer_load(k, 2)); }

uint32_t os_api_user_buffer_get_u32(uint32_t k) { return user_buffer_load(k, 4); }

uint8_t os_api_user_buffer_get_string(uint32_t k, uint8_t* dst) {
  const uint32_t addr = variable_at(k);
  const uint8_t* header = user_buffer_range(addr, 2);
  if (header == nullptr) return 0;
  const uint8_t len = header[0];
  const uint8_t* chars = user_buffer_range(addr + 2, len);
  if (chars == nullptr) return 0;
  std::memcpy(dst, chars, len);
  return len;
}

uint8_t os_api_user_buffer_get_string_max_length(uint32_t k) {
  const uint32_t addr = variable_at(k);
  const uint8_t* header = user_buffer_range(addr, 2);
  if (header == nullptr) return 0;
  // A capacity that runs past the end of memory is cut to what is there.
  const uint32_t room = USER_BUFF_SIZE - (addr + 2);
  return static_cast<uint8_t>(std::min<uint32_t>(header[1], room));
}

void os_api_user_buffer_set_u8(uint32_t k, uint8_t v) { user_buffer_store(variable_at(k), 1, v); }
void os_api_user_buffer_set_u16(uint32_t k, uint16_t v) { user_buffer_store(variable_at(k), 2, v); }
void os_api_user_buffer_set_u32(uint32_t k, uint32_t v) { user_buffer_store(variable_at(k), 4, v); }

void os_api_user_buffer_set_string(uint32_t k, const uint8_t* src, uint8_t len) {
  const uint32_t addr = variable_at(k);
  uint8_t* p = user_buffer_range(addr, 2u + len);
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
  return ((value >> std::min<uint32_t>(n, 31)) & 1u) != 0 ? '1' : '0';
}

void os_api_utils_trim_leading_whitespace(char* s) {
  char* p = s;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (p != s) std::memmove(s, p, std::strlen(p) + 1);
}
