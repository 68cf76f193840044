// Mnemonic lookup over vm/opcodes.def.
#include "tools/zasm/opcodes.h"

#include <array>

namespace zasm {
namespace {

constexpr OpInfo ops[] = {
#define ZELK_OP(base, name, mnemonic, kind, width, reg) {base, mnemonic, OpKind::kind},
#include "vm/opcodes.def"
#undef ZELK_OP
};

constexpr std::array<const OpInfo*, 64> by_base() {
  std::array<const OpInfo*, 64> table{};
  // Bases without an instruction stay null. A base of 64 or more would index past the array and so
  // fail to compile.
  for (const OpInfo& op : ops) table[op.base] = &op;
  return table;
}
constexpr std::array<const OpInfo*, 64> op_by_base = by_base();

}  // namespace

const OpInfo* find_op(std::string_view mnemonic) {
  for (const OpInfo& op : ops)
    if (op.mnemonic == mnemonic) return &op;
  return nullptr;
}

const OpInfo* find_op(uint8_t base) { return base < 64 ? op_by_base[base] : nullptr; }

std::optional<uint8_t> opcode_byte(const OpInfo& op, uint8_t mode) {
  if (mode != OP_MODE_DIRECT && !op_takes_mode(op.kind)) return std::nullopt;
  const uint8_t byte = static_cast<uint8_t>(op.base | mode << 6);
  if (!op_valid(byte)) return std::nullopt;
  return byte;
}

}  // namespace zasm
