#include "tools/zasm/opcodes.h"

#include <array>

namespace zasm {
namespace {

constexpr OpInfo ops[] = {
#define ZELK_OP(base, mnemonic, kind) {base, mnemonic, OpKind::kind},
#include "vm/opcodes.def"
#undef ZELK_OP
};

constexpr std::array<const OpInfo*, 64> by_base() {
  std::array<const OpInfo*, 64> table{};
  for (const OpInfo& op : ops) table[op.base] = &op;
  return table;
}
constexpr std::array<const OpInfo*, 64> op_by_base = by_base();

}  // namespace

std::span<const OpInfo> all_ops() { return ops; }

const OpInfo* find_op(std::string_view mnemonic) {
  for (const OpInfo& op : ops)
    if (op.mnemonic == mnemonic) return &op;
  return nullptr;
}

const OpInfo* find_op(uint8_t base) { return base < 64 ? op_by_base[base] : nullptr; }

bool takes_mode(OpKind kind) {
  switch (kind) {
    case OpKind::LOAD8:
    case OpKind::LOAD16:
    case OpKind::LOAD32:
    case OpKind::STORE:
    case OpKind::FIELDLOAD:
      return true;
    default:
      return false;
  }
}

bool mode_allowed(OpKind kind, Mode mode) {
  if (!takes_mode(kind)) return mode == Mode::direct;
  if (mode == Mode::immediate) return kind == OpKind::LOAD8 || kind == OpKind::LOAD16 || kind == OpKind::LOAD32;
  return true;
}

uint32_t immediate_width(OpKind kind) {
  switch (kind) {
    case OpKind::LOAD8: return 1;
    case OpKind::LOAD16: return 2;
    default: return 4;
  }
}

uint32_t instruction_size(OpKind kind, Mode mode) {
  switch (kind) {
    case OpKind::NONE: return 1;
    case OpKind::SYS8: return 2;
    case OpKind::SYS16: return 3;
    case OpKind::FIELD: return 2;
    case OpKind::IMM32: return 5;
    case OpKind::CODE24: return 4;
    case OpKind::FIELDLOAD: return 6;
    case OpKind::STORE: return 5;
    case OpKind::LOAD8:
    case OpKind::LOAD16:
    case OpKind::LOAD32:
      return mode == Mode::immediate ? 1 + immediate_width(kind) : 5;
  }
  return 1;
}

uint32_t access_width(const OpInfo& op) {
  switch (op.kind) {
    case OpKind::LOAD8: return 1;
    case OpKind::LOAD16: return 2;
    case OpKind::LOAD32: return 4;
    case OpKind::FIELDLOAD: return 2;
    case OpKind::STORE: return op.mnemonic == "sta.8" ? 1 : op.mnemonic == "sta.16" ? 2 : 4;
    default: return 0;
  }
}

}  // namespace zasm
