// A template translator from p-code to x86-64: each instruction becomes a
// few host instructions, a compare followed by a conditional jump becomes a
// host compare and branch, and direct operand addresses are checked once,
// when translated. Code is translated lazily, from each entry point the
// interpreter would start at, together with everything reachable from it
// through jumps, calls and fall-through; returns go through a table from
// code address to host code.
#include "vm/jit.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "src/code_memory.h"
#include "vm/arith.h"
#include "vm/opcodes.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/user_buffer.h"

namespace {

bool allowed = !zelk_api_interpret_only();

}  // namespace

void jit_allow(bool on) { allowed = on; }

#if defined(__x86_64__)

namespace {

// Host registers by their encoding numbers.
enum Reg : uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
// The machine's registers while translated code runs (all callee-saved).
constexpr Reg MEM = RBX;    // user_buffer
constexpr Reg FRAME = RBP;  // the Frame
constexpr Reg RA = R12, RB = R13, RSPV = R14, RSC = R15;

// Host condition codes.
enum Cond : uint8_t { C_B = 2, C_AE = 3, C_E = 4, C_NE = 5, C_BE = 6, C_A = 7, C_L = 12, C_GE = 13, C_LE = 14, C_G = 15 };
constexpr Cond inverse(Cond c) { return static_cast<Cond>(c ^ 1); }

// What translated code reads and leaves; the flags are kept as the two
// values last compared (fa, fb).
struct Frame {
  uint32_t a, b, sp, sc, pc, fa, fb, sys, start_lev, st_size;
  uint32_t flags_set;  // flags a call left that no pair gives, else NO_FLAGS
  uint8_t* mem;
  const std::atomic<uint32_t>* attention;
  const uint32_t* table;
  const uint8_t* code;
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);
#define AT(field) static_cast<int32_t>(offsetof(Frame, field))

// Exit reasons: the PCODE_ and JIT_ results, and one of the translator's own.
constexpr int NEED = -6;  // a return to code not translated yet; pc is where

// A memory operand [base + index * scale + disp].
struct Mem {
  Reg base;
  int index = -1;
  int32_t disp = 0;
  uint8_t scale = 0;  // log2
};

class Asm {
 public:
  std::vector<uint8_t> b;

  size_t here() const { return b.size(); }
  void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(v >> (8 * i));
  }
  void put32(size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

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
  void cmov(Cond c, Reg dst, Reg src) { rr({0x0F, static_cast<uint8_t>(0x40 + c)}, dst, src); }
  void movzx8(Reg dst, Reg src) { rr({0x0F, 0xB6}, dst, src, false, true); }
  void xchg(Reg x, Reg y) { rr({0x87}, x, y); }
  // Jumps with a 32-bit displacement to be set later: where it is.
  size_t jcc(Cond c) {
    u8(0x0F);
    u8(0x80 + c);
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

// The host condition a conditional jump takes after `cmp A, B`; JF and JF2
// (any flag) take either of two.
struct Taken {
  Cond c1, c2;
  bool two;
};
Taken taken_on(uint8_t base) {
  switch (base) {
    case OP_JZ: return {C_E, C_E, false};
    case OP_JNZ: return {C_NE, C_NE, false};
    case OP_JGT: return {C_G, C_G, false};
    case OP_JGE: return {C_GE, C_GE, false};
    case OP_JHI: return {C_A, C_A, false};
    case OP_JHS: return {C_AE, C_AE, false};
    case OP_JLT: return {C_L, C_L, false};
    case OP_JLO: return {C_B, C_B, false};
    default: return {C_BE, C_LE, true};  // JF, JF2: not both greater
  }
}

// Two values whose compare gives each flags value a compare can leave.
struct Pair {
  uint32_t a, b;
};
// By flags value; Z with C or O and all three come from no compare.
constexpr Pair REPRESENTATIVE[8] = {{1, 0}, {0, 0}, {0, 0x80000000u}, {}, {0x80000000u, 0}, {}, {0, 1}, {}};
constexpr uint8_t REPRESENTABLE = 1 << 0 | 1 << PM_FLAG_Z | 1 << PM_FLAG_C | 1 << PM_FLAG_O | 1 << (PM_FLAG_C | PM_FLAG_O);

// Equal values are neither below nor less: one host compare gives all three.
uint8_t flags_of(uint32_t a, uint32_t b) {
  return static_cast<uint8_t>((a == b) * PM_FLAG_Z | (a < b) * PM_FLAG_C |
                              (static_cast<int32_t>(a) < static_cast<int32_t>(b)) * PM_FLAG_O);
}

constexpr uint32_t NO_FLAGS = UINT32_MAX;

// A call that only computes on data memory, run where translated code
// stands, as the interpreter runs it: 0 when the code goes on, else the
// reason to leave with.
int pure_call(Frame* f, uint32_t n) {
  uint8_t flags = flags_of(f->fa, f->fb);
  const bool go_on = p2_exe_pure_syscall(static_cast<uint16_t>(n), f->a, f->b, flags);
  // The flags the call left are kept on a stop too, as the interpreter keeps them.
  if (((REPRESENTABLE >> flags) & 1) == 0) {
    f->flags_set = flags;
    return go_on ? JIT_ATTEND : PCODE_STOP;  // JIT_ATTEND: the interpreter goes on
  }
  f->fa = REPRESENTATIVE[flags].a;
  f->fb = REPRESENTATIVE[flags].b;
  return go_on ? 0 : PCODE_STOP;
}

uint32_t call_div_u(uint32_t a, uint32_t b) { return div_u(a, b); }
uint32_t call_div_s(uint32_t a, uint32_t b) { return div_s(a, b); }
uint32_t call_mod_u(uint32_t a, uint32_t b) { return mod_u(a, b); }
uint32_t call_mod_s(uint32_t a, uint32_t b) { return mod_s(a, b); }

constexpr size_t CODE_SPACE = size_t{64} << 20;
constexpr size_t PAGE = 4096;

using Enter = int (*)(Frame*, const uint8_t*);
constexpr size_t ENTRY_AT = 16;

struct Translations {
  uint8_t* space = nullptr;  // CODE_SPACE bytes, reserved once
  bool refused = false;      // the host gave no executable memory
  size_t used = 0;           // bytes of host code made, the entry and exit first
  size_t exit_at = 0;
  size_t fixed_end = 0;      // the end of the entry and exit
  bool full = false;         // the code does not fit: interpret it
  const uint8_t* code = nullptr;
  uint32_t len = 0;
  std::vector<uint32_t> table;  // host code offset by code address, 0 for none
  Frame frame{};                // its pointers set when the space is reserved and the code mapped
} tr;

// Writes `a` at tr.used, writable only while it is written.
bool commit(const Asm& a) {
  if (a.here() > CODE_SPACE - tr.used) return false;
  uint8_t* const from = tr.space + tr.used / PAGE * PAGE;
  const size_t span = (tr.used + a.here() + PAGE - 1) / PAGE * PAGE - tr.used / PAGE * PAGE;
  if (!zelk_api_code_writable(from, span)) return false;
  std::memcpy(tr.space + tr.used, a.b.data(), a.here());
  if (!zelk_api_code_executable(from, span)) return false;
  tr.used += a.here();
  return true;
}

// The entry, jit_enter(frame, host code), and the exit all translated code
// leaves through (ecx: program counter, edx: reason).
bool make_entry_and_exit() {
  Asm a;
  // Filler before the entry: a sanitizer that looks for type data in front
  // of a function it calls finds none there, and reads mapped memory.
  while (a.here() < ENTRY_AT) a.u8(0xCC);
  for (Reg r : {RBX, RBP, R12, R13, R14, R15}) a.push(r);
  a.alu_i64(Asm::SUB, RSP, 8);  // calls from translated code find the stack aligned
  a.rr({0x89}, RDI, FRAME, true);
  a.load64(MEM, {FRAME, -1, AT(mem)});
  a.load(RA, {FRAME, -1, AT(a)});
  a.load(RB, {FRAME, -1, AT(b)});
  a.load(RSPV, {FRAME, -1, AT(sp)});
  a.load(RSC, {FRAME, -1, AT(sc)});
  a.jmp_r(RSI);
  tr.exit_at = a.here();
  a.store({FRAME, -1, AT(a)}, RA, 4);
  a.store({FRAME, -1, AT(b)}, RB, 4);
  a.store({FRAME, -1, AT(sp)}, RSPV, 4);
  a.store({FRAME, -1, AT(sc)}, RSC, 4);
  a.store({FRAME, -1, AT(pc)}, RCX, 4);
  a.mov_rr(RAX, RDX);
  a.alu_i64(Asm::ADD, RSP, 8);
  for (Reg r : {R15, R14, R13, R12, RBP, RBX}) a.pop(r);
  a.ret();
  tr.used = 0;
  if (!commit(a)) return false;
  tr.fixed_end = tr.used;
  return true;
}

// Drops every translation.
void discard() {
  std::fill(tr.table.begin(), tr.table.end(), 0);
  tr.used = tr.fixed_end;
}

// One batch of translation: the code reachable from an entry point that is
// not translated yet.
class Translator {
 public:
  explicit Translator(size_t base) : base_(base) {}

  bool translate(uint32_t entry) {
    work_.push_back(entry);
    while (!work_.empty()) {
      const uint32_t pc = work_.back();
      work_.pop_back();
      if (tr.table[pc] == 0) block(pc);
    }
    for (const Exit& e : exits_) {
      link(e.from, host(a_.here()));
      if (e.dynamic)
        a_.mov_rr(RCX, RAX);
      else
        a_.mov_ri(RCX, e.pc);
      a_.mov_ri(RDX, static_cast<uint32_t>(e.reason));
      link(a_.jmp(), tr.exit_at);
    }
    for (const Fixup& f : fixups_) link(f.from, tr.table[f.pc]);
    if (commit(a_)) return true;
    for (uint32_t pc : labelled_) tr.table[pc] = 0;
    return false;
  }

 private:
  struct Fixup {
    size_t from;
    uint32_t pc;
  };
  struct Exit {
    size_t from;
    uint32_t pc;
    int reason;
    bool dynamic;  // the program counter is in eax
  };

  size_t host(size_t local) const { return base_ + local; }
  void link(size_t from, size_t to_offset) {
    a_.put32(from, static_cast<uint32_t>(to_offset - host(from + 4)));
  }
  // A jump (its displacement at `from`) to the code for `pc`.
  void to_code(size_t from, uint32_t pc) {
    if (tr.table[pc] != 0) {
      link(from, tr.table[pc]);
    } else {
      fixups_.push_back({from, pc});
      work_.push_back(pc);
    }
  }
  void exit_at(size_t from, uint32_t pc, int reason) { exits_.push_back({from, pc, reason, false}); }
  void exit_dynamic(size_t from, int reason) { exits_.push_back({from, 0, reason, true}); }
  void exit_now(uint32_t pc, int reason) { exit_at(a_.jmp(), pc, reason); }

  // Leaves with ATTEND for `pc` when pm_attention is raised.
  void attention(uint32_t pc, bool dynamic) {
    a_.load64(RDX, {FRAME, -1, AT(attention)});
    a_.cmp_mi({RDX}, 0);
    if (dynamic)
      exit_dynamic(a_.jcc(C_NE), JIT_ATTEND);
    else
      exit_at(a_.jcc(C_NE), pc, JIT_ATTEND);
  }
  // Control goes on at `target` (the jump at `pc`): past the end it leaves,
  // backwards it looks at pm_attention first.
  void go_to(uint32_t target, uint32_t pc) {
    if (target >= tr.len) return exit_now(target, JIT_PAST_END);
    if (target <= pc) attention(target, false);
    to_code(a_.jmp(), target);
  }
  // A conditional jump on the host flags of `cmp A, B`.
  void branch(uint8_t base, uint32_t target, uint32_t pc) {
    const Taken t = taken_on(base);
    if (target < tr.len && target > pc) {
      to_code(a_.jcc(t.c1), target);
      if (t.two) to_code(a_.jcc(t.c2), target);
      return;
    }
    // Not taken skips the exit or the attention check.
    std::vector<size_t> to_taken;
    if (t.two) to_taken.push_back(a_.jcc(t.c1));
    const size_t skip = a_.jcc(inverse(t.two ? t.c2 : t.c1));
    for (size_t from : to_taken) link(from, host(a_.here()));
    go_to(target, pc);
    link(skip, host(a_.here()));
  }

  // Loads `width` bytes at data address `addr` into dst; 0 outside data memory.
  void load_direct(Reg dst, uint32_t addr, uint32_t width, bool is_signed) {
    if (addr > USER_BUFF_SIZE - width)
      a_.mov_ri(dst, 0);
    else
      a_.load_ext(dst, {MEM, -1, static_cast<int32_t>(addr)}, width, is_signed);
  }
  // The same through the pointer at `addr`.
  void load_indirect(Reg dst, uint32_t addr, uint32_t width, bool is_signed) {
    if (addr > USER_BUFF_SIZE - 4) return load_direct(dst, 0, width, is_signed);
    a_.load(RAX, {MEM, -1, static_cast<int32_t>(addr)});
    a_.alu_i(Asm::CMP, RAX, USER_BUFF_SIZE - width);
    const size_t outside = a_.jcc(C_A);
    a_.load_ext(dst, {MEM, RAX}, width, is_signed);
    const size_t done = a_.jmp();
    link(outside, host(a_.here()));
    a_.mov_ri(dst, 0);
    link(done, host(a_.here()));
  }
  void load(Reg dst, uint8_t mode, uint32_t addr, uint32_t width, bool is_signed) {
    if (mode == OP_MODE_DIRECT)
      load_direct(dst, addr, width, is_signed);
    else
      load_indirect(dst, addr, width, is_signed);
  }
  // Stores A, or faults with the program counter at `next`.
  void store(uint8_t mode, uint32_t addr, uint32_t width, uint32_t next) {
    if (mode == OP_MODE_DIRECT) {
      if (addr > USER_BUFF_SIZE - width) return exit_now(next, PCODE_STORE_RANGE);
      return a_.store({MEM, -1, static_cast<int32_t>(addr)}, RA, width);
    }
    if (addr > USER_BUFF_SIZE - 4) return exit_now(next, PCODE_STORE_RANGE);
    a_.load(RAX, {MEM, -1, static_cast<int32_t>(addr)});
    a_.alu_i(Asm::CMP, RAX, USER_BUFF_SIZE - width);
    exit_at(a_.jcc(C_A), next, PCODE_STORE_RANGE);
    a_.store({MEM, RAX}, RA, width);
  }
  void field_load(Reg dst, uint8_t mode, uint8_t f, uint32_t addr, bool is_signed) {
    const uint32_t width = (f >> 4) + 1u;
    load(RAX, mode, addr, 2, false);
    a_.shift_i(Asm::SHR, RAX, f & 15);
    a_.alu_i(Asm::AND, RAX, (1u << width) - 1);
    if (is_signed && width < 32) {
      a_.shift_i(Asm::SHL, RAX, static_cast<uint8_t>(32 - width));
      a_.shift_i(Asm::SAR, RAX, static_cast<uint8_t>(32 - width));
    }
    a_.mov_rr(dst, RAX);
  }
  void call_helper(uint32_t (*fn)(uint32_t, uint32_t)) {
    a_.mov_rr(RDI, RA);
    a_.mov_rr(RSI, RB);
    a_.mov_r64i(RAX, reinterpret_cast<uint64_t>(fn));
    a_.call_r(RAX);
    a_.mov_rr(RA, RAX);
  }
  // Runs pure call n and goes on, or leaves at `next` with its reason.
  void system_call_here(uint16_t n, uint32_t next) {
    a_.store({FRAME, -1, AT(a)}, RA, 4);
    a_.store({FRAME, -1, AT(b)}, RB, 4);
    a_.rr({0x89}, FRAME, RDI, true);
    a_.mov_ri(RSI, n);
    a_.mov_r64i(RAX, reinterpret_cast<uint64_t>(pure_call));
    a_.call_r(RAX);
    a_.test(RAX, RAX);
    const size_t go_on = a_.jcc(C_E);
    a_.mov_rr(RDX, RAX);
    a_.mov_ri(RCX, next);
    link(a_.jmp(), tr.exit_at);
    link(go_on, host(a_.here()));
  }
  void shift(Asm::Shift k) {
    a_.movzx8(RCX, RB);
    a_.mov_rr(RAX, RA);
    a_.shift_cl(k, RAX);
    a_.mov_ri(RDX, 0);
    a_.alu_i(Asm::CMP, RCX, 32);
    a_.cmov(C_AE, RAX, RDX);
    a_.mov_rr(RA, RAX);
  }
  void compare() {
    a_.store({FRAME, -1, AT(fa)}, RA, 4);
    a_.store({FRAME, -1, AT(fb)}, RB, 4);
    a_.alu(Asm::CMP, RA, RB);
  }
  void call(uint32_t target, uint32_t pc) {
    a_.cmp_rm(RSC, {FRAME, -1, AT(st_size)});
    exit_at(a_.jcc(C_AE), pc + 1, PCODE_STACK_FULL);
    a_.alu_i(Asm::CMP, RSPV, USER_BUFF_SIZE - PM_RET_SIZE);
    exit_at(a_.jcc(C_A), pc + 1, PCODE_STACK_FULL);
    a_.mov_ri(RAX, pc + op_length(OP_CALL));
    a_.store({MEM, RSPV}, RAX, 2);
    a_.shift_i(Asm::SHR, RAX, 16);
    a_.store({MEM, RSPV, 2}, RAX, 1);
    a_.alu_i(Asm::ADD, RSPV, PM_RET_SIZE);
    a_.alu_i(Asm::ADD, RSC, 1);
    if (target >= tr.len) return exit_now(target, JIT_PAST_END);
    attention(target, false);
    to_code(a_.jmp(), target);
  }
  void ret(uint32_t pc) {
    a_.cmp_rm(RSC, {FRAME, -1, AT(start_lev)});
    exit_at(a_.jcc(C_E), pc + op_length(OP_RET), PCODE_DONE);
    a_.alu_i(Asm::SUB, RSC, 1);
    a_.alu_i(Asm::AND, RSC, 0xFF);
    a_.alu_i(Asm::SUB, RSPV, PM_RET_SIZE);
    // A slot outside data memory (only with a hand-set state) is no address.
    a_.alu_i(Asm::CMP, RSPV, USER_BUFF_SIZE - PM_RET_SIZE);
    exit_at(a_.jcc(C_A), 0xFFFFFF, JIT_PAST_END);
    a_.load_ext(RAX, {MEM, RSPV}, 2, false);
    a_.load_ext(RCX, {MEM, RSPV, 2}, 1, false);
    a_.shift_i(Asm::SHL, RCX, 16);
    a_.alu(Asm::OR, RAX, RCX);
    a_.alu_i(Asm::CMP, RAX, tr.len);
    exit_dynamic(a_.jcc(C_AE), JIT_PAST_END);
    attention(0, true);
    a_.load64(RDX, {FRAME, -1, AT(table)});
    a_.load(RDX, {RDX, RAX, 0, 2});
    a_.test(RDX, RDX);
    exit_dynamic(a_.jcc(C_E), NEED);
    a_.op({0x03}, RDX, {FRAME, -1, AT(code)}, true);
    a_.jmp_r(RDX);
  }

  // Translates from pc on until control cannot fall through, or into code
  // translated already.
  void block(uint32_t pc) {
    for (;;) {
      if (pc >= tr.len) return exit_now(pc, JIT_PAST_END);
      if (tr.table[pc] != 0) return to_code(a_.jmp(), pc);
      tr.table[pc] = static_cast<uint32_t>(host(a_.here()));
      labelled_.push_back(pc);
      const uint8_t* const c = tr.code + pc;
      const uint8_t byte = c[0];
      if (!op_valid(byte)) return exit_now(pc + 1, PCODE_INVALID);
      const uint8_t base = op_base(byte), mode = op_mode(byte);
      const uint32_t next = pc + op_length(byte);
      uint32_t x32;
      std::memcpy(&x32, c + 1, 4);
      const uint32_t x24 = x32 & 0xFFFFFF;
      switch (base) {
        case OP_CMP: {
          compare();
          const uint8_t then = tr.code[next];
          if (next < tr.len && op_valid(then) && op_kind(op_base(then)) == OpKind::CODE24 &&
              op_base(then) != OP_JMP && op_base(then) != OP_CALL) {
            uint32_t t;
            std::memcpy(&t, tr.code + next + 1, 4);
            branch(op_base(then), t & 0xFFFFFF, next);
            pc = next + op_length(OP_JMP);
            continue;
          }
          break;
        }
        case OP_NEG: a_.unary(Asm::NEG, RA); break;
        case OP_NOT: a_.unary(Asm::NOT, RA); break;
        case OP_AND: a_.alu(Asm::AND, RA, RB); break;
        case OP_OR: a_.alu(Asm::OR, RA, RB); break;
        case OP_XOR: a_.alu(Asm::XOR, RA, RB); break;
        case OP_ADD: a_.alu(Asm::ADD, RA, RB); break;
        case OP_SUB: a_.alu(Asm::SUB, RA, RB); break;
        case OP_MUL: a_.imul(RA, RB); break;
        case OP_DIVU: call_helper(call_div_u); break;
        case OP_DIVS: call_helper(call_div_s); break;
        case OP_MODU: call_helper(call_mod_u); break;
        case OP_MODS: call_helper(call_mod_s); break;
        case OP_XCHG: a_.xchg(RA, RB); break;
        case OP_SHL: shift(Asm::SHL); break;
        case OP_SHR: shift(Asm::SHR); break;
        case OP_BFINS: {
          const uint8_t f = c[1];
          const uint32_t m = (1u << ((f >> 4) + 1)) - 1, s = f & 15u;
          a_.alu_i(Asm::AND, RB, ~(m << s));
          a_.mov_rr(RAX, RA);
          a_.alu_i(Asm::AND, RAX, m);
          a_.shift_i(Asm::SHL, RAX, static_cast<uint8_t>(s));
          a_.alu(Asm::OR, RAX, RB);
          a_.mov_rr(RA, RAX);
          break;
        }
        case OP_LDI: a_.mov_ri(RA, x32); break;
        case OP_NOP: break;
        case OP_JMP: return go_to(x24, pc);
        case OP_JZ: case OP_JNZ: case OP_JGT: case OP_JGE: case OP_JHI: case OP_JHS: case OP_JLT: case OP_JF:
        case OP_JLO: case OP_JF2:
          a_.load(RAX, {FRAME, -1, AT(fa)});
          a_.cmp_rm(RAX, {FRAME, -1, AT(fb)});
          branch(base, x24, pc);
          break;
        case OP_CALL:
          call(x24, pc);
          break;
        case OP_RET: return ret(pc);
        case OP_SYS8: case OP_SYS16: {
          const uint16_t n = base == OP_SYS8 ? c[1] : static_cast<uint16_t>(c[1] | c[2] << 8);
          if (syscall_is_pure(n)) {
            system_call_here(n, next);
            break;
          }
          a_.op({0xC7}, 0, {FRAME, -1, AT(sys)});
          a_.u32(n);
          exit_now(next, PCODE_SYSCALL);
          break;
        }
        case OP_STA_8: case OP_STA_16: case OP_STA_32: store(mode, x32, op_width(base), next); break;
        case OP_LDA_FU: case OP_LDA_FS: case OP_LDB_FU: case OP_LDB_FS: {
          uint32_t addr;
          std::memcpy(&addr, c + 2, 4);
          field_load(base == OP_LDA_FU || base == OP_LDA_FS ? RA : RB, mode, c[1], addr,
                     base == OP_LDA_FS || base == OP_LDB_FS);
          break;
        }
        default: {  // the loads
          const bool into_b = base == OP_LDB_U8 || base == OP_LDB_S8 || base == OP_LDB_U16 || base == OP_LDB_S16 ||
                              base == OP_LDB_32;
          const bool is_signed = base == OP_LDA_S8 || base == OP_LDB_S8 || base == OP_LDA_S16 || base == OP_LDB_S16;
          const uint32_t width = op_width(base);
          const Reg dst = into_b ? RB : RA;
          if (mode == OP_MODE_IMMEDIATE) {
            uint32_t v = width == 1 ? c[1] : width == 2 ? static_cast<uint32_t>(c[1] | c[2] << 8) : x32;
            if (is_signed) v = width == 1 ? static_cast<uint32_t>(static_cast<int8_t>(v)) : static_cast<uint32_t>(static_cast<int16_t>(v));
            a_.mov_ri(dst, v);
          } else {
            load(dst, mode, x32, width, is_signed);
          }
          break;
        }
      }
      pc = next;
    }
  }

  size_t base_;
  Asm a_;
  std::vector<uint32_t> work_, labelled_;
  std::vector<Fixup> fixups_;
  std::vector<Exit> exits_;
};

bool ready() {
  if (tr.space != nullptr) return true;
  if (tr.refused) return false;
  tr.space = zelk_api_code_reserve(CODE_SPACE);
  if (tr.space == nullptr || !make_entry_and_exit()) {
    tr.refused = true;
    return false;
  }
  tr.frame.mem = user_buffer;
  tr.frame.attention = &pcode.pm_attention;
  tr.frame.code = tr.space;
  return true;
}

// Translates from `pc` on; when the space is full it starts afresh, once.
bool translated(uint32_t pc) {
  if (tr.table[pc] != 0) return true;
  if (Translator(tr.used).translate(pc)) return true;
  discard();
  if (!Translator(tr.used).translate(pc)) {
    tr.full = true;
    return false;
  }
  return true;
}

}  // namespace

bool jit_available() { return allowed && ready(); }

void jit_map(const uint8_t* code, uint32_t len) {
  tr.code = code;
  tr.len = len;
  tr.full = false;
  tr.table.assign(len, 0);
  tr.frame.table = tr.table.data();
  tr.used = tr.fixed_end;
}

int jit_run(JitRegs& r) {
  Frame& f = tr.frame;
  const uint8_t flag_bits = r.flags & 7;
  if (!allowed || tr.full || !ready() || ((REPRESENTABLE >> flag_bits) & 1) == 0) return JIT_DECLINED;
  if (r.pc >= tr.len) return JIT_PAST_END;
  if (!translated(r.pc)) return JIT_DECLINED;
  f.a = r.a;
  f.b = r.b;
  f.sp = r.sp;
  f.sc = r.sc;
  f.pc = r.pc;
  f.fa = REPRESENTATIVE[flag_bits].a;
  f.fb = REPRESENTATIVE[flag_bits].b;
  f.start_lev = r.start_lev;
  f.st_size = r.st_size;
  f.flags_set = NO_FLAGS;
  const auto enter = reinterpret_cast<Enter>(tr.space + ENTRY_AT);
  int reason;
  for (;;) {
    reason = enter(&f, tr.space + tr.table[f.pc]);
    if (reason != NEED) break;
    // Code that does not fit goes on in the interpreter, from here.
    if (!translated(f.pc)) {
      reason = JIT_ATTEND;
      break;
    }
  }
  r.a = f.a;
  r.b = f.b;
  r.sp = f.sp;
  r.sc = static_cast<uint8_t>(f.sc);
  r.pc = f.pc;
  r.flags = f.flags_set != NO_FLAGS ? static_cast<uint8_t>(f.flags_set) : flags_of(f.fa, f.fb);
  r.sys = static_cast<uint16_t>(f.sys);
  return reason;
}

#else  // no translator for this host

bool jit_available() { return false; }
void jit_map(const uint8_t*, uint32_t) {}
int jit_run(JitRegs&) { return JIT_DECLINED; }

#endif
