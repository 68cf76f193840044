// A template translator from p-code to host code: each instruction becomes a
// few host instructions, a compare followed by a conditional jump becomes a
// host compare and branch, and direct operand addresses are checked once,
// when translated. Code is translated lazily, from each entry point the
// interpreter would start at, together with everything reachable from it
// through jumps, calls and fall-through; returns go through a table from
// code address to host code. This is the host-independent part; the host's
// instructions come from an Emitter (vm/jit_emit.h).
#include "vm/jit.h"

#include <cstring>
#include <vector>

#include "src/code_memory.h"
#include "vm/jit_emit.h"
#include "vm/opcodes.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/user_buffer.h"

namespace {

bool allowed = !zelk_api_interpret_only();

}  // namespace

void jit_allow(bool on) { allowed = on; }

#if defined(ZELK_JIT_HOST)

namespace jit {
namespace {

// The conditions a conditional jump takes after `cmp A, B`; JF and JF2
// (any flag) take either of two.
struct Taken {
  Cond c1, c2;
  bool two;
};
Taken taken_on(uint8_t base) {
  switch (base) {
    case OP_JZ: return {Cond::EQ, Cond::EQ, false};
    case OP_JNZ: return {Cond::NE, Cond::NE, false};
    case OP_JGT: return {Cond::GT, Cond::GT, false};
    case OP_JGE: return {Cond::GE, Cond::GE, false};
    case OP_JHI: return {Cond::HI, Cond::HI, false};
    case OP_JHS: return {Cond::HS, Cond::HS, false};
    case OP_JLT: return {Cond::LT, Cond::LT, false};
    case OP_JLO: return {Cond::LO, Cond::LO, false};
    default: return {Cond::LS, Cond::LE, true};  // JF, JF2: not both greater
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

constexpr size_t CODE_SPACE = size_t{64} << 20;

using Enter = int (*)(Frame*, const uint8_t*);
// Filler before the entry: a sanitizer that looks for type data in front of
// a function it calls finds none there, and reads mapped memory.
constexpr size_t ENTRY_AT = 16;

struct Translations {
  uint8_t* space = nullptr;  // CODE_SPACE bytes, reserved once
  bool refused = false;      // the host gave no executable memory
  size_t page = 0;           // the host's page size
  size_t used = 0;           // bytes of host code made, the entry and exit first
  size_t exit_at = 0;
  size_t fixed_end = 0;      // the end of the entry and exit
  bool full = false;         // the code does not fit: interpret it
  const uint8_t* code = nullptr;
  uint32_t len = 0;
  std::vector<uint32_t> table;  // host code offset by code address, 0 for none
  Frame frame{};                // its pointers set when the space is reserved and the code mapped
} tr;

// Writes `code` at tr.used, writable only while it is written.
bool commit(const std::vector<uint8_t>& code) {
  if (code.size() > CODE_SPACE - tr.used) return false;
  const size_t page = tr.page;
  uint8_t* const from = tr.space + tr.used / page * page;
  const size_t span = (tr.used + code.size() + page - 1) / page * page - tr.used / page * page;
  if (!zelk_api_code_writable(from, span)) return false;
  std::memcpy(tr.space + tr.used, code.data(), code.size());
  if (!zelk_api_code_executable(from, span)) return false;
  tr.used += code.size();
  return true;
}

bool make_entry_and_exit() {
  Emitter e(0, 0, 0, false);
  tr.exit_at = e.entry_and_exit(ENTRY_AT);
  tr.used = 0;
  if (!commit(e.bytes)) return false;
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
  Translator(size_t base, bool far) : em_(base, tr.exit_at, tr.len, far) {}

  bool translate(uint32_t entry) {
    work_.push_back(entry);
    while (!work_.empty()) {
      const uint32_t pc = work_.back();
      work_.pop_back();
      if (tr.table[pc] == 0) block(pc);
    }
    for (const Exit& e : em_.exits) {
      em_.link(e.from, em_.host(em_.here()));
      em_.exit_stub(e);
    }
    for (const Fixup& f : fixups_) em_.link(f.from, tr.table[f.pc]);
    if (em_.reached && commit(em_.bytes)) return true;
    for (uint32_t pc : labelled_) tr.table[pc] = 0;
    return false;
  }
  // False when a branch could not reach its target.
  bool reached() const { return em_.reached; }

 private:
  struct Fixup {
    size_t from;
    uint32_t pc;
  };

  // A branch (at `from`) to the code for `pc`.
  void to_code(size_t from, uint32_t pc) {
    if (tr.table[pc] != 0) {
      em_.link(from, tr.table[pc]);
    } else {
      fixups_.push_back({from, pc});
      work_.push_back(pc);
    }
  }
  // Control goes on at `target` (the jump at `pc`): past the end it leaves,
  // backwards it looks at pm_attention first.
  void go_to(uint32_t target, uint32_t pc) {
    if (target >= tr.len) return em_.exit_now(target, JIT_PAST_END);
    if (target <= pc) em_.attention(target);
    to_code(em_.jump(), target);
  }
  // A conditional jump on the host flags of `cmp A, B`.
  void branch(uint8_t base, uint32_t target, uint32_t pc) {
    const Taken t = taken_on(base);
    if (target < tr.len && target > pc) {
      to_code(em_.jump_if(t.c1), target);
      if (t.two) to_code(em_.jump_if(t.c2), target);
      return;
    }
    // Not taken skips the exit or the attention check.
    std::vector<size_t> to_taken;
    if (t.two) to_taken.push_back(em_.jump_if(t.c1));
    const size_t skip = em_.jump_if(inverse(t.two ? t.c2 : t.c1));
    for (size_t from : to_taken) em_.link(from, em_.host(em_.here()));
    go_to(target, pc);
    em_.link(skip, em_.host(em_.here()));
  }

  // Loads `width` bytes at data address `addr` (or through the pointer
  // there); outside data memory the value, or the pointer, is 0.
  void load(Dst d, uint8_t mode, uint32_t addr, uint32_t width, bool is_signed) {
    if (mode == OP_MODE_DIRECT) {
      if (addr > USER_BUFF_SIZE - width) return em_.set(d, 0);
      return em_.load_direct(d, addr, width, is_signed);
    }
    if (addr > USER_BUFF_SIZE - 4) return em_.load_direct(d, 0, width, is_signed);
    em_.load_indirect(d, addr, width, is_signed);
  }
  // Stores A, or faults with the program counter at `next`.
  void store(uint8_t mode, uint32_t addr, uint32_t width, uint32_t next) {
    if (addr > USER_BUFF_SIZE - (mode == OP_MODE_DIRECT ? width : 4)) return em_.exit_now(next, PCODE_STORE_RANGE);
    if (mode == OP_MODE_DIRECT) return em_.store_direct(addr, width);
    em_.store_indirect(addr, width, next);
  }
  void call(uint32_t target, uint32_t pc) {
    em_.push_return(pc);
    if (target >= tr.len) return em_.exit_now(target, JIT_PAST_END);
    em_.attention(target);
    to_code(em_.jump(), target);
  }

  // Translates from pc on until control cannot fall through, or into code
  // translated already.
  void block(uint32_t pc) {
    for (;;) {
      if (pc >= tr.len) return em_.exit_now(pc, JIT_PAST_END);
      if (tr.table[pc] != 0) return to_code(em_.jump(), pc);
      tr.table[pc] = static_cast<uint32_t>(em_.host(em_.here()));
      labelled_.push_back(pc);
      const uint8_t* const c = tr.code + pc;
      const uint8_t byte = c[0];
      if (!op_valid(byte)) return em_.exit_now(pc + 1, PCODE_INVALID);
      const uint8_t base = op_base(byte), mode = op_mode(byte);
      const uint32_t next = pc + op_length(byte);
      uint32_t x32;
      std::memcpy(&x32, c + 1, 4);
      const uint32_t x24 = x32 & 0xFFFFFF;
      switch (base) {
        case OP_CMP: {
          em_.compare();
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
        case OP_NEG: case OP_NOT: case OP_AND: case OP_OR: case OP_XOR: case OP_ADD: case OP_SUB: case OP_MUL:
        case OP_DIVU: case OP_DIVS: case OP_MODU: case OP_MODS: case OP_XCHG: case OP_SHL: case OP_SHR:
          em_.arith(base);
          break;
        case OP_BFINS: em_.bit_insert(c[1]); break;
        case OP_LDI: em_.set(Dst::A, x32); break;
        case OP_NOP: break;
        case OP_JMP: return go_to(x24, pc);
        case OP_JZ: case OP_JNZ: case OP_JGT: case OP_JGE: case OP_JHI: case OP_JHS: case OP_JLT: case OP_JF:
        case OP_JLO: case OP_JF2:
          em_.recompare();
          branch(base, x24, pc);
          break;
        case OP_CALL:
          call(x24, pc);
          break;
        case OP_RET: return em_.ret(pc);
        case OP_SYS8: case OP_SYS16: {
          const uint16_t n = base == OP_SYS8 ? c[1] : static_cast<uint16_t>(c[1] | c[2] << 8);
          if (syscall_is_pure(n)) {
            em_.pure_system_call(n, next);
            break;
          }
          em_.system_call(n);
          em_.exit_now(next, PCODE_SYSCALL);
          break;
        }
        case OP_STA_8: case OP_STA_16: case OP_STA_32: store(mode, x32, op_width(base), next); break;
        case OP_LDA_FU: case OP_LDA_FS: case OP_LDB_FU: case OP_LDB_FS: {
          uint32_t addr;
          std::memcpy(&addr, c + 2, 4);
          load(Dst::T, mode, addr, 2, false);
          em_.field(base == OP_LDA_FU || base == OP_LDA_FS ? Dst::A : Dst::B, c[1],
                    base == OP_LDA_FS || base == OP_LDB_FS);
          break;
        }
        default: {  // the loads
          const bool into_b = base == OP_LDB_U8 || base == OP_LDB_S8 || base == OP_LDB_U16 || base == OP_LDB_S16 ||
                              base == OP_LDB_32;
          const bool is_signed = base == OP_LDA_S8 || base == OP_LDB_S8 || base == OP_LDA_S16 || base == OP_LDB_S16;
          const uint32_t width = op_width(base);
          const Dst d = into_b ? Dst::B : Dst::A;
          if (mode == OP_MODE_IMMEDIATE) {
            uint32_t v = width == 1 ? c[1] : width == 2 ? static_cast<uint32_t>(c[1] | c[2] << 8) : x32;
            if (is_signed) v = width == 1 ? static_cast<uint32_t>(static_cast<int8_t>(v)) : static_cast<uint32_t>(static_cast<int16_t>(v));
            em_.set(d, v);
          } else {
            load(d, mode, x32, width, is_signed);
          }
          break;
        }
      }
      pc = next;
    }
  }

  Emitter em_;
  std::vector<uint32_t> work_, labelled_;
  std::vector<Fixup> fixups_;
};

bool ready() {
  if (tr.space != nullptr) return true;
  if (tr.refused) return false;
  tr.page = zelk_api_code_page();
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

// One batch from `pc`; a batch whose conditional branches do not all reach
// is made again with branches that do.
bool batch(uint32_t pc) {
  Translator t(tr.used, false);
  if (t.translate(pc)) return true;
  return !t.reached() && Translator(tr.used, true).translate(pc);
}

// Translates from `pc` on; when the space is full it starts afresh, once.
bool translated(uint32_t pc) {
  if (tr.table[pc] != 0) return true;
  if (batch(pc)) return true;
  discard();
  if (!batch(pc)) {
    tr.full = true;
    return false;
  }
  return true;
}

}  // namespace

// A call that only computes on data memory, run as the interpreter runs it.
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

}  // namespace jit

using namespace jit;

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
