// The system-call parameter area (data memory from address 0) and the access
// functions every implementation uses. "The variable at offset k" is the
// variable whose 32-bit data address is stored at parameter offset k.
//
// Addresses come from the application: a read that would leave data memory
// yields 0 (or an empty string), a write that would is dropped, so no call
// ever touches memory outside user_buffer.
#pragma once

#include <cstdint>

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

// Little-endian loads and stores of data memory, bounded as above.
uint32_t user_buffer_load(uint32_t addr, uint32_t size);
void user_buffer_store(uint32_t addr, uint32_t size, uint32_t value);

uint8_t os_api_user_buffer_get_u8(uint32_t k);
uint8_t os_api_user_buffer_get_u8_max(uint32_t k, uint8_t max);
uint16_t os_api_user_buffer_get_u16(uint32_t k);
uint32_t os_api_user_buffer_get_u32(uint32_t k);
// Copies the characters of the string at offset k (no terminator); returns
// the length. `dst` must hold 255 characters.
uint8_t os_api_user_buffer_get_string(uint32_t k, uint8_t* dst);
uint8_t os_api_user_buffer_get_string_max_length(uint32_t k);

void os_api_user_buffer_set_u8(uint32_t k, uint8_t v);
void os_api_user_buffer_set_u16(uint32_t k, uint16_t v);
void os_api_user_buffer_set_u32(uint32_t k, uint32_t v);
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
