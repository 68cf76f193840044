// The system-call names by number and numbers by name, from vm/syscall_table.def.
#include "vm/syscall_table.h"

#include <string_view>

namespace {

constexpr uint16_t count_slots() {
  uint16_t n = 0;
#define ZELK_SYSCALL(num, name) ++n;
#define ZELK_SYSCALL_EMPTY(num) ++n;
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
  return n;
}
static_assert(count_slots() == SYSCALL_COUNT, "the dispatch table has 828 slots");

constexpr bool numbered_in_order() {
  uint16_t expected = 0;
  bool ok = true;
#define ZELK_SYSCALL(num, name) ok = ok && (num) == expected++;
#define ZELK_SYSCALL_EMPTY(num) ok = ok && (num) == expected++;
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
  return ok;
}
static_assert(numbered_in_order(), "slots are listed by number");

const char* const names[SYSCALL_COUNT] = {
#define ZELK_SYSCALL(num, name) #name,
#define ZELK_SYSCALL_EMPTY(num) "empty",
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
};

}  // namespace

const char* syscall_name(uint16_t n) { return n < SYSCALL_COUNT ? names[n] : nullptr; }

std::optional<uint16_t> syscall_number(std::string_view name) {
  // Unused slots share this name, so it identifies no single number.
  if (name == "empty") return std::nullopt;
  for (uint16_t n = 0; n < SYSCALL_COUNT; ++n)
    if (name == names[n]) return n;
  return std::nullopt;
}
