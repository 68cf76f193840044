// The p-code operations of vm/opcodes.def, with the encoding rules of each
// operand kind: what the assembler encodes and the disassembler decodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zasm {

enum class OpKind { NONE, SYS8, SYS16, FIELD, IMM32, CODE24, LOAD8, LOAD16, LOAD32, STORE, FIELDLOAD };

// Addressing modes, the top two bits of the opcode byte.
enum class Mode : uint8_t { direct = 0, indirect = 1, immediate = 2 };

struct OpInfo {
  uint8_t base;
  std::string_view mnemonic;
  OpKind kind;
};

std::span<const OpInfo> all_ops();
const OpInfo* find_op(std::string_view mnemonic);
const OpInfo* find_op(uint8_t base);

// Memory kinds take a mode; the others ignore the top bits.
bool takes_mode(OpKind kind);
// Whether `mode` is valid for `kind` (always direct for non-memory kinds).
bool mode_allowed(OpKind kind, Mode mode);
// Instruction length in bytes.
uint32_t instruction_size(OpKind kind, Mode mode);
// Width of the immediate operand of a load (1, 2 or 4).
uint32_t immediate_width(OpKind kind);
// Width in bytes of the data a load or store moves (fields: 2).
uint32_t access_width(const OpInfo& op);

}  // namespace zasm
