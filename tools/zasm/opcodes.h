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

// The memory kinds take an addressing mode in the top two bits; the others
// ignore them (the assembler writes 0 there).
bool takes_mode(OpKind kind);
// The opcode byte of `op` in `mode`; none when that combination is invalid.
std::optional<uint8_t> opcode_byte(const OpInfo& op, uint8_t mode);
// Width in bytes of the data a load or store moves (field loads: 2).
uint32_t access_width(const OpInfo& op);

}  // namespace zasm
