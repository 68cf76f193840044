// The system-call slots: their count, every implementation's declaration, and
// the names by number (the dispatch table itself is vm/syscall_dispatch.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

inline constexpr uint16_t SYSCALL_COUNT = 828;
inline constexpr uint16_t SYSCALL_HALT = 69;
inline constexpr uint16_t SYSCALL_DOEVENTS = 135;

using syscall_fn = void (*)();

// Every implementation: reads its parameters from the parameter area,
// reports through it and pm_stat. A slot whose object is not built yet is
// linked to a do-nothing default until its implementation is.
#define ZELK_SYSCALL(n, name) void name();
#define ZELK_SYSCALL_EMPTY(n)
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
// The implementation name of slot n ("empty" for unused slots).
const char* syscall_name(uint16_t n);
// The slot whose implementation is named `name` (never "empty").
std::optional<uint16_t> syscall_number(std::string_view name);
