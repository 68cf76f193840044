// The p-code machine: two 32-bit registers, a three-bit flags register, a
// 24-bit program counter, a call stack of 24-bit return addresses in data
// memory, and the debugger's controls. exec_pcode keeps nothing of its own
// between calls: the VM thread and the monitor inspect and change this state
// while the interpreter is not running.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint32_t PM_MAX_BP = 16;

// Flag bits of pm_flags, set only by the compare instruction.
inline constexpr uint8_t PM_FLAG_Z = 0x01;  // A equal to B
inline constexpr uint8_t PM_FLAG_C = 0x02;  // A below B, unsigned
inline constexpr uint8_t PM_FLAG_O = 0x04;  // A less than B, signed

// Results of exec_pcode.
inline constexpr int PCODE_DONE = 0;           // return at the start level
inline constexpr int PCODE_STOP = 1;           // breakpoint, step end, run permission, debug print
inline constexpr int PCODE_INVALID = 3;        // invalid opcode
inline constexpr int PCODE_STORE_RANGE = 4;    // store address out of range
inline constexpr int PCODE_STACK_FULL = 6;     // call stack full
inline constexpr int PCODE_SYSCALL = 8;        // system call pm_syscall_num requested
// Debug builds: the code address reached lies at or past the end of the code
// (a release build ends the handler instead, as its return would).
inline constexpr int PCODE_BAD_ADDRESS = 9;

// Bits of pm_attention: what changed that a running interpreter must look
// at again. Whoever changes the state raises the bit after the change
// (pcode_attention); the interpreter notices at its next taken jump, call
// or return (release loop) or instruction (debug loop).
inline constexpr uint32_t PM_ATTN_RUN = 1;          // run permission withdrawn: a stop request
inline constexpr uint32_t PM_ATTN_MODE = 2;         // debug mode switched on or off
inline constexpr uint32_t PM_ATTN_BREAKPOINTS = 4;  // breakpoint table rewritten

struct PcodeState {
  uint32_t pm_reg_a = 0;
  uint32_t pm_reg_b = 0;
  uint8_t pm_flags = 0;
  uint16_t pm_pc = 0;   // program counter bits 0-15
  uint8_t pm_pc2 = 0;   // program counter bits 16-23
  uint32_t pm_sp = 0;   // data address of the next free return-address slot
  uint8_t pm_sc = 0;    // current call depth
  uint8_t pm_sc_start_lev = 0;
  uint8_t pm_st_size = 0;  // maximum call depth
  uint16_t pm_syscall_num = 0;

  // Shared with the monitor and the VM thread without the lock.
  std::atomic<uint32_t> pmrun{0};  // run permission (checked in debug builds)
  std::atomic<uint8_t> pmst{0};    // 1 running, 0 stopped
  std::atomic<uint32_t> pmra{0};   // 1: the last stop was for a debug print
  std::atomic<uint32_t> pmex{0};   // 1 while a handler is active
  std::atomic<uint32_t> pdm{0};    // debug build: per-instruction checks on
  std::atomic<uint8_t> debug_print_needed{0};

  std::atomic<uint32_t> pm_attention{0};

  // The breakpoint table, rewritten by the monitor also while the machine
  // runs: pcode_set_breakpoints publishes it under the sequence count
  // pm_bp_seq (odd while a rewrite is under way), pcode_breakpoints reads a
  // consistent copy.
  std::atomic<uint32_t> pm_bp_arr[PM_MAX_BP] = {};
  std::atomic<uint8_t> pm_bp_num{0};
  std::atomic<uint32_t> pm_bp_seq{0};

  // Debugger controls, set by the monitor while the machine is stopped.
  uint32_t pm_bp_temp = 0;
  uint8_t pm_bp_temp_en = 0;
  uint32_t cbs = 0;  // code-block stepping on
  uint32_t sbs = 0;  // ... and run calls made from the block freely
  uint32_t pm_cb_fr = 0;
  uint32_t pm_cb_len = 0;
  uint8_t pm_cb_sp = 0;

  uint32_t pc() const { return pm_pc | (static_cast<uint32_t>(pm_pc2) << 16); }
  void set_pc(uint32_t pc) {
    pm_pc = static_cast<uint16_t>(pc);
    pm_pc2 = static_cast<uint8_t>(pc >> 16);
  }
};
extern PcodeState pcode;

// A return address on the call stack: the 24-bit code address, low byte
// first, in the slot at pm_sp (calls push, returns pop).
inline constexpr uint32_t PM_RET_SIZE = 3;
inline void pm_put_return(uint8_t* slot, uint32_t pc) {
  slot[0] = static_cast<uint8_t>(pc);
  slot[1] = static_cast<uint8_t>(pc >> 8);
  slot[2] = static_cast<uint8_t>(pc >> 16);
}
inline uint32_t pm_get_return(const uint8_t* slot) {
  return slot[0] | slot[1] << 8 | static_cast<uint32_t>(slot[2]) << 16;
}

// Runs from the saved program counter until a result above. reset clears A,
// B and the flags first; check = 0 skips the debug checks before the first
// instruction (the pending debug print is still honoured).
int exec_pcode(int reset, int check);
// Resets the interpreter's run state, puts the stack pointer at pm_st_base
// and maps the loaded project's code (code outside it reads as 0xFF).
void init_pcode();
inline constexpr uint32_t get_max_bp() { return PM_MAX_BP; }

// Tells a running interpreter that the state named by `why` (PM_ATTN_ bits)
// has changed; call after the change.
void pcode_attention(uint32_t why);
// Withdraws the run permission and tells the interpreter: it stops before
// its next instruction (debug loop) or at its next taken jump, call or
// return once debug mode is on.
void pcode_withdraw_run();
// Replaces the breakpoint table with the first n (at most 16) of `list`.
void pcode_set_breakpoints(const uint32_t* list, uint32_t n);
// A consistent copy of the breakpoint table into `out`; the count.
uint32_t pcode_breakpoints(uint32_t out[PM_MAX_BP]);
uint32_t get_user_buff_size();
