// Machine code translated from the loaded project's p-code (x86-64 and
// arm64 hosts), run in place of the interpreter while nothing of the
// debugger's is armed. The interpreter stays the reference and the
// fallback: on other hosts, when executable memory is refused, with
// ZELK_INTERPRET=1, and whenever the flags hold a combination no compare
// leaves.
//
// Translated code keeps A, B, the stack pointer and the call depth in host
// registers, data memory addressed directly, and leaves the machine state
// exactly as the interpreter would. It looks at pm_attention at every taken
// jump backwards, call and return.
#pragma once

#include <cstdint>

// The machine state translated code starts from and leaves.
struct JitRegs {
  uint32_t a, b, sp, pc;
  uint8_t flags, sc, start_lev, st_size;
  uint16_t sys;  // the number of a requested system call
};

// Results of jit_run besides the PCODE_ ones.
inline constexpr int JIT_DECLINED = -3;  // nothing ran: interpret instead
inline constexpr int JIT_ATTEND = -4;    // pm_attention raised; nothing at pc has run
inline constexpr int JIT_PAST_END = -5;  // control reached pc at or past the end of the code

// Discards every translation and takes `code` (len bytes, followed by at
// least 16 erased bytes) as the code from now on.
void jit_map(const uint8_t* code, uint32_t len);
// Runs translated code from r.pc until a system call, the handler's end, a
// fault, the end of the code or pm_attention; r then holds the state.
int jit_run(JitRegs& r);
// Tests switch translation off and on (it starts on unless ZELK_INTERPRET=1).
void jit_allow(bool on);
// True when translated code can run on this host.
bool jit_available();
