// Mnemonic lookup over vm/opcodes.def; kinds, lengths and validity of
// opcode bytes come from vm/opcodes.h, shared with the interpreter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "vm/opcodes.h"

namespace zasm {

struct OpInfo {
  uint8_t base;
  std::string_view mnemonic;
  OpKind kind;
};

const OpInfo* find_op(std::string_view mnemonic);
const OpInfo* find_op(uint8_t base);

// The opcode byte of `op` in `mode`; none when that combination is invalid.
std::optional<uint8_t> opcode_byte(const OpInfo& op, uint8_t mode);

}  // namespace zasm
