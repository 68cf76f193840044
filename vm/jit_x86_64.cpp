// The x86-64 templates of the translator (vm/jit_emit.h). A, B, the call
// stack pointer and the call depth live in r12-r15, data memory is based at
// rbx and the Frame at rbp, all callee-saved; the exit routine takes the
// program counter in ecx and the reason in edx.
#include "vm/jit_emit.h"

#if defined(__x86_64__)

#include <cstring>
#include <initializer_list>

#include "vm/arith.h"
#include "vm/jit.h"
#include "vm/opcodes.h"
#include "vm/pcode.h"
#include "vm/user_buffer.h"

namespace jit {
namespace {

// Host registers by their encoding numbers.
enum Reg : uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
// The machine's registers while translated code runs (all callee-saved).
constexpr Reg MEM = RBX;    // user_buffer
constexpr Reg FRAME = RBP;  // the Frame
constexpr Reg RA = R12, RB = R13, RSPV = R14, RSC = R15;

Reg reg(Dst d) { return d == Dst::A ? RA : d == Dst::B ? RB : RAX; }

// Host condition codes by Cond.
constexpr uint8_t CC[] = {4, 5, 2, 3, 6, 7, 12, 13, 14, 15};
enum : uint8_t { C_E = 4, C_NE = 5, C_A = 7, C_AE = 3 };

#define AT(field) static_cast<int32_t>(offsetof(Frame, field))

// A memory operand [base + index * scale + disp].
struct Mem {
  Reg base;
  int index = -1;
  int32_t disp = 0;
  uint8_t scale = 0;  // log2
};

class Asm {
 public:
  explicit Asm(std::vector<uint8_t>& bytes) : b(bytes) {}
  std::vector<uint8_t>& b;

  size_t here() const { return b.size(); }
  void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(v >> (8 * i));
  }

  // opcode bytes and a ModRM for register `reg` and memory `m`.
  void op(std::initializer_list<uint8_t> opc, unsigned reg, Mem m, bool w = false, bool p66 = false,
          bool byte_reg = false) {
    if (p66) u8(0x66);
    const unsigned index = m.index < 0 ? 0 : static_cast<unsigned>(m.index);
    rex(w, reg, index, m.base, byte_reg && reg >= 4 && reg < 8);
    for (uint8_t o : opc) u8(o);
    if (m.index < 0) {
      u8(0x80 | (reg & 7) << 3 | (m.base & 7));  // disp32
      if ((m.base & 7) == RSP) u8(0x24);
    } else {
      u8(0x80 | (reg & 7) << 3 | 4);
      u8(m.scale << 6 | (index & 7) << 3 | (m.base & 7));
    }
    u32(static_cast<uint32_t>(m.disp));
  }
  // opcode bytes and a ModRM for two registers.
  void rr(std::initializer_list<uint8_t> opc, unsigned reg, unsigned rm, bool w = false, bool byte_regs = false) {
    rex(w, reg, 0, rm, byte_regs && ((reg >= 4 && reg < 8) || (rm >= 4 && rm < 8)));
    for (uint8_t o : opc) u8(o);
    u8(0xC0 | (reg & 7) << 3 | (rm & 7));
  }

  void mov_ri(Reg r, uint32_t v) {
    rex(false, 0, 0, r);
    u8(0xB8 + (r & 7));
    u32(v);
  }
  void mov_r64i(Reg r, uint64_t v) {
    rex(true, 0, 0, r);
    u8(0xB8 + (r & 7));
    u32(static_cast<uint32_t>(v));
    u32(static_cast<uint32_t>(v >> 32));
  }
  void mov_rr(Reg dst, Reg src) { rr({0x89}, src, dst); }
  void load(Reg dst, Mem m) { op({0x8B}, dst, m); }
  void load64(Reg dst, Mem m) { op({0x8B}, dst, m, true); }
  void store(Mem m, Reg src, uint32_t width) {
    if (width == 4) op({0x89}, src, m);
    if (width == 2) op({0x89}, src, m, false, true);
    if (width == 1) op({0x88}, src, m, false, false, true);
  }
  // dst = the value of `width` bytes at m, zero- or sign-extended.
  void load_ext(Reg dst, Mem m, uint32_t width, bool is_signed) {
    if (width == 4) return load(dst, m);
    op({0x0F, static_cast<uint8_t>((is_signed ? 0xBE : 0xB6) + (width == 2))}, dst, m);
  }
  enum Alu : uint8_t { ADD = 0, OR = 1, AND = 4, SUB = 5, XOR = 6, CMP = 7 };
  void alu(Alu k, Reg dst, Reg src) { rr({static_cast<uint8_t>(k << 3 | 1)}, src, dst); }
  void alu_i(Alu k, Reg r, uint32_t v) {
    rr({0x81}, k, r);
    u32(v);
  }
  void alu_i64(Alu k, Reg r, uint8_t v) {
    rr({0x83}, k, r, true);
    u8(v);
  }
  void cmp_mi(Mem m, uint8_t v) {
    op({0x83}, CMP, m);
    u8(v);
  }
  void cmp_rm(Reg r, Mem m) { op({0x3B}, r, m); }
  void test(Reg a, Reg c) { rr({0x85}, c, a); }
  void imul(Reg dst, Reg src) { rr({0x0F, 0xAF}, dst, src); }
  enum Unary : uint8_t { NOT = 2, NEG = 3 };
  void unary(Unary k, Reg r) { rr({0xF7}, k, r); }
  enum Shift : uint8_t { SHL = 4, SHR = 5, SAR = 7 };
  void shift_cl(Shift k, Reg r) { rr({0xD3}, k, r); }
  void shift_i(Shift k, Reg r, uint8_t n) {
    rr({0xC1}, k, r);
    u8(n);
  }
  void cmov(uint8_t cc, Reg dst, Reg src) { rr({0x0F, static_cast<uint8_t>(0x40 + cc)}, dst, src); }
  void movzx8(Reg dst, Reg src) { rr({0x0F, 0xB6}, dst, src, false, true); }
  void xchg(Reg x, Reg y) { rr({0x87}, x, y); }
  // Jumps with a 32-bit displacement to be set later: where it is.
  size_t jcc(uint8_t cc) {
    u8(0x0F);
    u8(0x80 + cc);
    u32(0);
    return here() - 4;
  }
  size_t jmp() {
    u8(0xE9);
    u32(0);
    return here() - 4;
  }
  void jmp_r(Reg r) { rr({0xFF}, 4, r); }
  void call_r(Reg r) { rr({0xFF}, 2, r); }
  void push(Reg r) {
    rex(false, 0, 0, r);
    u8(0x50 + (r & 7));
  }
  void pop(Reg r) {
    rex(false, 0, 0, r);
    u8(0x58 + (r & 7));
  }
  void ret() { u8(0xC3); }

 private:
  void rex(bool w, unsigned reg, unsigned index, unsigned base, bool force = false) {
    const unsigned v = 0x40 | w << 3 | ((reg >> 3) & 1) << 2 | ((index >> 3) & 1) << 1 | ((base >> 3) & 1);
    if (v != 0x40 || force) u8(v);
  }
};

void call_helper(Asm& a, uint32_t (*fn)(uint32_t, uint32_t)) {
  a.mov_rr(RDI, RA);
  a.mov_rr(RSI, RB);
  a.mov_r64i(RAX, reinterpret_cast<uint64_t>(fn));
  a.call_r(RAX);
  a.mov_rr(RA, RAX);
}

void shift(Asm& a, Asm::Shift k) {
  a.movzx8(RCX, RB);
  a.mov_rr(RAX, RA);
  a.shift_cl(k, RAX);
  a.mov_ri(RDX, 0);
  a.alu_i(Asm::CMP, RCX, 32);
  a.cmov(C_AE, RAX, RDX);
  a.mov_rr(RA, RAX);
}

}  // namespace

size_t Emitter::entry_and_exit(size_t entry_at) {
  Asm a(bytes);
  while (a.here() < entry_at) a.u8(0xCC);
  for (Reg r : {RBX, RBP, R12, R13, R14, R15}) a.push(r);
  a.alu_i64(Asm::SUB, RSP, 8);  // calls from translated code find the stack aligned
  a.rr({0x89}, RDI, FRAME, true);
  a.load64(MEM, {FRAME, -1, AT(mem)});
  a.load(RA, {FRAME, -1, AT(a)});
  a.load(RB, {FRAME, -1, AT(b)});
  a.load(RSPV, {FRAME, -1, AT(sp)});
  a.load(RSC, {FRAME, -1, AT(sc)});
  a.jmp_r(RSI);
  const size_t exit = a.here();
  a.store({FRAME, -1, AT(a)}, RA, 4);
  a.store({FRAME, -1, AT(b)}, RB, 4);
  a.store({FRAME, -1, AT(sp)}, RSPV, 4);
  a.store({FRAME, -1, AT(sc)}, RSC, 4);
  a.store({FRAME, -1, AT(pc)}, RCX, 4);
  a.mov_rr(RAX, RDX);
  a.alu_i64(Asm::ADD, RSP, 8);
  for (Reg r : {R15, R14, R13, R12, RBP, RBX}) a.pop(r);
  a.ret();
  return exit;
}

size_t Emitter::jump() { return Asm(bytes).jmp(); }
size_t Emitter::jump_if(Cond c) { return Asm(bytes).jcc(CC[static_cast<uint8_t>(c)]); }

void Emitter::link(size_t from, size_t to) {
  const uint32_t d = static_cast<uint32_t>(to - host(from + 4));
  std::memcpy(&bytes[from], &d, 4);
}

void Emitter::exit_stub(const Exit& e) {
  Asm a(bytes);
  if (e.dynamic)
    a.mov_rr(RCX, RAX);
  else
    a.mov_ri(RCX, e.pc);
  a.mov_ri(RDX, static_cast<uint32_t>(e.reason));
  link(a.jmp(), exit_at_);
}

void Emitter::attention(uint32_t pc) {
  Asm a(bytes);
  a.load64(RDX, {FRAME, -1, AT(attention)});
  a.cmp_mi({RDX}, 0);
  exit_if(Cond::NE, pc, JIT_ATTEND);
}

void Emitter::compare() {
  Asm a(bytes);
  a.store({FRAME, -1, AT(fa)}, RA, 4);
  a.store({FRAME, -1, AT(fb)}, RB, 4);
  a.alu(Asm::CMP, RA, RB);
}

void Emitter::recompare() {
  Asm a(bytes);
  a.load(RAX, {FRAME, -1, AT(fa)});
  a.cmp_rm(RAX, {FRAME, -1, AT(fb)});
}

void Emitter::arith(uint8_t base) {
  Asm a(bytes);
  switch (base) {
    case OP_NEG: return a.unary(Asm::NEG, RA);
    case OP_NOT: return a.unary(Asm::NOT, RA);
    case OP_AND: return a.alu(Asm::AND, RA, RB);
    case OP_OR: return a.alu(Asm::OR, RA, RB);
    case OP_XOR: return a.alu(Asm::XOR, RA, RB);
    case OP_ADD: return a.alu(Asm::ADD, RA, RB);
    case OP_SUB: return a.alu(Asm::SUB, RA, RB);
    case OP_MUL: return a.imul(RA, RB);
    case OP_DIVU: return call_helper(a, div_u);
    case OP_DIVS: return call_helper(a, div_s);
    case OP_MODU: return call_helper(a, mod_u);
    case OP_MODS: return call_helper(a, mod_s);
    case OP_XCHG: return a.xchg(RA, RB);
    case OP_SHL: return shift(a, Asm::SHL);
    case OP_SHR: return shift(a, Asm::SHR);
    default: return;
  }
}

void Emitter::bit_insert(uint8_t f) {
  Asm a(bytes);
  const uint32_t m = (1u << ((f >> 4) + 1)) - 1, s = f & 15u;
  a.alu_i(Asm::AND, RB, ~(m << s));
  a.mov_rr(RAX, RA);
  a.alu_i(Asm::AND, RAX, m);
  a.shift_i(Asm::SHL, RAX, static_cast<uint8_t>(s));
  a.alu(Asm::OR, RAX, RB);
  a.mov_rr(RA, RAX);
}

void Emitter::set(Dst d, uint32_t v) { Asm(bytes).mov_ri(reg(d), v); }

void Emitter::load_direct(Dst d, uint32_t addr, uint32_t width, bool is_signed) {
  Asm(bytes).load_ext(reg(d), {MEM, -1, static_cast<int32_t>(addr)}, width, is_signed);
}

void Emitter::load_indirect(Dst d, uint32_t addr, uint32_t width, bool is_signed) {
  Asm a(bytes);
  a.load(RAX, {MEM, -1, static_cast<int32_t>(addr)});
  a.alu_i(Asm::CMP, RAX, USER_BUFF_SIZE - width);
  const size_t outside = a.jcc(C_A);
  a.load_ext(reg(d), {MEM, RAX}, width, is_signed);
  const size_t done = a.jmp();
  link(outside, host(a.here()));
  a.mov_ri(reg(d), 0);
  link(done, host(a.here()));
}

void Emitter::field(Dst d, uint8_t f, bool is_signed) {
  Asm a(bytes);
  const uint32_t width = (f >> 4) + 1u;
  a.shift_i(Asm::SHR, RAX, f & 15);
  a.alu_i(Asm::AND, RAX, (1u << width) - 1);
  if (is_signed && width < 32) {
    a.shift_i(Asm::SHL, RAX, static_cast<uint8_t>(32 - width));
    a.shift_i(Asm::SAR, RAX, static_cast<uint8_t>(32 - width));
  }
  a.mov_rr(reg(d), RAX);
}

void Emitter::store_direct(uint32_t addr, uint32_t width) {
  Asm(bytes).store({MEM, -1, static_cast<int32_t>(addr)}, RA, width);
}

void Emitter::store_indirect(uint32_t addr, uint32_t width, uint32_t next) {
  Asm a(bytes);
  a.load(RAX, {MEM, -1, static_cast<int32_t>(addr)});
  a.alu_i(Asm::CMP, RAX, USER_BUFF_SIZE - width);
  exit_if(Cond::HI, next, PCODE_STORE_RANGE);
  a.store({MEM, RAX}, RA, width);
}

void Emitter::pure_system_call(uint16_t n, uint32_t next) {
  Asm a(bytes);
  a.store({FRAME, -1, AT(a)}, RA, 4);
  a.store({FRAME, -1, AT(b)}, RB, 4);
  a.rr({0x89}, FRAME, RDI, true);
  a.mov_ri(RSI, n);
  a.mov_r64i(RAX, reinterpret_cast<uint64_t>(pure_call));
  a.call_r(RAX);
  a.test(RAX, RAX);
  const size_t go_on = a.jcc(C_E);
  a.mov_rr(RDX, RAX);
  a.mov_ri(RCX, next);
  link(a.jmp(), exit_at_);
  link(go_on, host(a.here()));
}

void Emitter::system_call(uint16_t n) {
  Asm a(bytes);
  a.op({0xC7}, 0, {FRAME, -1, AT(sys)});
  a.u32(n);
}

void Emitter::push_return(uint32_t pc) {
  Asm a(bytes);
  a.cmp_rm(RSC, {FRAME, -1, AT(st_size)});
  exit_if(Cond::HS, pc + 1, PCODE_STACK_FULL);
  a.alu_i(Asm::CMP, RSPV, USER_BUFF_SIZE - PM_RET_SIZE);
  exit_if(Cond::HI, pc + 1, PCODE_STACK_FULL);
  a.mov_ri(RAX, pc + op_length(OP_CALL));
  a.store({MEM, RSPV}, RAX, 2);
  a.shift_i(Asm::SHR, RAX, 16);
  a.store({MEM, RSPV, 2}, RAX, 1);
  a.alu_i(Asm::ADD, RSPV, PM_RET_SIZE);
  a.alu_i(Asm::ADD, RSC, 1);
}

void Emitter::ret(uint32_t pc) {
  Asm a(bytes);
  a.cmp_rm(RSC, {FRAME, -1, AT(start_lev)});
  exit_if(Cond::EQ, pc + op_length(OP_RET), PCODE_DONE);
  a.alu_i(Asm::SUB, RSC, 1);
  a.alu_i(Asm::AND, RSC, 0xFF);
  a.alu_i(Asm::SUB, RSPV, PM_RET_SIZE);
  // A slot outside data memory (only with a hand-set state) is no address.
  a.alu_i(Asm::CMP, RSPV, USER_BUFF_SIZE - PM_RET_SIZE);
  exit_if(Cond::HI, 0xFFFFFF, JIT_PAST_END);
  a.load_ext(RAX, {MEM, RSPV}, 2, false);
  a.load_ext(RCX, {MEM, RSPV, 2}, 1, false);
  a.shift_i(Asm::SHL, RCX, 16);
  a.alu(Asm::OR, RAX, RCX);
  a.alu_i(Asm::CMP, RAX, len_);
  exits.push_back({jump_if(Cond::HS), 0, JIT_PAST_END, true});
  a.load64(RDX, {FRAME, -1, AT(attention)});
  a.cmp_mi({RDX}, 0);
  exits.push_back({jump_if(Cond::NE), 0, JIT_ATTEND, true});
  a.load64(RDX, {FRAME, -1, AT(table)});
  a.load(RDX, {RDX, RAX, 0, 2});
  a.test(RDX, RDX);
  exits.push_back({jump_if(Cond::EQ), 0, NEED, true});
  a.op({0x03}, RDX, {FRAME, -1, AT(code)}, true);
  a.jmp_r(RDX);
}

}  // namespace jit

#endif
