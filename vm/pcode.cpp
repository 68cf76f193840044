// The p-code interpreter: one dispatch loop with the machine's hot state in
// locals and computed-goto handlers derived from vm/opcodes.def. The loop is
// instantiated twice: without per-instruction checks for release images and
// with the debugger's checks for debug images (pdm).
//
// When a project is mapped, every code offset is decoded once into an Insn
// (handler, length, operands) so that the loop does no operand decoding. The
// release loop also runs the short sequences that compiled code is made of
// (compare and branch, load-modify-store of a variable, constant stores,
// moves) as one step each; the debug loop does too while nothing is armed
// and runs single instructions otherwise, so that it can stop between any
// two. All leave the same machine state.
#include "vm/pcode.h"

#include <bit>
#include <cstring>
#include <utility>

#include "vm/arith.h"
#include "vm/jit.h"
#include "vm/loader.h"
#include "vm/opcodes.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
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
constexpr uint32_t CODE_PAD = 16;
constexpr uint8_t ERASED = 0xFF;
static_assert(!op_valid(ERASED));
uint8_t code_image[CODE_MAX + CODE_PAD];
uint32_t code_len = 0;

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

// Data memory at an operand address the fuser found inside it: the fused
// sequences read and write their variables and pointers unchecked.
uint32_t load_in(uint32_t addr) { return operand<uint32_t>(user_buffer + addr); }
template <typename T>
void store_in(uint32_t addr, uint32_t v) {
  const T t = static_cast<T>(v);
  std::memcpy(user_buffer + addr, &t, sizeof t);
}

// The effective address of an indirect store; a pointer outside data memory
// gives an address that fails the store's range check.
uint32_t store_pointer(uint32_t addr) {
  if (addr > USER_BUFF_SIZE - 4) [[unlikely]]
    return UINT32_MAX;
  return operand<uint32_t>(user_buffer + addr);
}

// Without a branch: one host compare gives all three (equal values are
// neither below nor less).
uint8_t compare(uint32_t a, uint32_t b) {
  static_assert(PM_FLAG_Z == 1 && PM_FLAG_C == 2 && PM_FLAG_O == 4);
  return static_cast<uint8_t>((a == b) | (a < b) << 1 |
                              (static_cast<int32_t>(a) < static_cast<int32_t>(b)) << 2);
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

// What the interpreter leaves with when pm_attention is raised: not a
// result, exec_pcode enters again with everything read afresh.
constexpr int ATTEND = -2;
// pm_stat of a debug stop at a code address outside the code: the range error.
constexpr uint8_t STAT_CODE_RANGE = 10;

// The debugger's controls as one run of the debug loop sees them.
struct DebugControls {
  uint32_t bp[PM_MAX_BP];
  uint32_t bp_num;
  bool temp_en;
  uint32_t temp;
  bool cbs, sbs;
  uint32_t cb_fr, cb_len;
  uint8_t cb_sp;

  bool armed() const { return temp_en || bp_num != 0 || cbs; }
};

DebugControls debug_controls() {
  DebugControls c;  // bp past bp_num is never read: no need to clear it on every entry
  c.bp_num = pcode_breakpoints(c.bp);
  c.temp_en = pcode.pm_bp_temp_en != 0;
  c.temp = pcode.pm_bp_temp;
  c.cbs = pcode.cbs != 0;
  c.sbs = pcode.sbs != 0;
  c.cb_fr = pcode.pm_cb_fr;
  c.cb_len = pcode.pm_cb_len;
  c.cb_sp = pcode.pm_cb_sp;
  return c;
}

// The debugger's checks before the instruction at pc, in their order.
StopWhy debug_stop(const DebugControls& c, uint32_t pc, uint8_t sc) {
  if (c.temp_en && pc == c.temp) return STOP;
  for (uint32_t i = 0; i < c.bp_num; ++i)
    if (c.bp[i] == pc) return STOP;
  if (c.cbs && pc - c.cb_fr >= c.cb_len && !(c.sbs && sc > c.cb_sp)) return STOP;
  if (pcode.pmrun.load(std::memory_order_relaxed) == 0) return STOP;
  if (pcode.debug_print_needed.load(std::memory_order_relaxed) != 0) return STOP_PRINT;
  return RUN;
}

constexpr bool jump_taken(uint8_t base, uint8_t flags) {
  const bool z = (flags & PM_FLAG_Z) != 0, c = (flags & PM_FLAG_C) != 0, o = (flags & PM_FLAG_O) != 0;
  switch (base) {
    case OP_JMP: return true;
    case OP_JZ: return z;
    case OP_JNZ: return !z;
    case OP_JGT: return !(z || o);  // signed greater
    case OP_JGE: return !o;         // signed greater or equal
    case OP_JHI: return !(z || c);  // unsigned greater
    case OP_JHS: return !c;         // unsigned greater or equal
    case OP_JLT: return o;          // signed less
    case OP_JF: case OP_JF2: return flags != 0;
    case OP_JLO: return c;          // unsigned less
    default: return false;
  }
}
constexpr bool is_jump(uint8_t base) { return base >= OP_JMP && base <= OP_JF2; }
// Bit n set: the jump is taken with flags n.
constexpr uint8_t jump_mask(uint8_t base) {
  uint8_t m = 0;
  for (uint8_t flags = 0; flags < 8; ++flags)
    if (jump_taken(base, flags)) m |= static_cast<uint8_t>(1u << flags);
  return m;
}

// The loads by base and their value type. The immediate forms are
// extended when decoded.
#define ZELK_LOADS(X)                                                          \
  X(LDA_U8, uint8_t) X(LDA_S8, int8_t) X(LDA_U16, uint16_t) X(LDA_S16, int16_t) \
  X(LDA_32, uint32_t) X(LDB_U8, uint8_t) X(LDB_S8, int8_t) X(LDB_U16, uint16_t) \
  X(LDB_S16, int16_t) X(LDB_32, uint32_t)

uint32_t immediate(uint8_t base, const uint8_t* operand_bytes) {
#define X(name, T) \
  if (base == OP_##name) return extend(operand<T>(operand_bytes));
  ZELK_LOADS(X)
#undef X
  return 0;
}

constexpr bool loads_immediate_into(uint8_t byte, bool into_b) {
  return op_mode(byte) == OP_MODE_IMMEDIATE && op_is_load(op_kind(op_base(byte))) &&
         op_reg(op_base(byte)) == (into_b ? OpReg::B : OpReg::A);
}

// One handler per operation and, for the memory kinds, per valid mode:
// handler H_<base>_<mode>, label op_<base>_<mode>; then the fused sequences.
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
// lda.32 (direct or indirect); ldb (immediate or direct 32-bit); add or
// sub; then sta.32 direct or nothing.
#define ZELK_ARITH(X)                                                                        \
  X(dir_imm_add_st) X(dir_var_add_st) X(ind_imm_add_st) X(ind_var_add_st) X(dir_imm_sub_st) \
  X(dir_var_sub_st) X(ind_imm_sub_st) X(ind_var_sub_st) X(dir_imm_add) X(dir_var_add)       \
  X(ind_imm_add) X(ind_var_add) X(dir_imm_sub) X(dir_var_sub) X(ind_imm_sub) X(ind_var_sub)
// The end of a loop: a stored variable update as above (A direct) followed by
// ldb (immediate or direct 32-bit), cmp and a conditional jump.
#define ZELK_LOOP(X)                                                                     \
  X(loop_imm_add_imm) X(loop_imm_add_var) X(loop_var_add_imm) X(loop_var_add_var)       \
  X(loop_imm_sub_imm) X(loop_imm_sub_var) X(loop_var_sub_imm) X(loop_var_sub_var)
// A stored update of a direct variable followed by a variable compared and
// branched on (cmpv_imm, cmpv_var): a while loop's end as a compiler writes it.
#define ZELK_ARITH_CMPV(X) \
  X(dir_imm_add_st_cmpv) X(dir_var_add_st_cmpv) X(dir_imm_sub_st_cmpv) X(dir_var_sub_st_cmpv)
// cmpv_*: lda.32 direct, ldb (immediate or direct 32-bit), cmp and a
// conditional jump; cmpv_index: cmpv_imm whose jump goes to an
// ldb_imm_add_st (a checked index turned into an element address).
// move32_2: lda.32 indirect, sta.32 direct. push: move32_1 then
// dir_imm_add_st; pop: dir_imm_sub_st then move32_2; sta_pop: sta.32
// direct then pop. xchg_*: xchg, lda.32 direct, add or sub, and sta.32
// direct or nothing (a result combined with a variable). lda_ret: lda.32
// direct, ret. index_sta8: ldb_imm_add_st then const_sta8_1 through the
// pointer just stored (an element set to a constant).
#define ZELK_FUSED(X)                                                                \
  X(cmp_jump) X(ldb_imm_cmp_jump) X(ldb32_cmp_jump) X(const_sta8_0) X(const_sta8_1) \
  X(const_sta16_0) X(const_sta16_1) X(const_sta32_0) X(const_sta32_1) X(copy8)      \
  X(move32_0) X(move32_1) X(move32_2) ZELK_ARITH(X) ZELK_LOOP(X) ZELK_ARITH_CMPV(X) \
  X(cmpv_imm) X(cmpv_var) X(cmpv_index) X(ldb_imm_add_st) X(push) X(pop) X(sta_pop)       \
  X(xchg_add) X(xchg_sub) X(xchg_add_st) X(xchg_sub_st) X(lda_ret) X(index_sta8)

enum Handler : uint8_t {
  H_invalid,
#define H(x) H_##x,
#define ZELK_OP(b, name, mnemonic, kind, width, reg) HANDLERS_##kind(name)
#include "vm/opcodes.def"
#undef ZELK_OP
  ZELK_FUSED(H)
#undef H
  H_COUNT
};
static_assert(H_COUNT <= 256);

constexpr uint8_t first_handler(uint8_t base) {
#define ZELK_OP(b, name, mnemonic, kind, width, reg) \
  if (base == (b)) return H_##name##_0;
#include "vm/opcodes.def"
#undef ZELK_OP
  return H_invalid;
}

constexpr uint8_t handler_of(uint8_t byte) {
  if (!op_valid(byte)) return H_invalid;
  const uint8_t base = op_base(byte);
  return static_cast<uint8_t>(first_handler(base) + (op_takes_mode(op_kind(base)) ? op_mode(byte) : 0));
}

// One decoded instruction, at the index of its code offset.
struct Insn {
  uint8_t plain;  // the instruction's handler
  uint8_t fused;  // the handler of the sequence that starts here
  uint8_t len;    // the instruction's length (1 for an invalid byte)
  uint8_t aux;    // field byte; a conditional jump's taken mask
  uint32_t x;     // address, extended immediate, code address or call number
};
Insn insns[CODE_MAX + CODE_PAD];

Insn decode(const uint8_t* c) {
  const uint8_t byte = c[0];
  const uint8_t base = op_base(byte);
  const uint8_t h = handler_of(byte);
  Insn i{h, h, static_cast<uint8_t>(op_valid(byte) ? op_length(byte) : 1), 0, 0};
  switch (op_kind(base)) {
    case OpKind::SYS8: i.x = c[1]; break;
    case OpKind::SYS16: i.x = operand<uint16_t>(c + 1); break;
    case OpKind::FIELD: i.aux = c[1]; break;
    case OpKind::IMM32: case OpKind::STORE: i.x = operand<uint32_t>(c + 1); break;
    case OpKind::CODE24:
      i.x = operand24(c + 1);
      i.aux = jump_mask(base);
      break;
    case OpKind::LOAD8: case OpKind::LOAD16: case OpKind::LOAD32:
      i.x = op_mode(byte) == OP_MODE_IMMEDIATE ? immediate(base, c + 1) : operand<uint32_t>(c + 1);
      break;
    case OpKind::FIELDLOAD:
      i.aux = c[1];
      i.x = operand<uint32_t>(c + 2);
      break;
    default: break;
  }
  return i;
}

// The fused handler of the sequence at offset `at`, or its plain one.
// Offsets after `at` are fused already: a sequence may end by going on into
// the fused sequence that follows it.
uint8_t fuse(uint32_t at) {
  // An operand address (of a variable or a pointer) that leaves data memory
  // keeps its instruction out of every sequence: the fused handlers do not
  // check their addresses.
  const auto inside = [](uint32_t p) {
    const uint8_t byte = code_image[p];
    return !op_takes_mode(op_kind(op_base(byte))) || op_mode(byte) == OP_MODE_IMMEDIATE ||
           insns[p].x <= USER_BUFF_SIZE - 4;
  };
  uint8_t op[7];
  for (uint32_t i = 0, p = at; i < 7; p += insns[p].len) op[i++] = inside(p) ? code_image[p] : ERASED;
  const auto fused_at = [at](uint32_t offset) { return insns[at + offset].fused; };
  const auto is = [](uint8_t byte, uint8_t base, uint8_t mode) { return byte == op_byte(base, mode); };
  const auto is_cmp = [](uint8_t byte) { return op_base(byte) == OP_CMP; };
  const auto is_jcc = [](uint8_t byte) { return is_jump(op_base(byte)); };
  if (is_cmp(op[0]) && is_jcc(op[1])) return H_cmp_jump;
  // The first instruction's aux is free in the sequences below: it keeps the
  // offset of the sequence's last part, so that the loop need not add up
  // lengths it has to load first.
  if (loads_immediate_into(op[0], true) && is_cmp(op[1]) && is_jcc(op[2])) {
    insns[at].aux = static_cast<uint8_t>(insns[at].len + op_length(OP_CMP));
    return H_ldb_imm_cmp_jump;
  }
  if (is(op[0], OP_LDB_32, OP_MODE_DIRECT) && is_cmp(op[1]) && is_jcc(op[2])) return H_ldb32_cmp_jump;
  const bool a_dir = is(op[0], OP_LDA_32, OP_MODE_DIRECT), a_ind = is(op[0], OP_LDA_32, OP_MODE_INDIRECT);
  const bool b_imm = loads_immediate_into(op[1], true), b_var = is(op[1], OP_LDB_32, OP_MODE_DIRECT);
  const bool add = op_base(op[2]) == OP_ADD, sub = op_base(op[2]) == OP_SUB;
  if (a_dir && (b_imm || b_var) && is_cmp(op[2]) && is_jcc(op[3])) {
    const uint32_t jump_at = op_length(OP_LDA_32) + op_length(op[1]) + op_length(OP_CMP);
    insns[at].aux = static_cast<uint8_t>(jump_at);
    if (b_var) return H_cmpv_var;
    const uint32_t target = insns[at + jump_at].x;
    const bool to_element = target > at && target < code_len &&
                            (insns[target].fused == H_ldb_imm_add_st || insns[target].fused == H_index_sta8);
    return to_element ? H_cmpv_index : H_cmpv_imm;
  }
  if ((a_dir || a_ind) && (b_imm || b_var) && (add || sub)) {
    // [A from: dir, ind][B from: imm, var][add, sub][store, none]
    constexpr uint8_t arith[2][2][2][2] = {
        {{{H_dir_imm_add_st, H_dir_imm_add}, {H_dir_imm_sub_st, H_dir_imm_sub}},
         {{H_dir_var_add_st, H_dir_var_add}, {H_dir_var_sub_st, H_dir_var_sub}}},
        {{{H_ind_imm_add_st, H_ind_imm_add}, {H_ind_imm_sub_st, H_ind_imm_sub}},
         {{H_ind_var_add_st, H_ind_var_add}, {H_ind_var_sub_st, H_ind_var_sub}}}};
    const bool store = is(op[3], OP_STA_32, OP_MODE_DIRECT);
    const uint32_t store_at = op_length(OP_LDA_32) + op_length(op[1]) + op_length(OP_ADD);
    const bool c_imm = loads_immediate_into(op[4], true), c_var = is(op[4], OP_LDB_32, OP_MODE_DIRECT);
    if (a_dir && store && (c_imm || c_var) && is_cmp(op[5]) && is_jcc(op[6])) {
      // [B from: imm, var][add, sub][compared with: imm, var]
      constexpr uint8_t loop[2][2][2] = {
          {{H_loop_imm_add_imm, H_loop_imm_add_var}, {H_loop_imm_sub_imm, H_loop_imm_sub_var}},
          {{H_loop_var_add_imm, H_loop_var_add_var}, {H_loop_var_sub_imm, H_loop_var_sub_var}}};
      // Both offsets are below 16: the store's from here, the jump's from the store.
      const uint32_t jump_from_store = op_length(OP_STA_32) + op_length(op[4]) + op_length(OP_CMP);
      insns[at].aux = static_cast<uint8_t>(store_at | jump_from_store << 4);
      return loop[b_var][sub][c_var];
    }
    const uint32_t end = store_at + (store ? op_length(OP_STA_32) : 0);
    insns[at].aux = static_cast<uint8_t>(end);
    if (a_dir && store) {
      const uint8_t next = fused_at(end);
      if (next == H_cmpv_imm || next == H_cmpv_var) {
        constexpr uint8_t then_cmpv[2][2] = {{H_dir_imm_add_st_cmpv, H_dir_imm_sub_st_cmpv},
                                             {H_dir_var_add_st_cmpv, H_dir_var_sub_st_cmpv}};
        return then_cmpv[b_var][sub];
      }
      if (b_imm && sub && next == H_move32_2) return H_pop;
    }
    return arith[a_ind][b_var][sub][!store];
  }
  if (a_dir && is(op[1], OP_STA_32, OP_MODE_DIRECT)) return H_move32_0;
  if (a_dir && is(op[1], OP_STA_32, OP_MODE_INDIRECT)) {
    return fused_at(op_length(OP_LDA_32) + op_length(OP_STA_32)) == H_dir_imm_add_st ? H_push : H_move32_1;
  }
  if (a_ind && is(op[1], OP_STA_32, OP_MODE_DIRECT)) return H_move32_2;
  if (is(op[0], OP_STA_32, OP_MODE_DIRECT) && fused_at(op_length(OP_STA_32)) == H_pop) return H_sta_pop;
  if (loads_immediate_into(op[0], true) && op_base(op[1]) == OP_ADD && is(op[2], OP_STA_32, OP_MODE_DIRECT)) {
    insns[at].aux = static_cast<uint8_t>(insns[at].len + op_length(OP_ADD));
    const uint32_t next = insns[at].aux + op_length(OP_STA_32);
    const bool stores_through_it = fused_at(next) == H_const_sta8_1 &&
                                   insns[at + next + insns[at + next].len].x == insns[at + insns[at].aux].x;
    return stores_through_it ? H_index_sta8 : H_ldb_imm_add_st;
  }
  if (loads_immediate_into(op[0], false) || op_base(op[0]) == OP_LDI) {
    constexpr uint8_t const_store[3][2] = {{H_const_sta8_0, H_const_sta8_1},
                                           {H_const_sta16_0, H_const_sta16_1},
                                           {H_const_sta32_0, H_const_sta32_1}};
    for (uint8_t mode = 0; mode < 2; ++mode) {
      if (is(op[1], OP_STA_8, mode)) return const_store[0][mode];
      if (is(op[1], OP_STA_16, mode)) return const_store[1][mode];
      if (is(op[1], OP_STA_32, mode)) return const_store[2][mode];
    }
  }
  if (is(op[0], OP_LDA_U8, OP_MODE_INDIRECT) && is(op[1], OP_STA_8, OP_MODE_INDIRECT)) return H_copy8;
  if (op_base(op[0]) == OP_XCHG && is(op[1], OP_LDA_32, OP_MODE_DIRECT) &&
      (op_base(op[2]) == OP_ADD || op_base(op[2]) == OP_SUB)) {
    const bool xsub = op_base(op[2]) == OP_SUB;
    if (is(op[3], OP_STA_32, OP_MODE_DIRECT)) return xsub ? H_xchg_sub_st : H_xchg_add_st;
    return xsub ? H_xchg_sub : H_xchg_add;
  }
  if (a_dir && op_base(op[1]) == OP_RET) return H_lda_ret;
  return insns[at].plain;
}

// Decodes the loaded project's code, [pm_base, image length) of the
// application region; offsets past it hold erased bytes.
void map_code() {
  const uint32_t base = project.pm_base;
  const uint32_t end = std::min(project.image_length, CODE_MAX);
  code_len = base < end ? end - base : 0;
  if (code_len != 0) fl_get_new(base, code_len, code_image);
  std::memset(code_image + code_len, ERASED, CODE_PAD);
  for (uint32_t at = 0; at < code_len; ++at) insns[at] = decode(code_image + at);
  for (uint32_t at = code_len; at < code_len + CODE_PAD; ++at) insns[at] = decode(code_image + code_len);
  // fuse looks at seven instructions: a valid one starts below code_len, so
  // it ends before code_len + 6, and the pad's are 1 byte long, so the
  // seventh starts before code_len + 12 < code_len + CODE_PAD. It goes
  // backwards, so that what follows an offset is fused before it.
  for (uint32_t at = code_len; at-- > 0;) insns[at].fused = fuse(at);
  jit_map(code_image, code_len);
}

// Code at or past the end: a debug build stops there with the range error;
// a release build ends the handler as its final return would, dropping the
// calls it made.
int end_of_code(bool debug, uint8_t start_lev, uint8_t& sc, uint32_t& sp) {
  if (debug) {
    syscall_state.pm_stat = STAT_CODE_RANGE;
    pcode.pmrun = 0;
    return PCODE_BAD_ADDRESS;
  }
  if (sc > start_lev) {
    sp -= PM_RET_SIZE * (sc - start_lev);
    sc = start_lev;
  }
  return PCODE_DONE;
}

// Every handler keeps its own dispatch jump (better predicted than a shared
// one): no merging of the handlers' common tails.
template <bool Debug>
__attribute__((optimize("no-crossjumping", "no-gcse"))) int run(int reset, int check) {
  static void* const handlers[H_COUNT] = {
      &&op_invalid,
#define H(x) &&op_##x,
#define ZELK_OP(b, name, mnemonic, kind, width, reg) HANDLERS_##kind(name)
#include "vm/opcodes.def"
#undef ZELK_OP
      ZELK_FUSED(H)
#undef H
  };

  const Insn* const code = insns;
  const uint32_t clen = code_len;
  const uint8_t start_lev = pcode.pm_sc_start_lev;
  const uint8_t st_size = pcode.pm_st_size;
  uint32_t a = pcode.pm_reg_a;
  uint32_t b = pcode.pm_reg_b;
  uint8_t f = pcode.pm_flags & 7;
  uint32_t sp = pcode.pm_sp;
  uint8_t sc = pcode.pm_sc;
  const uint32_t pc = pcode.pc();
  const Insn* e = code;
  uint32_t pc_out = pc;
  uint32_t ea = 0;
  int result = PCODE_STOP;
  StopWhy why = RUN;
  // The debug loop reads the controls once; a change while it runs raises
  // pm_attention, which makes it start again. Without a breakpoint or step
  // armed and with the run permission granted it checks only that word,
  // before every step, and runs the fused sequences as the release loop
  // does: nothing can stop it inside one but a change that raises the word.
  [[maybe_unused]] DebugControls ctl;
  [[maybe_unused]] bool slow = false;
  if constexpr (Debug) {
    ctl = debug_controls();
    slow = ctl.armed() || pcode.pmrun.load(std::memory_order_relaxed) == 0 ||
           pcode.debug_print_needed.load(std::memory_order_relaxed) != 0;
  }

  if (reset != 0) a = b = f = 0;

#define DISPATCH()                                                                  \
  do {                                                                              \
    if constexpr (Debug) {                                                          \
      if (slow || pcode.pm_attention.load(std::memory_order_relaxed) != 0) {        \
        if (pcode.pm_attention.load(std::memory_order_relaxed) != 0) goto attend;   \
        why = debug_stop(ctl, static_cast<uint32_t>(e - code), sc);                 \
        if (why != RUN) goto stop;                                                  \
        goto* handlers[e->plain];                                                   \
      }                                                                             \
    }                                                                               \
    goto* handlers[e->fused];                                                       \
  } while (0)
#define NEXT(byte)               \
  do {                           \
    e += op_length(byte);        \
    DISPATCH();                  \
  } while (0)
// Taken jumps, calls and returns are where the release loop looks at
// pm_attention: every loop passes one.
#define JUMP_TO(target)                                                    \
  do {                                                                     \
    const uint32_t t_ = (target);                                          \
    if (t_ >= clen) [[unlikely]] {                                         \
      pc_out = t_ & 0xFFFFFF;                                              \
      goto past_end;                                                       \
    }                                                                      \
    e = code + t_;                                                         \
    if constexpr (!Debug) {                                                \
      if (pcode.pm_attention.load(std::memory_order_relaxed) != 0) [[unlikely]] \
        goto attend;                                                       \
    }                                                                      \
    DISPATCH();                                                            \
  } while (0)
// Taken or not, by the jump's mask for the current flags.
#define BRANCH()                                 \
  do {                                           \
    if ((e->aux >> f) & 1) JUMP_TO(e->x);        \
    e += op_length(OP_JMP);                      \
    DISPATCH();                                  \
  } while (0)
// Stores A or faults; the store instruction is behind e.
#define STORE_OR_FAULT(T, addr)            \
  do {                                     \
    if (!store<T>((addr), a)) {            \
      result = PCODE_STORE_RANGE;          \
      goto fault;                          \
    }                                      \
  } while (0)
#define STORE_AT(T, addr)      \
  do {                         \
    STORE_OR_FAULT(T, addr);   \
    DISPATCH();                \
  } while (0)
// A taken jump to a target whose fused sequence is known: the check of
// JUMP_TO and DISPATCH, then straight into that sequence's handler.
#define CHAIN_TAKEN(label)                                              \
  do {                                                                  \
    if (pcode.pm_attention.load(std::memory_order_relaxed) != 0) [[unlikely]] \
      goto attend;                                                      \
    goto label;                                                         \
  } while (0)
#define OP(name) op_##name##_0:

  if (check == 0) {
    if (pcode.debug_print_needed.load(std::memory_order_relaxed) != 0) why = STOP_PRINT;
  } else if constexpr (Debug) {
    why = debug_stop(ctl, pc, sc);
  }
  if (why != RUN) goto entry_stop;
  if (pc >= clen) {
    pc_out = pc;
    goto past_end;
  }
  e = code + pc;
  if constexpr (Debug) {
    if (slow) goto* handlers[e->plain];
  }
  goto* handlers[e->fused];

  OP(CMP) f = compare(a, b); NEXT(OP_CMP);
  OP(NEG) a = 0u - a; NEXT(OP_NEG);
  OP(NOT) a = ~a; NEXT(OP_NOT);
  OP(AND) a &= b; NEXT(OP_AND);
  OP(OR) a |= b; NEXT(OP_OR);
  OP(XOR) a ^= b; NEXT(OP_XOR);
  OP(ADD) a += b; NEXT(OP_ADD);
  OP(SUB) a -= b; NEXT(OP_SUB);
  OP(MUL) a *= b; NEXT(OP_MUL);
  OP(DIVU) a = div_u(a, b); NEXT(OP_DIVU);
  OP(DIVS) a = div_s(a, b); NEXT(OP_DIVS);
  OP(MODU) a = mod_u(a, b); NEXT(OP_MODU);
  OP(MODS) a = mod_s(a, b); NEXT(OP_MODS);
  OP(XCHG) std::swap(a, b); NEXT(OP_XCHG);
  OP(SHL) a = shift_left(a, b); NEXT(OP_SHL);
  OP(SHR) a = shift_right(a, b); NEXT(OP_SHR);
  OP(BFINS) field_insert(e->aux, a, b); NEXT(OP_BFINS);
  OP(LDI) a = e->x; NEXT(OP_LDI);
  OP(NOP) NEXT(OP_NOP);
  OP(JMP) OP(JZ) OP(JNZ) OP(JGT) OP(JGE) OP(JHI) OP(JHS) OP(JLT) OP(JF) OP(JLO) OP(JF2) BRANCH();

  OP(CALL) {
    // The stack bound cannot fail after a load that planned the memory;
    // it keeps a hand-set state from writing outside data memory.
    if (sc >= st_size || sp > USER_BUFF_SIZE - PM_RET_SIZE) {
      e += 1;
      result = PCODE_STACK_FULL;
      goto fault;
    }
    pm_put_return(user_buffer + sp, static_cast<uint32_t>(e - code) + op_length(OP_CALL));
    sp += PM_RET_SIZE;
    ++sc;
    JUMP_TO(e->x);
  }
  OP(RET) {
    if (sc == start_lev) {
      e += op_length(OP_RET);
      result = PCODE_DONE;
      goto leave;
    }
    --sc;
    sp -= PM_RET_SIZE;
    // A slot outside data memory (only with a hand-set state) is no address.
    JUMP_TO(sp <= USER_BUFF_SIZE - PM_RET_SIZE ? pm_get_return(user_buffer + sp) : UINT32_MAX);
  }
  OP(SYS8) OP(SYS16) {
    const uint16_t n = static_cast<uint16_t>(e->x);
    e += e->len;
    // A call that only computes on data memory runs here: the VM thread
    // would do nothing but run it and resume after the instruction (or
    // stop there when the call reports a stop).
    if (syscall_is_pure(n)) {
      if (p2_exe_pure_syscall(n, a, b, f)) DISPATCH();
      result = PCODE_STOP;
      goto leave;
    }
    pcode.pm_syscall_num = n;
    result = PCODE_SYSCALL;
    goto leave;
  }

  // The register a load or field load sets.
#define REG_OF(name) (op_reg(OP_##name) == OpReg::B ? b : a)
#define LOAD_OPS(name, T)                                                                 \
  static_assert(op_width(OP_##name) == sizeof(T));                                        \
  op_##name##_0: REG_OF(name) = load<T>(e->x); NEXT(OP_##name);                           \
  op_##name##_1: REG_OF(name) = load<T>(load<uint32_t>(e->x)); NEXT(op_byte(OP_##name, OP_MODE_INDIRECT)); \
  op_##name##_2: REG_OF(name) = e->x; NEXT(op_byte(OP_##name, OP_MODE_IMMEDIATE));
  ZELK_LOADS(LOAD_OPS)

#define STORE_OPS(name, T)                                                          \
  static_assert(op_width(OP_##name) == sizeof(T));                                  \
  static_assert(op_length(OP_##name) == op_length(op_byte(OP_##name, OP_MODE_INDIRECT))); \
  op_##name##_0: ea = e->x; goto store_##name;                                      \
  op_##name##_1: ea = store_pointer(e->x);                                          \
  store_##name: e += op_length(OP_##name);                                          \
  STORE_AT(T, ea);
  STORE_OPS(STA_8, uint8_t)
  STORE_OPS(STA_16, uint16_t)
  STORE_OPS(STA_32, uint32_t)

#define FIELDLOAD_OPS(name, is_signed)                                                               \
  op_##name##_0: REG_OF(name) = field_extract(e->aux, load<uint16_t>(e->x), is_signed); NEXT(OP_##name); \
  op_##name##_1:                                                                                     \
  REG_OF(name) = field_extract(e->aux, load<uint16_t>(load<uint32_t>(e->x)), is_signed);             \
  NEXT(op_byte(OP_##name, OP_MODE_INDIRECT));
  FIELDLOAD_OPS(LDA_FU, false)
  FIELDLOAD_OPS(LDA_FS, true)
  FIELDLOAD_OPS(LDB_FU, false)
  FIELDLOAD_OPS(LDB_FS, true)

  // The fused sequences (never while the debug loop checks each
  // instruction): each leaves the state its instructions would, and faults
  // where they would.
op_cmp_jump:
  f = compare(a, b);
  e += op_length(OP_CMP);
  BRANCH();
op_ldb_imm_cmp_jump:
  b = e->x;
  f = compare(a, b);
  e += e->aux;
  BRANCH();
op_ldb32_cmp_jump:
  b = load_in(e->x);
  f = compare(a, b);
  e += op_length(OP_LDB_32) + op_length(OP_CMP);
  BRANCH();
  // A variable compared with the ldb's value; e goes to the jump.
#define CMPV(b_value)        \
  a = load_in(e->x);         \
  b = (b_value);             \
  f = compare(a, b);         \
  e += e->aux;
op_cmpv_imm:
  CMPV(e[op_length(OP_LDA_32)].x)
  BRANCH();
op_cmpv_var:
  CMPV(load_in(e[op_length(OP_LDA_32)].x))
  BRANCH();
op_cmpv_index:
  CMPV(e[op_length(OP_LDA_32)].x)
  if ((e->aux >> f) & 1) {
    e = code + e->x;  // below clen, as the fuser found
    if (e->fused == H_index_sta8) CHAIN_TAKEN(op_index_sta8);
    CHAIN_TAKEN(op_ldb_imm_add_st);
  }
  e += op_length(OP_JMP);
  DISPATCH();
op_ldb_imm_add_st:
  b = e->x;
  a += b;
  e += e->aux;
  store_in<uint32_t>(e->x, a);
  e += op_length(OP_STA_32);
  DISPATCH();
op_index_sta8:
  b = e->x;
  a += b;
  e += e->aux;
  store_in<uint32_t>(e->x, a);
  ea = a;  // the pointer the sta.8 reads back
  e += op_length(OP_STA_32);
  a = e->x;
  e += e->len;
  e += op_length(OP_STA_8);
  STORE_AT(uint8_t, ea);

#define A_dir load_in(e->x)
#define A_ind load<uint32_t>(load_in(e->x))
#define B_imm(i) (i).x
#define B_var(i) load_in((i).x)
#define OP_add +=
#define OP_sub -=
#define ARITH(as, bs, op)              \
  {                                    \
    const Insn* const end = e + e->aux; \
    a = A_##as;                        \
    b = B_##bs(e[op_length(OP_LDA_32)]);      \
    a OP_##op b;                       \
    e = end;                           \
  }
#define ARITH_OPS(as, bs, op)                 \
  op_##as##_##bs##_##op##_st:                 \
  ARITH(as, bs, op)                           \
  store_in<uint32_t>(e[-static_cast<int>(op_length(OP_STA_32))].x, a); \
  DISPATCH();                                 \
  op_##as##_##bs##_##op:                      \
  ARITH(as, bs, op)                           \
  DISPATCH();
  ARITH_OPS(dir, imm, add)
  ARITH_OPS(dir, var, add)
  ARITH_OPS(ind, imm, add)
  ARITH_OPS(ind, var, add)
  ARITH_OPS(dir, imm, sub)
  ARITH_OPS(dir, var, sub)
  ARITH_OPS(ind, imm, sub)
  ARITH_OPS(ind, var, sub)

#define ARITH_CMPV_OPS(bs, op)                                \
  op_dir_##bs##_##op##_st_cmpv:                               \
  ARITH(dir, bs, op)                                          \
  store_in<uint32_t>(e[-static_cast<int>(op_length(OP_STA_32))].x, a); \
  if (e->fused == H_cmpv_imm) goto op_cmpv_imm;               \
  goto op_cmpv_var;
  ARITH_CMPV_OPS(imm, add)
  ARITH_CMPV_OPS(var, add)
  ARITH_CMPV_OPS(imm, sub)
  ARITH_CMPV_OPS(var, sub)
op_push:
  a = load_in(e->x);
  e += op_length(OP_LDA_32);
  ea = load_in(e->x);
  e += op_length(OP_STA_32);
  STORE_OR_FAULT(uint32_t, ea);
  goto op_dir_imm_add_st;
op_pop:
  ARITH(dir, imm, sub)
  store_in<uint32_t>(e[-static_cast<int>(op_length(OP_STA_32))].x, a);
  goto op_move32_2;
op_sta_pop:
  store_in<uint32_t>(e->x, a);
  e += op_length(OP_STA_32);
  goto op_pop;

  // xchg then lda.32: the old A goes to B, the variable to A.
#define XCHG(op)                                                      \
  b = a;                                                              \
  a = load_in(e[op_length(OP_XCHG)].x);                               \
  a OP_##op b;                                                        \
  e += op_length(OP_XCHG) + op_length(OP_LDA_32) + op_length(OP_ADD);
#define XCHG_OPS(op)                 \
  op_xchg_##op:                      \
  XCHG(op)                           \
  DISPATCH();                        \
  op_xchg_##op##_st:                 \
  XCHG(op)                           \
  store_in<uint32_t>(e->x, a);       \
  e += op_length(OP_STA_32);         \
  DISPATCH();
  XCHG_OPS(add)
  XCHG_OPS(sub)
op_lda_ret:
  a = load_in(e->x);
  e += op_length(OP_LDA_32);
  goto op_RET_0;

#define LOOP_OPS(bs, op, cs)                                \
  op_loop_##bs##_##op##_##cs: {                             \
    const Insn* const st = e + (e->aux & 15);               \
    const Insn* const jump = st + (e->aux >> 4);            \
    a = A_dir;                                              \
    b = B_##bs(e[op_length(OP_LDA_32)]);                           \
    a OP_##op b;                                            \
    e = st + op_length(OP_STA_32);                                 \
    store_in<uint32_t>(st->x, a);                           \
    b = B_##cs(*e);                                         \
    f = compare(a, b);                                      \
    e = jump;                                               \
    BRANCH();                                               \
  }
  LOOP_OPS(imm, add, imm)
  LOOP_OPS(imm, add, var)
  LOOP_OPS(var, add, imm)
  LOOP_OPS(var, add, var)
  LOOP_OPS(imm, sub, imm)
  LOOP_OPS(imm, sub, var)
  LOOP_OPS(var, sub, imm)
  LOOP_OPS(var, sub, var)

// A value into A, then stored to a variable or through a pointer (which
// may fault).
#define MOVE_TO_VAR(name, T, value)                \
  op_##name:                                       \
  a = (value);                                     \
  e += e->len;                                     \
  store_in<T>(e->x, a);                            \
  e += op_length(OP_STA_32);                       \
  DISPATCH();
#define MOVE_THROUGH(name, T, value)               \
  op_##name:                                       \
  a = (value);                                     \
  e += e->len;                                     \
  ea = load_in(e->x);                              \
  e += op_length(OP_STA_32);                       \
  STORE_AT(T, ea);
  static_assert(op_length(OP_STA_8) == op_length(OP_STA_32) && op_length(OP_STA_16) == op_length(OP_STA_32));
  MOVE_TO_VAR(move32_0, uint32_t, load_in(e->x))
  MOVE_THROUGH(move32_1, uint32_t, load_in(e->x))
  MOVE_TO_VAR(move32_2, uint32_t, load<uint32_t>(load_in(e->x)))
  MOVE_TO_VAR(const_sta8_0, uint8_t, e->x)
  MOVE_THROUGH(const_sta8_1, uint8_t, e->x)
  MOVE_TO_VAR(const_sta16_0, uint16_t, e->x)
  MOVE_THROUGH(const_sta16_1, uint16_t, e->x)
  MOVE_TO_VAR(const_sta32_0, uint32_t, e->x)
  MOVE_THROUGH(const_sta32_1, uint32_t, e->x)
  MOVE_THROUGH(copy8, uint8_t, load<uint8_t>(load_in(e->x)))

op_invalid:
  // The erased bytes after the code: execution ran off its end.
  if (static_cast<uint32_t>(e - code) >= clen) {
    pc_out = static_cast<uint32_t>(e - code);
    goto past_end;
  }
  e += 1;
  result = PCODE_INVALID;
  goto fault;

stop: __attribute__((unused));  // only the debug loop stops mid-run
  pc_out = static_cast<uint32_t>(e - code);
entry_stop:
  pcode.pmra = why == STOP_PRINT ? 1 : 0;
  pcode.pmrun = 0;
  result = PCODE_STOP;
  goto leave_at;

attend:
  pc_out = static_cast<uint32_t>(e - code);
  result = ATTEND;
  goto leave_at;

past_end:
  result = end_of_code(Debug, start_lev, sc, sp);
  goto leave_at;

fault:
  pcode.pmrun = 0;
leave:
  pc_out = static_cast<uint32_t>(e - code);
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
#undef BRANCH
#undef STORE_AT
#undef STORE_OR_FAULT
#undef CHAIN_TAKEN
#undef ARITH_CMPV_OPS
#undef XCHG
#undef CMPV
#undef XCHG_OPS
#undef OP
#undef REG_OF
#undef LOAD_OPS
#undef STORE_OPS
#undef FIELDLOAD_OPS
#undef A_dir
#undef A_ind
#undef B_imm
#undef B_var
#undef OP_add
#undef OP_sub
#undef ARITH
#undef ARITH_OPS
#undef LOOP_OPS
#undef MOVE_TO_VAR
#undef MOVE_THROUGH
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

namespace {

// Translated code runs while the debugger waits for no particular
// instruction: in release images, and in debug images with nothing armed
// and the run permission granted. A pending debug print stops before the
// first instruction, which the interpreter does.
bool translation_may_run(bool debug) {
  if (pcode.debug_print_needed.load(std::memory_order_relaxed) != 0) return false;
  if (!debug) return true;
  return pcode.pmrun.load(std::memory_order_relaxed) != 0 && pcode.pm_bp_temp_en == 0 &&
         pcode.pm_bp_num.load(std::memory_order_relaxed) == 0 && pcode.cbs == 0;
}

// The translated code's run from the saved state, its result as the
// interpreter's; JIT_DECLINED when nothing ran.
int run_translated(bool debug, int reset) {
  JitRegs r{pcode.pm_reg_a, pcode.pm_reg_b, pcode.pm_sp, pcode.pc(), static_cast<uint8_t>(pcode.pm_flags & 7),
            pcode.pm_sc, pcode.pm_sc_start_lev, pcode.pm_st_size, 0};
  if (reset != 0) r.a = r.b = r.flags = 0;
  // Translated code runs the calls that only compute on data memory
  // itself, as the interpreter does (PCODE_STOP: one withdrew the run
  // permission).
  int result = jit_run(r);
  if (result == JIT_DECLINED) return result;
  if (result == PCODE_SYSCALL) {
    pcode.pm_syscall_num = r.sys;
  } else if (result == JIT_ATTEND) {
    result = ATTEND;
  } else if (result == JIT_PAST_END) {
    result = end_of_code(debug, r.start_lev, r.sc, r.sp);
  } else if (result != PCODE_DONE) {
    pcode.pmrun = 0;  // a fault
  }
  pcode.pm_reg_a = r.a;
  pcode.pm_reg_b = r.b;
  pcode.pm_flags = r.flags;
  pcode.pm_sp = r.sp;
  pcode.pm_sc = r.sc;
  pcode.set_pc(r.pc);
  return result;
}

}  // namespace

int exec_pcode(int reset, int check) {
  for (;;) {
    // Taken before the state is read: a change raised after this is seen
    // at the next check.
    if (pcode.pm_attention.load(std::memory_order_relaxed) != 0)
      pcode.pm_attention.exchange(0, std::memory_order_acquire);
    const bool debug = pcode.pdm.load(std::memory_order_relaxed) != 0;
    int r = translation_may_run(debug) ? run_translated(debug, reset) : JIT_DECLINED;
    if (r == JIT_DECLINED) r = debug ? run<true>(reset, check) : run<false>(reset, check);
    if (r != ATTEND) return r;
    // Nothing of the instruction at the saved program counter has run.
    reset = 0;
    check = 1;
  }
}

void pcode_attention(uint32_t why) { pcode.pm_attention.fetch_or(why, std::memory_order_release); }

void pcode_withdraw_run() {
  pcode.pmrun.store(0);
  pcode_attention(PM_ATTN_RUN);
}

void pcode_set_breakpoints(const uint32_t* list, uint32_t n) {
  n = std::min(n, PM_MAX_BP);
  const uint32_t seq = pcode.pm_bp_seq.load(std::memory_order_relaxed);
  pcode.pm_bp_seq.store(seq + 1, std::memory_order_relaxed);
  // Release stores (not a fence, which ThreadSanitizer cannot follow): a
  // reader that sees one of the new entries also sees the odd sequence.
  for (uint32_t i = 0; i < n; ++i) pcode.pm_bp_arr[i].store(list[i], std::memory_order_release);
  pcode.pm_bp_num.store(static_cast<uint8_t>(n), std::memory_order_release);
  pcode.pm_bp_seq.store(seq + 2, std::memory_order_release);
  pcode_attention(PM_ATTN_BREAKPOINTS);
}

uint32_t pcode_breakpoints(uint32_t out[PM_MAX_BP]) {
  for (;;) {
    const uint32_t seq = pcode.pm_bp_seq.load(std::memory_order_acquire);
    if ((seq & 1) != 0) continue;  // a rewrite is under way: a few stores
    const uint32_t n = std::min<uint32_t>(pcode.pm_bp_num.load(std::memory_order_acquire), PM_MAX_BP);
    for (uint32_t i = 0; i < n; ++i) out[i] = pcode.pm_bp_arr[i].load(std::memory_order_acquire);
    if (pcode.pm_bp_seq.load(std::memory_order_relaxed) == seq) return n;
  }
}
