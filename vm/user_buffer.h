// The VM data memory: 261 pages of 256 bytes. From address 0: the system-call
// parameter area, the application's variables, its call stack, the monitor's
// scratch area in debug builds, then the buffer pool.
#pragma once

#include <cstdint>

inline constexpr uint32_t USER_BUFF_PAGES = 261;
inline constexpr uint32_t USER_BUFF_SIZE = USER_BUFF_PAGES * 256;  // 66816

// Page-aligned, so that the words of the buffer headers in the pool are
// naturally aligned for atomic access.
alignas(256) extern uint8_t user_buffer[USER_BUFF_SIZE];

// The bytes [addr, addr + len) of data memory, or nullptr when any of them
// lies outside it. Every access through an address taken from the
// application goes through this (or checks the same bound).
inline uint8_t* user_buffer_range(uint32_t addr, uint32_t len) {
  if (addr > USER_BUFF_SIZE || len > USER_BUFF_SIZE - addr) return nullptr;
  return user_buffer + addr;
}
