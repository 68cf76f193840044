// Texts of single-precision floats: the formatter of ftostr/fstr, which works
// from the exact decimal expansion of the binary value, and the parser of
// strtof. Floats travel as their IEEE 754 bit patterns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Room p2_float_str needs in `out`.
inline constexpr size_t FLOAT_TEXT_MAX = 200;

// mode 0: the shorter of the plain and exponent forms (plain on a tie),
// 1: exponent form, 2 and above: plain form. `digits` (1 to 160) counts the
// significant digits kept. NaN and the infinities give "#NaN", "#INF" and
// "#-INF" and set pm_stat to 11.
std::string_view p2_float_str(uint32_t bits, uint8_t mode, uint8_t digits, char* out);

// Text to float: decimal digits with an optional sign, fraction and
// exponent, the binary value truncated (not rounded) to 24 bits.
uint32_t p2_str_to_float(std::string_view text);

// The program's own invalid-float test: all ones, or 0x7F80xxxx/0xFF80xxxx.
bool p2_check_float(uint32_t bits);
