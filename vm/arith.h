// 32-bit division and modulo as the p-code machine defines them, shared by
// the interpreter's instructions and the long-arithmetic system calls.
// Nothing traps: division by zero gives 0 (as the board's ARM divider does)
// and modulo by zero leaves A; the one signed overflow, INT_MIN / -1, gives
// INT_MIN with remainder 0.
#pragma once

#include <cstdint>

inline uint32_t div_u(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }
inline uint32_t mod_u(uint32_t a, uint32_t b) { return b == 0 ? a : a % b; }

inline uint32_t div_s(uint32_t a, uint32_t b) {
  if (b == 0) return 0;
  if (b == UINT32_MAX) return 0u - a;
  return static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
}

inline uint32_t mod_s(uint32_t a, uint32_t b) {
  if (b == 0) return a;
  if (b == UINT32_MAX) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b));
}
