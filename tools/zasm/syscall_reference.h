// The system-call reference (docs/syscalls.md) as generated from the
// signature table: `zelk-syscalls` prints it, a test keeps the committed
// file equal to it.
#pragma once

#include <string>

namespace zasm {

std::string syscall_reference_markdown();

}  // namespace zasm
