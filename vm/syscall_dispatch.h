// Running a system call the interpreter asked for (its number in
// syscall_state.syscall_num), on the VM thread.
#pragma once

#include <array>
#include <cstdint>

#include "vm/syscall_table.h"

// Results of p2_exe_syscall.
inline constexpr int SYSCALL_CONTINUE = 0;   // resume after the syscall instruction
inline constexpr int SYSCALL_STOP = 1;       // halt, pm_stat >= 2 or a number past the table
inline constexpr int SYSCALL_DO_EVENTS = 7;  // the VM thread performs do events

// The dispatch table: slot n calls the implementation the table names (the
// linker takes an object's definition over vm/syscall_defaults.cpp's weak
// one); unused slots call empty().
void empty();
extern const syscall_fn p2_syscall_jumper[SYSCALL_COUNT];

int p2_exe_syscall();
// True for the calls that only compute on data memory (the string, math,
// date and hash functions, by the signature table's object column, but not
// the random string, which comes from the host): the interpreter runs them
// itself, and after one the OS loop has nothing new to do.
extern const std::array<bool, SYSCALL_COUNT> syscall_pure;
inline bool syscall_is_pure(uint16_t n) { return n < SYSCALL_COUNT && syscall_pure[n]; }
// Runs pure call n for the interpreter, which stays in its loop: what
// p2_exe_syscall does, with the registers (a call may read B) and the
// flags (a call may set them) passed in and the flags handed back. False
// when the call reported a stop: the run permission is withdrawn.
bool p2_exe_pure_syscall(uint16_t n, uint32_t a, uint32_t b, uint8_t& flags);
// The sys priority hook, then slot n of p2_syscall_jumper (n below 828).
void indirect_call(uint16_t n);
// The sys priority hook: the sys object's delay before every system call
// (defined with the sys object's calls, zelk/ST_ZELK/syscalls_sys.cpp).
void zelk_api_priotity();
// Runs syscall_state.exec_syscall_num for the monitor through the scratch
// area at project.var_size: direction 0 reads (the result lands at
// var_size), 1 writes (the value is taken from var_size). The first four
// parameter bytes are kept.
int p2_invoke_property(int direction);
