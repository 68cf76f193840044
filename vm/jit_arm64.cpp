// The arm64 (AArch64) templates of the translator (vm/jit_emit.h). A, B,
// the call stack pointer and the call depth live in w21-w24, data memory is
// based at x19, the Frame at x20, and x25-x27 hold the attention word's
// address, the return table and the code space, all callee-saved; w0 is the
// templates' scratch value, w16 and w17 hold addresses and constants, and
// the exit routine takes the program counter in w1 and the reason in w2.
// Conditional branches reach 1 MiB: a batch made `far` puts each one as the
// inverse condition over a plain branch, which reaches 128 MiB.
#include "vm/jit_emit.h"

#if defined(__aarch64__)

#include <cstring>
#include <initializer_list>

#include "vm/arith.h"
#include "vm/jit.h"
#include "vm/opcodes.h"
#include "vm/pcode.h"
#include "vm/user_buffer.h"

namespace jit {
namespace {

enum : unsigned { W0 = 0, W1 = 1, W2 = 2, X16 = 16, X17 = 17, MEM = 19, FRAME = 20, RA = 21, RB = 22, RSPV = 23,
                  RSC = 24, ATTN = 25, TABLE = 26, CODE = 27, FP = 29, LR = 30, ZR = 31, SP = 31 };

unsigned reg(Dst d) { return d == Dst::A ? RA : d == Dst::B ? RB : W0; }

// Host condition codes by Cond.
constexpr uint32_t CC[] = {0, 1, 3, 2, 9, 8, 11, 10, 13, 12};
enum : uint32_t { CC_EQ = 0, CC_HS = 2, CC_LO = 3, CC_HI = 8 };

constexpr uint32_t at(size_t offset) { return static_cast<uint32_t>(offset); }
#define AT(field) at(offsetof(Frame, field))

// Access sizes (log2) and kinds of the load and store instructions.
enum : uint32_t { STORE = 0, LOAD = 1, LOAD_SIGNED = 3 };
uint32_t size_of(uint32_t width) { return width == 4 ? 2 : width == 2 ? 1 : 0; }
uint32_t kind_of(uint32_t width, bool is_signed) { return is_signed && width < 4 ? LOAD_SIGNED : LOAD; }

class Asm {
 public:
  explicit Asm(std::vector<uint8_t>& bytes) : b(bytes) {}
  std::vector<uint8_t>& b;

  size_t here() const { return b.size(); }
  void put(uint32_t ins) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(ins >> (8 * i)));
  }

  void mov_i(unsigned rd, uint32_t v) {
    if (v >> 16 == 0) return put(0x52800000 | v << 5 | rd);                                  // movz
    if ((v & 0xFFFF) == 0) return put(0x52800000 | 1 << 21 | (v >> 16) << 5 | rd);           // movz, lsl 16
    if (v >> 16 == 0xFFFF) return put(0x12800000 | (~v & 0xFFFF) << 5 | rd);                 // movn
    put(0x52800000 | (v & 0xFFFF) << 5 | rd);
    put(0x72800000 | 1 << 21 | (v >> 16) << 5 | rd);                                         // movk, lsl 16
  }
  void mov_i64(unsigned rd, uint64_t v) {
    put(0xD2800000 | static_cast<uint32_t>(v & 0xFFFF) << 5 | rd);
    for (uint32_t hw = 1; hw < 4; ++hw) {
      const uint32_t part = static_cast<uint32_t>(v >> (16 * hw)) & 0xFFFF;
      if (part != 0) put(0xF2800000 | hw << 21 | part << 5 | rd);
    }
  }
  void mov(unsigned rd, unsigned rm) { put(0x2A0003E0 | rm << 16 | rd); }
  void mov64(unsigned rd, unsigned rm) { put(0xAA0003E0 | rm << 16 | rd); }
  enum Op3 : uint32_t { ADD = 0x0B000000, SUB = 0x4B000000, AND = 0x0A000000, ORR = 0x2A000000,
                        EOR = 0x4A000000, ORN = 0x2A200000, MUL = 0x1B007C00, LSLV = 0x1AC02000,
                        LSRV = 0x1AC02400 };
  void op3(Op3 op, unsigned rd, unsigned rn, unsigned rm) { put(op | rm << 16 | rn << 5 | rd); }
  void orr_lsl(unsigned rd, unsigned rn, unsigned rm, uint32_t shift) {
    put(0x2A000000 | rm << 16 | shift << 10 | rn << 5 | rd);
  }
  void add_i(unsigned rd, unsigned rn, uint32_t v) { put(0x11000000 | v << 10 | rn << 5 | rd); }
  void sub_i(unsigned rd, unsigned rn, uint32_t v) { put(0x51000000 | v << 10 | rn << 5 | rd); }
  void add64_uxtw(unsigned rd, unsigned rn, unsigned rm) { put(0x8B204000 | rm << 16 | rn << 5 | rd); }
  void add64(unsigned rd, unsigned rn, unsigned rm) { put(0x8B000000 | rm << 16 | rn << 5 | rd); }
  void cmp(unsigned rn, unsigned rm) { put(0x6B00001F | rm << 16 | rn << 5); }
  // Compares with a constant, through w17 when it does not fit the instruction.
  void cmp_i(unsigned rn, uint32_t v) {
    if (v < 4096) return put(0x7100001F | v << 10 | rn << 5);
    mov_i(X17, v);
    cmp(rn, X17);
  }
  // The bitfield moves: unsigned and signed extract, insert.
  void ubfm(unsigned rd, unsigned rn, uint32_t immr, uint32_t imms) { put(0x53000000 | immr << 16 | imms << 10 | rn << 5 | rd); }
  void sbfm(unsigned rd, unsigned rn, uint32_t immr, uint32_t imms) { put(0x13000000 | immr << 16 | imms << 10 | rn << 5 | rd); }
  void bfi(unsigned rd, unsigned rn, uint32_t lsb, uint32_t width) {
    put(0x33000000 | ((32 - lsb) & 31) << 16 | (width - 1) << 10 | rn << 5 | rd);
  }
  void csel(unsigned rd, unsigned rn, unsigned rm, uint32_t cc) { put(0x1A800000 | rm << 16 | cc << 12 | rn << 5 | rd); }
  // [rn + offset], the offset a multiple of the access size.
  void ldst(uint32_t size, uint32_t kind, unsigned rt, unsigned rn, uint32_t offset) {
    put(0x39000000 | size << 30 | kind << 22 | (offset >> size) << 10 | rn << 5 | rt);
  }
  // [rn + wm], scaled by the access size when `scaled`.
  void ldst_uxtw(uint32_t size, uint32_t kind, unsigned rt, unsigned rn, unsigned rm, bool scaled = false) {
    put(0x38204800 | size << 30 | kind << 22 | rm << 16 | scaled << 12 | rn << 5 | rt);
  }
  // Data memory at a constant address; w16 holds it when it does not fit.
  void data(uint32_t width, uint32_t kind, unsigned rt, uint32_t addr) {
    const uint32_t size = size_of(width);
    if (addr % width == 0 && addr >> size < 4096) return ldst(size, kind, rt, MEM, addr);
    mov_i(X16, addr);
    ldst_uxtw(size, kind, rt, MEM, X16);
  }
  void ldr_frame(unsigned rt, uint32_t offset) { ldst(2, LOAD, rt, FRAME, offset); }
  void str_frame(unsigned rt, uint32_t offset) { ldst(2, STORE, rt, FRAME, offset); }
  void ldr_frame64(unsigned rt, uint32_t offset) { ldst(3, LOAD, rt, FRAME, offset); }
  // Register pairs at [sp + 8 * imm7]; pre-indexed or post-indexed moves sp.
  void stp(unsigned r1, unsigned r2, int32_t imm7, bool pre = false) {
    put((pre ? 0xA9800000 : 0xA9000000) | (static_cast<uint32_t>(imm7) & 0x7F) << 15 | r2 << 10 | SP << 5 | r1);
  }
  void ldp(unsigned r1, unsigned r2, int32_t imm7, bool post = false) {
    put((post ? 0xA8C00000 : 0xA9400000) | (static_cast<uint32_t>(imm7) & 0x7F) << 15 | r2 << 10 | SP << 5 | r1);
  }
  // Branches whose offset is set later: where they are.
  size_t b_() {
    put(0x14000000);
    return here() - 4;
  }
  size_t b_cond(uint32_t cc, uint32_t skip = 0) {
    put(0x54000000 | skip << 5 | cc);
    return here() - 4;
  }
  size_t cbz(unsigned rt, bool nonzero, uint32_t skip = 0) {
    put((nonzero ? 0x35000000 : 0x34000000) | skip << 5 | rt);
    return here() - 4;
  }
  void br(unsigned rn) { put(0xD61F0000 | rn << 5); }
  void blr(unsigned rn) { put(0xD63F0000 | rn << 5); }
  void ret() { put(0xD65F03C0); }
};

void call_helper(Asm& a, uint32_t (*fn)(uint32_t, uint32_t)) {
  a.mov(W0, RA);
  a.mov(W1, RB);
  a.mov_i64(X16, reinterpret_cast<uint64_t>(fn));
  a.blr(X16);
  a.mov(RA, W0);
}

// A = A shifted by B's low byte; 32 and more give 0.
void shift(Asm& a, Asm::Op3 op) {
  a.ubfm(X17, RB, 0, 7);
  a.op3(op, X16, RA, X17);
  a.cmp_i(X17, 32);
  a.csel(RA, X16, ZR, CC_LO);
}

}  // namespace

size_t Emitter::entry_and_exit(size_t entry_at) {
  Asm a(bytes);
  while (a.here() < entry_at) a.put(0);  // udf
  a.stp(FP, LR, -12, true);
  a.put(0x910003FD);  // mov x29, sp
  for (unsigned r = MEM, i = 2; r < 29; r += 2, i += 2) a.stp(r, r + 1, static_cast<int32_t>(i));
  a.mov64(FRAME, W0);
  a.ldr_frame64(MEM, AT(mem));
  a.ldr_frame(RA, AT(a));
  a.ldr_frame(RB, AT(b));
  a.ldr_frame(RSPV, AT(sp));
  a.ldr_frame(RSC, AT(sc));
  a.ldr_frame64(ATTN, AT(attention));
  a.ldr_frame64(TABLE, AT(table));
  a.ldr_frame64(CODE, AT(code));
  a.br(W1);
  const size_t exit = a.here();
  a.str_frame(RA, AT(a));
  a.str_frame(RB, AT(b));
  a.str_frame(RSPV, AT(sp));
  a.str_frame(RSC, AT(sc));
  a.str_frame(W1, AT(pc));
  a.mov(W0, W2);
  for (unsigned r = MEM, i = 2; r < 29; r += 2, i += 2) a.ldp(r, r + 1, static_cast<int32_t>(i));
  a.ldp(FP, LR, 12, true);
  a.ret();
  return exit;
}

size_t Emitter::jump() { return Asm(bytes).b_(); }

size_t Emitter::jump_if(Cond c) {
  Asm a(bytes);
  const uint32_t cc = CC[static_cast<uint8_t>(c)];
  if (!far_) return a.b_cond(cc);
  a.b_cond(cc ^ 1, 2);
  return a.b_();
}

void Emitter::link(size_t from, size_t to) {
  uint32_t ins;
  std::memcpy(&ins, &bytes[from], 4);
  const int64_t d = (static_cast<int64_t>(to) - static_cast<int64_t>(host(from))) / 4;
  const bool plain = (ins & 0xFC000000) == 0x14000000;
  const int64_t reach = plain ? int64_t{1} << 25 : int64_t{1} << 18;
  if (d < -reach || d >= reach) {
    reached = false;
    return;
  }
  if (plain)
    ins = (ins & 0xFC000000) | (static_cast<uint32_t>(d) & 0x3FFFFFF);
  else  // b.cond, cbz, cbnz
    ins = (ins & 0xFF00001F) | (static_cast<uint32_t>(d) & 0x7FFFF) << 5;
  std::memcpy(&bytes[from], &ins, 4);
}

void Emitter::exit_stub(const Exit& e) {
  Asm a(bytes);
  if (e.dynamic)
    a.mov(W1, W0);
  else
    a.mov_i(W1, e.pc);
  a.mov_i(W2, static_cast<uint32_t>(e.reason));
  link(a.b_(), exit_at_);
}

namespace {

// A branch taken when rt is (or is not) zero.
size_t jump_if_zero(Asm& a, unsigned rt, bool nonzero, bool far) {
  if (!far) return a.cbz(rt, nonzero);
  a.cbz(rt, !nonzero, 2);
  return a.b_();
}

}  // namespace

void Emitter::attention(uint32_t pc) {
  Asm a(bytes);
  a.ldst(2, LOAD, X16, ATTN, 0);
  exits.push_back({jump_if_zero(a, X16, true, far_), pc, JIT_ATTEND, false});
}

void Emitter::compare() {
  Asm a(bytes);
  a.str_frame(RA, AT(fa));
  a.str_frame(RB, AT(fb));
  a.cmp(RA, RB);
}

void Emitter::recompare() {
  Asm a(bytes);
  a.ldr_frame(X16, AT(fa));
  a.ldr_frame(X17, AT(fb));
  a.cmp(X16, X17);
}

void Emitter::arith(uint8_t base) {
  Asm a(bytes);
  switch (base) {
    case OP_NEG: return a.op3(Asm::SUB, RA, ZR, RA);
    case OP_NOT: return a.op3(Asm::ORN, RA, ZR, RA);
    case OP_AND: return a.op3(Asm::AND, RA, RA, RB);
    case OP_OR: return a.op3(Asm::ORR, RA, RA, RB);
    case OP_XOR: return a.op3(Asm::EOR, RA, RA, RB);
    case OP_ADD: return a.op3(Asm::ADD, RA, RA, RB);
    case OP_SUB: return a.op3(Asm::SUB, RA, RA, RB);
    case OP_MUL: return a.op3(Asm::MUL, RA, RA, RB);
    case OP_DIVU: return call_helper(a, div_u);
    case OP_DIVS: return call_helper(a, div_s);
    case OP_MODU: return call_helper(a, mod_u);
    case OP_MODS: return call_helper(a, mod_s);
    case OP_XCHG:
      a.mov(X16, RA);
      a.mov(RA, RB);
      return a.mov(RB, X16);
    case OP_SHL: return shift(a, Asm::LSLV);
    case OP_SHR: return shift(a, Asm::LSRV);
    default: return;
  }
}

void Emitter::bit_insert(uint8_t f) {
  Asm a(bytes);
  const uint32_t width = (f >> 4) + 1u, s = f & 15u;
  a.bfi(RB, ZR, s, width);
  a.mov(X16, RB);
  a.bfi(X16, RA, s, width);
  a.mov(RA, X16);
}

void Emitter::set(Dst d, uint32_t v) { Asm(bytes).mov_i(reg(d), v); }

void Emitter::load_direct(Dst d, uint32_t addr, uint32_t width, bool is_signed) {
  Asm(bytes).data(width, kind_of(width, is_signed), reg(d), addr);
}

void Emitter::load_indirect(Dst d, uint32_t addr, uint32_t width, bool is_signed) {
  Asm a(bytes);
  a.data(4, LOAD, X16, addr);
  a.cmp_i(X16, USER_BUFF_SIZE - width);
  // A pointer outside reads address 0 and gives 0.
  a.csel(X16, ZR, X16, CC_HI);
  a.ldst_uxtw(size_of(width), kind_of(width, is_signed), reg(d), MEM, X16);
  a.csel(reg(d), ZR, reg(d), CC_HI);
}

void Emitter::field(Dst d, uint8_t f, bool is_signed) {
  Asm a(bytes);
  const uint32_t width = (f >> 4) + 1u, s = f & 15u;
  if (is_signed)
    a.sbfm(reg(d), W0, s, s + width - 1);
  else
    a.ubfm(reg(d), W0, s, s + width - 1);
}

void Emitter::store_direct(uint32_t addr, uint32_t width) { Asm(bytes).data(width, STORE, RA, addr); }

void Emitter::store_indirect(uint32_t addr, uint32_t width, uint32_t next) {
  Asm a(bytes);
  a.data(4, LOAD, X16, addr);
  a.cmp_i(X16, USER_BUFF_SIZE - width);
  exit_if(Cond::HI, next, PCODE_STORE_RANGE);
  a.ldst_uxtw(size_of(width), STORE, RA, MEM, X16);
}

void Emitter::pure_system_call(uint16_t n, uint32_t next) {
  Asm a(bytes);
  a.str_frame(RA, AT(a));
  a.str_frame(RB, AT(b));
  a.mov64(W0, FRAME);
  a.mov_i(W1, n);
  a.mov_i64(X16, reinterpret_cast<uint64_t>(pure_call));
  a.blr(X16);
  const size_t go_on = a.cbz(W0, false);
  a.mov(W2, W0);
  a.mov_i(W1, next);
  link(a.b_(), exit_at_);
  link(go_on, host(a.here()));
}

void Emitter::system_call(uint16_t n) {
  Asm a(bytes);
  a.mov_i(X16, n);
  a.str_frame(X16, AT(sys));
}

void Emitter::push_return(uint32_t pc) {
  Asm a(bytes);
  a.ldr_frame(X16, AT(st_size));
  a.cmp(RSC, X16);
  exit_if(Cond::HS, pc + 1, PCODE_STACK_FULL);
  a.cmp_i(RSPV, USER_BUFF_SIZE - PM_RET_SIZE);
  exit_if(Cond::HI, pc + 1, PCODE_STACK_FULL);
  a.mov_i(X16, pc + op_length(OP_CALL));
  a.add64_uxtw(X17, MEM, RSPV);
  a.ldst(1, STORE, X16, X17, 0);
  a.ubfm(X16, X16, 16, 31);  // lsr 16
  a.ldst(0, STORE, X16, X17, 2);
  a.add_i(RSPV, RSPV, PM_RET_SIZE);
  a.add_i(RSC, RSC, 1);
}

void Emitter::ret(uint32_t pc) {
  Asm a(bytes);
  a.ldr_frame(X16, AT(start_lev));
  a.cmp(RSC, X16);
  exit_if(Cond::EQ, pc + op_length(OP_RET), PCODE_DONE);
  a.sub_i(RSC, RSC, 1);
  a.ubfm(RSC, RSC, 0, 7);
  a.sub_i(RSPV, RSPV, PM_RET_SIZE);
  // A slot outside data memory (only with a hand-set state) is no address.
  a.cmp_i(RSPV, USER_BUFF_SIZE - PM_RET_SIZE);
  exit_if(Cond::HI, 0xFFFFFF, JIT_PAST_END);
  a.add64_uxtw(X17, MEM, RSPV);
  a.ldst(1, LOAD, W0, X17, 0);
  a.ldst(0, LOAD, X16, X17, 2);
  a.orr_lsl(W0, W0, X16, 16);
  a.cmp_i(W0, len_);
  exits.push_back({jump_if(Cond::HS), 0, JIT_PAST_END, true});
  a.ldst(2, LOAD, X16, ATTN, 0);
  exits.push_back({jump_if_zero(a, X16, true, far_), 0, JIT_ATTEND, true});
  a.ldst_uxtw(2, LOAD, X17, TABLE, W0, true);
  exits.push_back({jump_if_zero(a, X17, false, far_), 0, NEED, true});
  a.add64(X17, CODE, X17);
  a.br(X17);
}

}  // namespace jit

#endif
