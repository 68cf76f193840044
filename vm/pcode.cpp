// The p-code interpreter: one dispatch loop with the machine's hot state in
// locals and a computed-goto table derived from vm/opcodes.def. The loop is
// instantiated twice: without per-instruction checks for release images and
// with the debugger's checks for debug images (pdm).
#include "vm/pcode.h"

#include <bit>
#include <cstring>
#include <utility>

#include "vm/loader.h"
#include "vm/opcodes.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_flash.h"

static_assert(std::endian::native == std::endian::little, "operands are read in place");

PcodeState pcode;

namespace {

// The loaded project's code, [pm_base, image length) of the application
// region, followed by erased bytes (0xFF, an invalid opcode). Any fetch the
// code can make from an address below code_len stays inside the copy: the
// longest instruction is 6 bytes, and sequential execution meets the pad.
// Jumps, calls and returns to code_len or beyond end as an invalid opcode
// at the target. Running a copy also keeps a block upload from changing the
// code under a running application.
constexpr uint32_t CODE_MAX = FLASH_APP_READ_END - FLASH_APP_BASE;
constexpr uint32_t CODE_PAD = 8;
constexpr uint8_t ERASED = 0xFF;
static_assert(!op_valid(ERASED));
uint8_t code_image[CODE_MAX + CODE_PAD];
uint32_t code_len = 0;

void map_code() {
  const uint32_t base = project.pm_base;
  const uint32_t end = std::min(project.image_length, CODE_MAX);
  code_len = base < end ? end - base : 0;
  if (code_len != 0) fl_get_new(base, code_len, code_image);
  std::memset(code_image + code_len, ERASED, CODE_PAD);
}

template <typename T>
T operand(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t operand24(const uint8_t* p) { return p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16); }

// Zero- or sign-extends as T is unsigned or signed.
template <typename T>
uint32_t extend(T v) {
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// A load that would leave data memory yields 0.
template <typename T>
uint32_t load(uint32_t addr) {
  if (addr > USER_BUFF_SIZE - sizeof(T)) [[unlikely]]
    return 0;
  return extend(operand<T>(user_buffer + addr));
}

// false (nothing stored) when the store would leave data memory.
template <typename T>
bool store(uint32_t addr, uint32_t v) {
  if (addr > USER_BUFF_SIZE - sizeof(T)) [[unlikely]]
    return false;
  const T t = static_cast<T>(v);
  std::memcpy(user_buffer + addr, &t, sizeof t);
  return true;
}

// The effective address of an indirect store; a pointer outside data memory
// gives an address that fails the store's range check.
uint32_t store_pointer(uint32_t addr) {
  if (addr > USER_BUFF_SIZE - 4) [[unlikely]]
    return UINT32_MAX;
  return operand<uint32_t>(user_buffer + addr);
}

uint8_t compare(uint32_t a, uint32_t b) {
  if (a == b) return PM_FLAG_Z;
  return (a < b ? PM_FLAG_C : 0) |
         (static_cast<int32_t>(a) < static_cast<int32_t>(b) ? PM_FLAG_O : 0);
}

// Division by zero gives 0 and modulo by zero leaves A; the one signed
// overflow, INT_MIN / -1, gives INT_MIN with remainder 0.
uint32_t div_u(uint32_t a, uint32_t b) { return b == 0 ? 0 : a / b; }
uint32_t mod_u(uint32_t a, uint32_t b) { return b == 0 ? a : a % b; }
uint32_t div_s(uint32_t a, uint32_t b) {
  if (b == 0) return 0;
  if (b == UINT32_MAX) return 0u - a;
  return static_cast<uint32_t>(static_cast<int32_t>(a) / static_cast<int32_t>(b));
}
uint32_t mod_s(uint32_t a, uint32_t b) {
  if (b == 0) return a;
  if (b == UINT32_MAX) return 0;
  return static_cast<uint32_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b));
}

uint32_t shift_left(uint32_t a, uint32_t b) {
  const uint32_t n = b & 0xFF;
  return n >= 32 ? 0 : a << n;
}
uint32_t shift_right(uint32_t a, uint32_t b) {
  const uint32_t n = b & 0xFF;
  return n >= 32 ? 0 : a >> n;
}

// Field byte f: width (f >> 4) + 1, shift f & 15.
uint32_t field_mask(uint8_t f) { return (1u << ((f >> 4) + 1)) - 1; }
uint32_t field_extract(uint8_t f, uint32_t value, bool is_signed) {
  const uint32_t width = (f >> 4) + 1;
  uint32_t v = (value >> (f & 15)) & field_mask(f);
  if (is_signed && (v & (1u << (width - 1))) != 0) v |= UINT32_MAX << width;
  return v;
}
void field_insert(uint8_t f, uint32_t& a, uint32_t& b) {
  const uint32_t m = field_mask(f);
  const uint32_t s = f & 15;
  b &= ~(m << s);
  a = b | ((a & m) << s);
}

enum StopWhy { RUN, STOP, STOP_PRINT };

// The debugger's checks before the instruction at pc, in their order.
StopWhy debug_stop(uint32_t pc, uint8_t sc) {
  if (pcode.pm_bp_temp_en != 0 && pc == pcode.pm_bp_temp) return STOP;
  const uint32_t n = std::min<uint32_t>(pcode.pm_bp_num, PM_MAX_BP);
  for (uint32_t i = 0; i < n; ++i)
    if (pcode.pm_bp_arr[i] == pc) return STOP;
  if (pcode.cbs != 0 && pc - pcode.pm_cb_fr >= pcode.pm_cb_len &&
      !(pcode.sbs != 0 && sc > pcode.pm_cb_sp))
    return STOP;
  if (pcode.pmrun.load(std::memory_order_relaxed) == 0) return STOP;
  if (pcode.debug_print_needed.load(std::memory_order_relaxed) != 0) return STOP_PRINT;
  return RUN;
}

// One handler per operation and, for the memory kinds, per valid mode:
// handler H_<base>_<mode>, label op_<base>_<mode>.
#define HANDLERS_NONE(b) H(b##_0)
#define HANDLERS_SYS8(b) H(b##_0)
#define HANDLERS_SYS16(b) H(b##_0)
#define HANDLERS_FIELD(b) H(b##_0)
#define HANDLERS_IMM32(b) H(b##_0)
#define HANDLERS_CODE24(b) H(b##_0)
#define HANDLERS_LOAD8(b) H(b##_0) H(b##_1) H(b##_2)
#define HANDLERS_LOAD16(b) H(b##_0) H(b##_1) H(b##_2)
#define HANDLERS_LOAD32(b) H(b##_0) H(b##_1) H(b##_2)
#define HANDLERS_STORE(b) H(b##_0) H(b##_1)
#define HANDLERS_FIELDLOAD(b) H(b##_0) H(b##_1)

enum Handler : uint8_t {
  H_invalid,
#define H(x) H_##x,
#define ZELK_OP(b, mnemonic, kind) HANDLERS_##kind(b)
#include "vm/opcodes.def"
#undef ZELK_OP
#undef H
  H_COUNT
};

constexpr bool is_memory(OpKind k) {
  return k == OpKind::LOAD8 || k == OpKind::LOAD16 || k == OpKind::LOAD32 ||
         k == OpKind::STORE || k == OpKind::FIELDLOAD;
}

constexpr uint8_t first_handler(uint8_t base) {
#define ZELK_OP(b, mnemonic, kind) \
  if (base == (b)) return H_##b##_0;
#include "vm/opcodes.def"
#undef ZELK_OP
  return H_invalid;
}

constexpr uint8_t handler_of(uint8_t byte) {
  if (!op_valid(byte)) return H_invalid;
  const uint8_t base = op_base(byte);
  return first_handler(base) + (is_memory(op_kind(base)) ? op_mode(byte) : 0);
}

#define D(n) handlers[handler_of(n)],
#define D4(n) D(n) D(n + 1) D(n + 2) D(n + 3)
#define D16(n) D4(n) D4(n + 4) D4(n + 8) D4(n + 12)
#define D64(n) D16(n) D16(n + 16) D16(n + 32) D16(n + 48)

template <bool Debug>
int run(int reset, int check) {
  static void* const handlers[H_COUNT] = {
      &&op_invalid,
#define H(x) &&op_##x,
#define ZELK_OP(b, mnemonic, kind) HANDLERS_##kind(b)
#include "vm/opcodes.def"
#undef ZELK_OP
#undef H
  };
  static void* const dispatch[256] = {D64(0) D64(64) D64(128) D64(192)};

  const uint8_t* const code = code_image;
  const uint32_t clen = code_len;
  const uint8_t start_lev = pcode.pm_sc_start_lev;
  const uint8_t st_size = pcode.pm_st_size;
  uint32_t a = pcode.pm_reg_a;
  uint32_t b = pcode.pm_reg_b;
  uint8_t f = pcode.pm_flags;
  uint32_t sp = pcode.pm_sp;
  uint8_t sc = pcode.pm_sc;
  const uint32_t pc = pcode.pc();
  const uint8_t* p = code;
  uint32_t pc_out = pc;
  uint32_t ea = 0;
  int result = PCODE_STOP;
  StopWhy why = RUN;

  if (reset != 0) a = b = f = 0;

#define DISPATCH()                                                                  \
  do {                                                                              \
    if constexpr (Debug) {                                                          \
      why = debug_stop(static_cast<uint32_t>(p - code), sc);                        \
      if (why != RUN) goto stop;                                                    \
    }                                                                               \
    goto* dispatch[*p];                                                             \
  } while (0)
#define NEXT(byte)               \
  do {                           \
    p += op_length(byte);        \
    DISPATCH();                  \
  } while (0)
#define JUMP_TO(target)                          \
  do {                                           \
    const uint32_t t_ = (target);                \
    if (t_ >= clen) [[unlikely]] {               \
      pc_out = (t_ + 1) & 0xFFFFFF;              \
      goto bad_target;                           \
    }                                            \
    p = code + t_;                               \
    DISPATCH();                                  \
  } while (0)
#define OP(b) op_##b##_0:
#define JUMP_OP(b, cond)                 \
  OP(b) if (cond) JUMP_TO(operand24(p + 1)); \
  NEXT(b);

  if (check == 0) {
    if (pcode.debug_print_needed.load(std::memory_order_relaxed) != 0) why = STOP_PRINT;
  } else if constexpr (Debug) {
    why = debug_stop(pc, sc);
  }
  if (why != RUN) goto entry_stop;
  if (pc >= clen) {
    pc_out = (pc + 1) & 0xFFFFFF;
    goto bad_target;
  }
  p = code + pc;
  goto* dispatch[*p];

  OP(0) f = compare(a, b); NEXT(0);
  OP(1) a = 0u - a; NEXT(1);
  OP(2) a = ~a; NEXT(2);
  OP(3) a &= b; NEXT(3);
  OP(4) a |= b; NEXT(4);
  OP(5) a ^= b; NEXT(5);
  OP(6) a += b; NEXT(6);
  OP(7) a -= b; NEXT(7);
  OP(8) a *= b; NEXT(8);
  OP(9) a = div_u(a, b); NEXT(9);
  OP(34) a = div_s(a, b); NEXT(34);
  OP(35) a = mod_u(a, b); NEXT(35);
  OP(36) a = mod_s(a, b); NEXT(36);
  OP(38) std::swap(a, b); NEXT(38);
  OP(39) a = shift_left(a, b); NEXT(39);
  OP(40) a = shift_right(a, b); NEXT(40);
  OP(45) field_insert(p[1], a, b); NEXT(45);
  OP(33) a = operand<uint32_t>(p + 1); NEXT(33);
  OP(32) NEXT(32);

  JUMP_OP(19, true)
  JUMP_OP(20, (f & PM_FLAG_Z) != 0)
  JUMP_OP(21, (f & PM_FLAG_Z) == 0)
  JUMP_OP(22, (f & (PM_FLAG_Z | PM_FLAG_O)) == 0)
  JUMP_OP(23, (f & PM_FLAG_O) == 0)
  JUMP_OP(24, (f & (PM_FLAG_Z | PM_FLAG_C)) == 0)
  JUMP_OP(25, (f & PM_FLAG_C) == 0)
  JUMP_OP(26, (f & PM_FLAG_O) != 0)
  JUMP_OP(27, f != 0)
  JUMP_OP(28, (f & PM_FLAG_C) != 0)
  JUMP_OP(29, f != 0)

  OP(18) {
    // The stack bound cannot fail after a load that planned the memory;
    // it keeps a hand-set state from writing outside data memory.
    if (sc >= st_size || sp > USER_BUFF_SIZE - 3) {
      p += 1;
      result = PCODE_STACK_FULL;
      goto fault;
    }
    const uint32_t ret = static_cast<uint32_t>(p - code) + op_length(18);
    user_buffer[sp] = static_cast<uint8_t>(ret);
    user_buffer[sp + 1] = static_cast<uint8_t>(ret >> 8);
    user_buffer[sp + 2] = static_cast<uint8_t>(ret >> 16);
    sp += 3;
    ++sc;
    JUMP_TO(operand24(p + 1));
  }
  OP(31) {
    if (sc == start_lev) {
      p += op_length(31);
      result = PCODE_DONE;
      goto leave;
    }
    --sc;
    sp -= 3;
    JUMP_TO(sp <= USER_BUFF_SIZE - 3 ? operand24(user_buffer + sp) : 0);
  }
  OP(30) pcode.pm_syscall_num = p[1]; p += op_length(30); result = PCODE_SYSCALL; goto leave;
  OP(37) pcode.pm_syscall_num = operand<uint16_t>(p + 1); p += op_length(37); result = PCODE_SYSCALL; goto leave;

#define LOAD_OPS(b, reg, T)                                                 \
  static_assert(op_data_width(op_kind(b)) == sizeof(T));                    \
  op_##b##_0: reg = load<T>(operand<uint32_t>(p + 1)); NEXT(b);             \
  op_##b##_1: reg = load<T>(load<uint32_t>(operand<uint32_t>(p + 1))); NEXT(b + 64); \
  op_##b##_2: reg = extend(operand<T>(p + 1)); NEXT(b + 128);
  LOAD_OPS(10, a, uint8_t)
  LOAD_OPS(11, a, int8_t)
  LOAD_OPS(12, a, uint16_t)
  LOAD_OPS(49, a, int16_t)
  LOAD_OPS(51, a, uint32_t)
  LOAD_OPS(13, b, uint8_t)
  LOAD_OPS(14, b, int8_t)
  LOAD_OPS(15, b, uint16_t)
  LOAD_OPS(50, b, int16_t)
  LOAD_OPS(52, b, uint32_t)

#define STORE_OPS(b, T)                                       \
  static_assert(op_length(b) == op_length(b + 64));           \
  op_##b##_0: ea = operand<uint32_t>(p + 1); goto store_##b;  \
  op_##b##_1: ea = store_pointer(operand<uint32_t>(p + 1));   \
  store_##b: p += op_length(b);                               \
  if (!store<T>(ea, a)) {                                     \
    result = PCODE_STORE_RANGE;                               \
    goto fault;                                               \
  }                                                           \
  DISPATCH();
  STORE_OPS(16, uint8_t)
  STORE_OPS(17, uint16_t)
  STORE_OPS(53, uint32_t)

#define FIELDLOAD_OPS(b, reg, is_signed)                                                     \
  op_##b##_0: reg = field_extract(p[1], load<uint16_t>(operand<uint32_t>(p + 2)), is_signed); \
  NEXT(b);                                                                                   \
  op_##b##_1:                                                                                \
  reg = field_extract(p[1], load<uint16_t>(load<uint32_t>(operand<uint32_t>(p + 2))), is_signed); \
  NEXT(b + 64);
  FIELDLOAD_OPS(41, a, false)
  FIELDLOAD_OPS(42, a, true)
  FIELDLOAD_OPS(43, b, false)
  FIELDLOAD_OPS(44, b, true)

op_invalid:
  p += 1;
  result = PCODE_INVALID;
  goto fault;

stop: __attribute__((unused));  // only the debug loop stops mid-run
  pc_out = static_cast<uint32_t>(p - code);
entry_stop:
  pcode.pmra = why == STOP_PRINT ? 1 : 0;
  pcode.pmrun = 0;
  result = PCODE_STOP;
  goto leave_at;

bad_target:
  result = PCODE_INVALID;
  pcode.pmrun = 0;
  goto leave_at;

fault:
  pcode.pmrun = 0;
leave:
  pc_out = static_cast<uint32_t>(p - code);
leave_at:
  pcode.pm_reg_a = a;
  pcode.pm_reg_b = b;
  pcode.pm_flags = f;
  pcode.pm_sp = sp;
  pcode.pm_sc = sc;
  pcode.set_pc(pc_out);
  return result;

#undef DISPATCH
#undef NEXT
#undef JUMP_TO
#undef OP
#undef JUMP_OP
#undef LOAD_OPS
#undef STORE_OPS
#undef FIELDLOAD_OPS
}

}  // namespace

uint32_t get_user_buff_size() { return USER_BUFF_SIZE; }

void init_pcode() {
  pcode.pmex = 0;
  pcode.pdm = 0;
  pcode.pmrun = 0;
  pcode.pmst = 0;
  pcode.cbs = 0;
  pcode.sbs = 0;
  pcode.pmra = 0;
  pcode.pm_bp_num = 0;
  pcode.pm_bp_temp_en = 0;
  pcode.pm_sc = 0;
  pcode.pm_sp = project.pm_st_base;
  map_code();
}

int exec_pcode(int reset, int check) {
  return pcode.pdm.load(std::memory_order_relaxed) != 0 ? run<true>(reset, check)
                                                        : run<false>(reset, check);
}
