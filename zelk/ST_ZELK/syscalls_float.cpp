// Single-precision float arithmetic, comparison, conversions and texts.
// Operands are passed as the data addresses of their variables; floats are
// IEEE 754 bit patterns, little-endian in data memory.
#include <bit>
#include <cmath>
#include <limits>

#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/ST_ZELK/float_text.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

// The pattern every NaN result is stored as, so that the invalid-float test
// catches it.
constexpr uint32_t NAN_RESULT = 0xFFFFFFFFu;

uint32_t operand(uint32_t k) { return user_buffer_load(os_api_user_buffer_get_u32(k), 4); }
float as_float(uint32_t bits) { return std::bit_cast<float>(bits); }

// Tests each operand first: an invalid one reports pm_stat 11 and the call
// does nothing more.
bool operands_valid(std::initializer_list<uint32_t> operands) {
  for (uint32_t bits : operands) {
    if (p2_check_float(bits)) {
      syscall_state.pm_stat = PM_STAT_NAN;
      return false;
    }
  }
  return true;
}

// Stores an arithmetic result into the variable at offset k; an invalid
// result is kept and reported.
void store_result(uint32_t k, float result) {
  const uint32_t bits = std::isnan(result) ? NAN_RESULT : std::bit_cast<uint32_t>(result);
  os_api_user_buffer_set_u32(k, bits);
  if (p2_check_float(bits)) syscall_state.pm_stat = PM_STAT_NAN;
}

template <typename Op>
void float_op(Op op) {
  const uint32_t a = operand(0);
  const uint32_t b = operand(4);
  if (operands_valid({a, b})) store_result(8, op(as_float(a), as_float(b)));
}

void store_float(uint32_t k, float v) { os_api_user_buffer_set_u32(k, std::bit_cast<uint32_t>(v)); }

// Truncation toward zero, saturated at the 32-bit limits (NaN gives 0).
int32_t float_to_long(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// [0] address of float A, then the text's mode and digits, into the string
// variable at offset k.
void store_float_text(uint8_t mode, uint8_t digits, uint32_t k) {
  char text[FLOAT_TEXT_MAX];
  store_vm_string(k, p2_float_str(operand(0), mode, digits, text));
}

}  // namespace

void p2_sc_fadd() { float_op([](float a, float b) { return a + b; }); }
void p2_sc_fsub() { float_op([](float a, float b) { return a - b; }); }
void p2_sc_fmul() { float_op([](float a, float b) { return a * b; }); }
void p2_sc_fdiv() { float_op([](float a, float b) { return a / b; }); }

void p2_sc_fneg() {
  const uint32_t a = operand(0);
  if (operands_valid({a})) store_result(4, -as_float(a));
}

void p2_sc_fcmp() {
  const uint32_t a = operand(0);
  const uint32_t b = operand(4);
  if (!operands_valid({a, b})) return;
  const float fa = as_float(a);
  const float fb = as_float(b);
  pcode.pm_flags = fa == fb ? PM_FLAG_Z : (fa < fb ? PM_FLAG_C | PM_FLAG_O : 0);
}

void p2_sc_ltof() { store_float(4, static_cast<float>(static_cast<int32_t>(operand(0)))); }
void p2_sc_ultof() { store_float(4, static_cast<float>(operand(0))); }
void p2_sc_stof() { store_float(0, static_cast<float>(pcode.pm_reg_b)); }
void p2_sc_stofi() { store_float(0, static_cast<float>(static_cast<int32_t>(pcode.pm_reg_b))); }

void p2_sc_lround() {
  const uint32_t a = operand(0);
  if (operands_valid({a})) os_api_user_buffer_set_u32(4, static_cast<uint32_t>(float_to_long(as_float(a))));
}

void p2_sc_round() {
  const uint32_t a = operand(0);
  if (operands_valid({a})) os_api_user_buffer_set_u16(4, static_cast<uint16_t>(float_to_long(as_float(a))));
}

void p2_sc_cfloat() { os_api_user_buffer_set_u8(4, p2_check_float(operand(0)) ? 1 : 0); }

void p2_sc_ftostr() { store_float_text(os_api_user_buffer_get_u8(4), os_api_user_buffer_get_u8(5), 6); }
void p2_sc_fstr() { store_float_text(0, 160, 4); }

void p2_sc_strtof() { os_api_user_buffer_set_u32(4, p2_str_to_float(os_api_user_buffer_string(0).view())); }
