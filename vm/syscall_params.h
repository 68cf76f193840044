// The system-call parameter area (data memory from address 0) and the access
// functions every implementation uses. "The variable at offset k" is the
// variable whose 32-bit data address is stored at parameter offset k.
//
// Addresses come from the application: a read that would leave data memory
// yields 0 (or an empty string), a write that would is dropped, so no call
// ever touches memory outside user_buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "vm/user_buffer.h"

// Status of the current system call (cleared before each call):
// 5 halt, 10 memory range error, 11 not a number.
inline constexpr uint8_t PM_STAT_HALT = 5;
inline constexpr uint8_t PM_STAT_RANGE = 10;
inline constexpr uint8_t PM_STAT_NAN = 11;

struct SyscallState {
  uint8_t pm_stat = 0;
  uint16_t syscall_num = 0;       // the call to execute
  uint16_t exec_syscall_num = 0;  // a property call requested by the monitor
  uint8_t property_gs = 0;        // its direction: 0 read, 1 write
};
extern SyscallState syscall_state;

// Little-endian loads and stores of data memory, bounded as above. Every
// system call goes through these: inline, the usual sizes in one move.
inline uint32_t user_buffer_load(uint32_t addr, uint32_t size) {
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

inline void user_buffer_store(uint32_t addr, uint32_t size, uint32_t value) {
  uint8_t* p = user_buffer_range(addr, size);
  if (p == nullptr) return;
  switch (size) {
    case 4: std::memcpy(p, &value, 4); break;
    case 2: std::memcpy(p, &value, 2); break;
    default:
      for (uint32_t i = 0; i < size; ++i, value >>= 8) p[i] = static_cast<uint8_t>(value);
  }
}

inline uint8_t os_api_user_buffer_get_u8(uint32_t k) { return static_cast<uint8_t>(user_buffer_load(k, 1)); }
uint8_t os_api_user_buffer_get_u8_max(uint32_t k, uint8_t max);
inline uint16_t os_api_user_buffer_get_u16(uint32_t k) { return static_cast<uint16_t>(user_buffer_load(k, 2)); }
inline uint32_t os_api_user_buffer_get_u32(uint32_t k) { return user_buffer_load(k, 4); }

// The string variable at offset k in place, its bounds checked once.
// A header outside data memory reads as length and capacity 0 (`header`
// nullptr); characters that would run past the end read as length 0; a
// capacity running past the end is cut to what is there.
struct VmString {
  uint8_t* header = nullptr;  // length byte, capacity byte, characters
  uint8_t len = 0;
  uint8_t capacity = 0;
  const uint8_t* chars() const { return header != nullptr ? header + 2 : user_buffer; }
  std::string_view view() const { return {reinterpret_cast<const char*>(chars()), len}; }
};

inline VmString os_api_user_buffer_string(uint32_t k) {
  const uint32_t addr = os_api_user_buffer_get_u32(k);
  VmString s;
  s.header = user_buffer_range(addr, 2);
  if (s.header == nullptr) return s;
  const uint32_t room = USER_BUFF_SIZE - (addr + 2);
  s.len = s.header[0] <= room ? s.header[0] : 0;
  s.capacity = static_cast<uint8_t>(s.header[1] <= room ? s.header[1] : room);
  return s;
}

// Stores min(n, capacity) characters into `dst` (resolved before anything
// was written): the characters first, then the length byte, so `src` may
// lie anywhere in data memory, the destination's own bytes included.
// Nothing is written when its header lies outside data memory.
inline void os_api_user_buffer_store_string(const VmString& dst, const void* src, size_t n) {
  if (dst.header == nullptr) return;
  const uint8_t len = static_cast<uint8_t>(n < dst.capacity ? n : dst.capacity);
  if (len != 0) std::memmove(dst.header + 2, src, len);
  dst.header[0] = len;
}

// Copies the characters of the string at offset k (no terminator); returns
// the length. `dst` must hold 255 characters.
uint8_t os_api_user_buffer_get_string(uint32_t k, uint8_t* dst);
inline uint8_t os_api_user_buffer_get_string_max_length(uint32_t k) { return os_api_user_buffer_string(k).capacity; }

inline void os_api_user_buffer_set_u8(uint32_t k, uint8_t v) { user_buffer_store(os_api_user_buffer_get_u32(k), 1, v); }
inline void os_api_user_buffer_set_u16(uint32_t k, uint16_t v) { user_buffer_store(os_api_user_buffer_get_u32(k), 2, v); }
inline void os_api_user_buffer_set_u32(uint32_t k, uint32_t v) { user_buffer_store(os_api_user_buffer_get_u32(k), 4, v); }
// Sets the length byte and the characters; the capacity byte is kept.
// Callers pass at most the capacity.
void os_api_user_buffer_set_string(uint32_t k, const uint8_t* src, uint8_t len);

// Property getters store into the variable at offset 0; setters read the
// value at offset 0 and store min(value, max) into `dst`.
void p2_get_param8(uint8_t v);
void p2_get_param16(uint16_t v);
void p2_get_param32(uint32_t v);
void p2_get_param24(uint8_t high, uint16_t low16);
void p2_set_param8(uint8_t* dst, uint8_t max);
void p2_set_param16(uint16_t* dst, uint16_t max);
void p2_set_param32(uint32_t* dst, uint32_t max);

// '0' or '1' for bit n of value (bit 31 for n of 32 or more).
char os_api_utils_get_ascii_bit(uint32_t value, uint32_t n);
// Moves a zero-terminated string left over its leading white space.
void os_api_utils_trim_leading_whitespace(char* s);
