// What vm/opcodes.def says about each opcode byte, as constant functions:
// identifier, operation kind, access width, validity and instruction
// length. The interpreter, the assembler, the disassembler and the tests
// all decode opcode bytes here.
#pragma once

#include <cstdint>

enum class OpKind : uint8_t {
  INVALID, NONE, SYS8, SYS16, FIELD, IMM32, CODE24, LOAD8, LOAD16, LOAD32, STORE, FIELDLOAD
};

// The register a load sets.
enum class OpReg : uint8_t { NONE, A, B };

// The operations by base value (the low six bits of the opcode byte).
enum OpBase : uint8_t {
#define ZELK_OP(b, name, mnemonic, kind, width, reg) OP_##name = (b),
#include "vm/opcodes.def"
#undef ZELK_OP
};

// Addressing modes of the memory kinds (the top two bits of the byte).
inline constexpr uint8_t OP_MODE_DIRECT = 0;
inline constexpr uint8_t OP_MODE_INDIRECT = 1;
inline constexpr uint8_t OP_MODE_IMMEDIATE = 2;

constexpr uint8_t op_base(uint8_t byte) { return byte & 63; }
constexpr uint8_t op_mode(uint8_t byte) { return byte >> 6; }
// The opcode byte of operation `base` in addressing mode `mode`.
constexpr uint8_t op_byte(uint8_t base, uint8_t mode = OP_MODE_DIRECT) {
  return static_cast<uint8_t>(base | mode << 6);
}

// The kind of an operation by its base value (low six bits).
constexpr OpKind op_kind(uint8_t base) {
#define ZELK_OP(b, name, mnemonic, kind, width, reg) \
  if (base == (b)) return OpKind::kind;
#include "vm/opcodes.def"
#undef ZELK_OP
  return OpKind::INVALID;
}

constexpr const char* op_mnemonic(uint8_t base) {
#define ZELK_OP(b, name, mnemonic, kind, width, reg) \
  if (base == (b)) return mnemonic;
#include "vm/opcodes.def"
#undef ZELK_OP
  return nullptr;
}

// Bytes of data memory the load, store or field load `base` moves, which
// is also the size of a load's immediate; 0 for the other operations.
constexpr uint32_t op_width(uint8_t base) {
#define ZELK_OP(b, name, mnemonic, kind, width, reg) \
  if (base == (b)) return width;
#include "vm/opcodes.def"
#undef ZELK_OP
  return 0;
}

constexpr OpReg op_reg(uint8_t base) {
#define ZELK_OP(b, name, mnemonic, kind, width, reg) \
  if (base == (b)) return OpReg::reg;
#include "vm/opcodes.def"
#undef ZELK_OP
  return OpReg::NONE;
}

constexpr bool op_is_load(OpKind k) { return k == OpKind::LOAD8 || k == OpKind::LOAD16 || k == OpKind::LOAD32; }

// The memory kinds take an addressing mode in the top two bits; the others
// ignore them.
constexpr bool op_takes_mode(OpKind k) { return op_is_load(k) || k == OpKind::STORE || k == OpKind::FIELDLOAD; }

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
      if (mode == OP_MODE_IMMEDIATE) return 1 + op_width(op_base(byte));
      return mode == OP_MODE_DIRECT || mode == OP_MODE_INDIRECT ? 5 : 0;
    case OpKind::STORE:
      return mode == OP_MODE_DIRECT || mode == OP_MODE_INDIRECT ? 5 : 0;
    case OpKind::FIELDLOAD:
      return mode == OP_MODE_DIRECT || mode == OP_MODE_INDIRECT ? 6 : 0;
  }
  return 0;
}

constexpr bool op_valid(uint8_t byte) { return op_length(byte) != 0; }

// The width column agrees with the kinds that imply one.
constexpr bool op_widths_agree() {
  for (unsigned base = 0; base < 64; ++base) {
    const OpKind k = op_kind(static_cast<uint8_t>(base));
    const uint32_t w = op_width(static_cast<uint8_t>(base));
    const uint32_t implied = k == OpKind::LOAD8 ? 1 : k == OpKind::LOAD16 || k == OpKind::FIELDLOAD ? 2
                           : k == OpKind::LOAD32 ? 4 : k == OpKind::STORE ? w : 0;
    if (w != implied || (k == OpKind::STORE && w != 1 && w != 2 && w != 4)) return false;
  }
  return true;
}
static_assert(op_widths_agree());

// Exactly the loads, the field loads and ldi name a register.
constexpr bool op_regs_agree() {
  for (unsigned base = 0; base < 64; ++base) {
    const OpKind k = op_kind(static_cast<uint8_t>(base));
    const bool loads = op_is_load(k) || k == OpKind::FIELDLOAD || k == OpKind::IMM32;
    if (loads != (op_reg(static_cast<uint8_t>(base)) != OpReg::NONE)) return false;
  }
  return true;
}
static_assert(op_regs_agree());
