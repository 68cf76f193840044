// Where the translator's host-independent front end (vm/jit.cpp) meets the
// host's instruction templates (vm/jit_x86_64.cpp, vm/jit_arm64.cpp): the
// front end walks the p-code, decides what each instruction needs (range
// checks known at translation, exits, attention checks, links between
// translated code) and asks an Emitter for the host instructions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__aarch64__)
#define ZELK_JIT_HOST 1
#endif

namespace jit {

// What translated code reads and leaves; the flags are kept as the two
// values last compared (fa, fb).
struct Frame {
  uint32_t a, b, sp, sc, pc, fa, fb, sys, start_lev, st_size;
  uint32_t flags_set;  // flags a call left that no pair gives, else NO_FLAGS
  uint8_t* mem;
  const std::atomic<uint32_t>* attention;
  const uint32_t* table;  // host code offset by code address, 0 for none
  const uint8_t* code;    // the start of the code space
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

// Exit reasons: the PCODE_ and JIT_ results, and one of the translator's own.
constexpr int NEED = -6;  // a return to code not translated yet; pc is where

// Host conditions after compare(): equality, the unsigned and the signed
// orders of A against B. Each and its inverse are neighbours.
enum class Cond : uint8_t { EQ, NE, LO, HS, LS, HI, LT, GE, LE, GT };
constexpr Cond inverse(Cond c) { return static_cast<Cond>(static_cast<uint8_t>(c) ^ 1); }

// Registers a template works on: A, B, or the template's scratch value.
enum class Dst : uint8_t { A, B, T };

// A branch to an exit stub: control leaves at pc (or the pc a return
// computed) with `reason`.
struct Exit {
  size_t from;
  uint32_t pc;
  int reason;
  bool dynamic;
};

// A call that only computes on data memory, run where translated code
// stands: 0 when the code goes on, else the reason to leave with.
int pure_call(Frame* f, uint32_t n);

// The host code of one batch, made to sit at offset `base` of the code
// space. Branch positions returned are linked later with link().
class Emitter {
 public:
  // exit_at: the offset of the exit routine; len: the code's length; far:
  // conditional branches must reach anywhere in the space (on hosts whose
  // short ones do not).
  Emitter(size_t base, size_t exit_at, uint32_t len, bool far)
      : base_(base), exit_at_(exit_at), len_(len), far_(far) {}

  std::vector<uint8_t> bytes;
  std::vector<Exit> exits;  // linked to their stubs by the front end
  bool reached = true;      // every branch linked so far reaches its target

  size_t here() const { return bytes.size(); }
  size_t host(size_t local) const { return base_ + local; }

  // The entry, int enter(Frame*, host code), at `entry_at` and the exit
  // routine after it; returns the exit's offset.
  size_t entry_and_exit(size_t entry_at);

  size_t jump();
  size_t jump_if(Cond c);
  void link(size_t from, size_t to);  // to: an offset in the space
  void exit_if(Cond c, uint32_t pc, int reason) { exits.push_back({jump_if(c), pc, reason, false}); }
  void exit_now(uint32_t pc, int reason) { exits.push_back({jump(), pc, reason, false}); }
  // The stub an exit's branch goes to: the pc and reason into the frame.
  void exit_stub(const Exit& e);

  // Leaves with JIT_ATTEND for pc when pm_attention is raised.
  void attention(uint32_t pc);
  // Saves A and B as the flags and compares them; recompare() compares the
  // saved pair again for a jump standing alone.
  void compare();
  void recompare();
  // A = A op B (or op A) for the arithmetic, logic and shift opcodes.
  void arith(uint8_t base);
  // A = B with field f replaced by A's low bits.
  void bit_insert(uint8_t f);
  void set(Dst d, uint32_t v);
  // `width` bytes at a data address inside data memory, or through the
  // pointer there (0 when it points outside).
  void load_direct(Dst d, uint32_t addr, uint32_t width, bool is_signed);
  void load_indirect(Dst d, uint32_t addr, uint32_t width, bool is_signed);
  // d = field f of T.
  void field(Dst d, uint8_t f, bool is_signed);
  // Stores A's low `width` bytes; through a pointer outside, leaves at next.
  void store_direct(uint32_t addr, uint32_t width);
  void store_indirect(uint32_t addr, uint32_t width, uint32_t next);
  // Runs pure call n and goes on, or leaves at next with its reason.
  void pure_system_call(uint16_t n, uint32_t next);
  // Notes system call n for the exit that follows.
  void system_call(uint16_t n);
  // Pushes the return address of the call at pc, or leaves at pc + 1 with
  // a full stack.
  void push_return(uint32_t pc);
  // The return at pc: through the table, or out.
  void ret(uint32_t pc);

 private:
  size_t base_, exit_at_;
  uint32_t len_;
  [[maybe_unused]] bool far_;  // hosts whose conditional branches reach the whole space ignore it
};

}  // namespace jit
