// The dispatch table and the running of a system call or a property by number.
#include "vm/syscall_dispatch.h"

#include <array>
#include <cstring>
#include <string_view>

#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"

void empty() {}

namespace {

constexpr bool pure_call(std::string_view name, std::string_view object) {
  return (object == "string" || object == "math" || object == "date" || object == "hash") && name != "p2_sc_random";
}

}  // namespace

constexpr std::array<bool, SYSCALL_COUNT> syscall_pure = [] {
  std::array<bool, SYSCALL_COUNT> pure{};
#define ZELK_SIGNATURE(num, name, object, ...) pure[num] = pure_call(#name, object);
#include "vm/syscall_signatures.def"
#undef ZELK_SIGNATURE
  return pure;
}();

const syscall_fn p2_syscall_jumper[SYSCALL_COUNT] = {
#define ZELK_SYSCALL(num, name) &name,
#define ZELK_SYSCALL_EMPTY(num) &empty,
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
};

void indirect_call(uint16_t n) {
  zelk_api_priotity();
  p2_syscall_jumper[n]();
}

namespace {

// Slot n (a number of the table, neither halt nor do events), pm_stat
// cleared; false when the call reported a stop: the run permission is
// then withdrawn.
bool run_slot(uint16_t n) {
  indirect_call(n);
  if (syscall_state.pm_stat < 2) return true;
  pcode.pmrun = 0;
  return false;
}

}  // namespace

int p2_exe_syscall() {
  syscall_state.pm_stat = 0;
  const uint16_t n = syscall_state.syscall_num;
  if (n == SYSCALL_HALT) {
    pcode.pmrun = 0;
    syscall_state.pm_stat = PM_STAT_HALT;
    pcode.pmst = 0;
    return SYSCALL_STOP;
  }
  if (n == SYSCALL_DOEVENTS) return SYSCALL_DO_EVENTS;
  // A number past the table is the application's fault, like an invalid
  // opcode: nothing is called and the run permission is withdrawn.
  if (n >= SYSCALL_COUNT) {
    pcode.pmrun = 0;
    return SYSCALL_STOP;
  }
  return run_slot(n) ? SYSCALL_CONTINUE : SYSCALL_STOP;
}

bool p2_exe_pure_syscall(uint16_t n, uint32_t a, uint32_t b, uint8_t& flags) {
  pcode.pm_reg_a = a;
  pcode.pm_reg_b = b;
  pcode.pm_flags = flags;
  syscall_state.syscall_num = n;
  syscall_state.pm_stat = 0;
  const bool went_on = run_slot(n);
  flags = pcode.pm_flags & 7;
  return went_on;
}

int p2_invoke_property(int direction) {
  uint8_t saved[4];
  std::memcpy(saved, user_buffer, sizeof saved);
  const uint32_t scratch = project.var_size;
  if (direction == 0) {
    user_buffer_store(0, 4, scratch);
  } else {
    user_buffer_store(0, 4, user_buffer_load(scratch, 4));
  }
  // Byte 1 of a string is its capacity, so 255 offers a string result the largest room. A value to
  // write must be loaded before this overwrites it.
  user_buffer_store(scratch + 1, 1, 255);
  syscall_state.syscall_num = syscall_state.exec_syscall_num;
  const int result = p2_exe_syscall();
  std::memcpy(user_buffer, saved, sizeof saved);
  return result;
}
