// What vm/opcodes.def says about each opcode byte, as constant functions:
// operation kind, validity and instruction length. The interpreter, the
// assembler, the disassembler and the tests all decode opcode bytes here.
#pragma once

#include <cstdint>

enum class OpKind : uint8_t {
  INVALID, NONE, SYS8, SYS16, FIELD, IMM32, CODE24, LOAD8, LOAD16, LOAD32, STORE, FIELDLOAD
};

// Addressing modes of the memory kinds (the top two bits of the byte).
inline constexpr uint8_t OP_MODE_DIRECT = 0;
inline constexpr uint8_t OP_MODE_INDIRECT = 1;
inline constexpr uint8_t OP_MODE_IMMEDIATE = 2;

constexpr uint8_t op_base(uint8_t byte) { return byte & 63; }
constexpr uint8_t op_mode(uint8_t byte) { return byte >> 6; }

// The kind of an operation by its base value (low six bits).
constexpr OpKind op_kind(uint8_t base) {
#define ZELK_OP(b, mnemonic, kind) \
  if (base == (b)) return OpKind::kind;
#include "vm/opcodes.def"
#undef ZELK_OP
  return OpKind::INVALID;
}

constexpr const char* op_mnemonic(uint8_t base) {
#define ZELK_OP(b, mnemonic, kind) \
  if (base == (b)) return mnemonic;
#include "vm/opcodes.def"
#undef ZELK_OP
  return nullptr;
}

// Width of the value a load, store or field load moves (the field loads
// read 16 bits).
constexpr uint32_t op_data_width(OpKind k) {
  switch (k) {
    case OpKind::LOAD8: return 1;
    case OpKind::LOAD16: case OpKind::FIELDLOAD: return 2;
    case OpKind::LOAD32: return 4;
    default: return 0;
  }
}

// The length in bytes of the instruction that starts with `byte`, or 0 when
// the byte is no valid opcode.
constexpr uint32_t op_length(uint8_t byte) {
  const OpKind k = op_kind(op_base(byte));
  const uint8_t mode = op_mode(byte);
  switch (k) {
    case OpKind::INVALID: return 0;
    case OpKind::NONE: return 1;
    case OpKind::SYS8: case OpKind::FIELD: return 2;
    case OpKind::SYS16: return 3;
    case OpKind::CODE24: return 4;
    case OpKind::IMM32: return 5;
    case OpKind::LOAD8: case OpKind::LOAD16: case OpKind::LOAD32:
      if (mode == OP_MODE_IMMEDIATE) return 1 + op_data_width(k);
      return mode == OP_MODE_DIRECT || mode == OP_MODE_INDIRECT ? 5 : 0;
    case OpKind::STORE:
      return mode == OP_MODE_DIRECT || mode == OP_MODE_INDIRECT ? 5 : 0;
    case OpKind::FIELDLOAD:
      return mode == OP_MODE_DIRECT || mode == OP_MODE_INDIRECT ? 6 : 0;
  }
  return 0;
}

constexpr bool op_valid(uint8_t byte) { return op_length(byte) != 0; }
