// 32-bit integer ("long") arithmetic, comparison and texts. Operands are
// passed as the data addresses of their variables.
#include <cstdint>

#include "vm/arith.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

// The 32-bit variable whose address is at parameter offset k.
uint32_t operand(uint32_t k) { return user_buffer_load(os_api_user_buffer_get_u32(k), 4); }

// [0] address of A, [4] address of B, [8] address of R.
template <typename Op>
void p2_4b_op(Op op) {
  os_api_user_buffer_set_u32(8, op(operand(0), operand(4)));
}

// [0] address of A, [4] address of R.
template <typename Op>
void unary_op(Op op) {
  os_api_user_buffer_set_u32(4, op(operand(0)));
}

int32_t as_signed(uint32_t v) { return static_cast<int32_t>(v); }

// [0] address of A, [4] u8 n, [5] address of R.
template <typename Op>
void shift_op(Op op) {
  const uint32_t n = os_api_user_buffer_get_u8(4);
  os_api_user_buffer_set_u32(5, n >= 32 ? 0 : op(operand(0), n));
}

// [0] address of A, [4] address of string R.
void store_long_text(std::string_view (*format)(uint32_t, char*)) {
  char text[FORMAT_ROOM];
  store_vm_string(4, format(operand(0), text));
}

}  // namespace

void p2_sc_ladd() { p2_4b_op([](uint32_t a, uint32_t b) { return a + b; }); }
void p2_sc_lsub() { p2_4b_op([](uint32_t a, uint32_t b) { return a - b; }); }
void p2_sc_lmul() { p2_4b_op([](uint32_t a, uint32_t b) { return a * b; }); }
void p2_sc_ldiv() { p2_4b_op(div_u); }
void p2_sc_ldivi() { p2_4b_op(div_s); }
void p2_sc_lmod() { p2_4b_op(mod_u); }
void p2_sc_lmodi() { p2_4b_op(mod_s); }
void p2_sc_land() { p2_4b_op([](uint32_t a, uint32_t b) { return a & b; }); }
void p2_sc_lor() { p2_4b_op([](uint32_t a, uint32_t b) { return a | b; }); }
void p2_sc_lxor() { p2_4b_op([](uint32_t a, uint32_t b) { return a ^ b; }); }

void p2_sc_lneg() { unary_op([](uint32_t a) { return 0u - a; }); }
void p2_sc_lnot() { unary_op([](uint32_t a) { return ~a; }); }

void p2_sc_lcmp() {
  const uint32_t a = operand(0);
  const uint32_t b = operand(4);
  if (a == b) {
    pcode.pm_flags = PM_FLAG_Z;
    return;
  }
  pcode.pm_flags = static_cast<uint8_t>((a < b ? PM_FLAG_C : 0) | (as_signed(a) < as_signed(b) ? PM_FLAG_O : 0));
}

void p2_sc_lshr() { shift_op([](uint32_t a, uint32_t n) { return a >> n; }); }
void p2_sc_lshl() { shift_op([](uint32_t a, uint32_t n) { return a << n; }); }

void p2_sc_cpy32() { os_api_user_buffer_set_u32(0, operand(4)); }
void p2_sc_sto32() { os_api_user_buffer_set_u32(0, pcode.pm_reg_b); }
void p2_sc_sto32i() { os_api_user_buffer_set_u32(0, pcode.pm_reg_b); }

void p2_sc_loa32() {
  uint8_t bytes[4] = {0, 0, 0, 0};
  read_rdata(os_api_user_buffer_get_u16(4), 4, bytes);
  os_api_user_buffer_set_u32(0, bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24);
}

void p2_sc_lstr() { store_long_text(format_unsigned); }
void p2_sc_lstri() {
  store_long_text([](uint32_t v, char* out) { return format_signed(as_signed(v), out); });
}
void p2_sc_lhex() { store_long_text(format_hex); }
void p2_sc_lbin() { store_long_text(format_bin); }

void p2_sc_lval() { os_api_user_buffer_set_u32(4, parse_vm_value(os_api_user_buffer_string(0).view(), 4)); }
