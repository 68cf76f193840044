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

  // Debugger controls, set by the monitor while the machine is stopped.
  uint32_t pm_bp_arr[PM_MAX_BP] = {};
  uint8_t pm_bp_num = 0;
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

// Runs from the saved program counter until a result above. reset clears A,
// B and the flags first; check = 0 skips the debug checks before the first
// instruction (the pending debug print is still honoured).
int exec_pcode(int reset, int check);
// Resets the interpreter's run state, puts the stack pointer at pm_st_base
// and maps the loaded project's code (code outside it reads as 0xFF).
void init_pcode();
inline constexpr uint32_t get_max_bp() { return PM_MAX_BP; }
uint32_t get_user_buff_size();
