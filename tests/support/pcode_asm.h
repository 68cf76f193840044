// A small p-code encoder for tests and benchmarks: opcodes by mnemonic (as
// vm/opcodes.def names them) and mode, operands appended little-endian,
// forward jumps patched when their target is bound.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vm/opcodes.h"

namespace zelk::test {

class PcodeAsm {
 public:
  std::vector<uint8_t> code;

  uint32_t here() const { return static_cast<uint32_t>(code.size()); }

  PcodeAsm& u8(uint32_t v) {
    code.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  PcodeAsm& u16(uint32_t v) { return u8(v).u8(v >> 8); }
  PcodeAsm& u24(uint32_t v) { return u16(v).u8(v >> 16); }
  PcodeAsm& u32(uint32_t v) { return u16(v).u16(v >> 16); }

  // The opcode byte of `mnemonic` in `mode` (0 direct, 1 indirect,
  // 2 immediate); the caller appends the operands.
  static uint8_t opcode(std::string_view mnemonic, uint8_t mode = OP_MODE_DIRECT) {
    for (uint8_t base = 0; base < 64; ++base) {
      const char* m = op_mnemonic(base);
      if (m != nullptr && mnemonic == m) {
        const uint8_t byte = static_cast<uint8_t>(base | (mode << 6));
        if (!op_valid(byte)) break;
        return byte;
      }
    }
    throw std::invalid_argument("no such opcode: " + std::string(mnemonic));
  }
  PcodeAsm& op(std::string_view mnemonic, uint8_t mode = OP_MODE_DIRECT) {
    return u8(opcode(mnemonic, mode));
  }

  // Shorthands for the common forms.
  PcodeAsm& mem(std::string_view mnemonic, uint32_t addr) { return op(mnemonic).u32(addr); }
  PcodeAsm& ind(std::string_view mnemonic, uint32_t ptr) {
    return op(mnemonic, OP_MODE_INDIRECT).u32(ptr);
  }
  // Immediate load: the operand width follows the opcode's kind.
  PcodeAsm& imm(std::string_view mnemonic, uint32_t v) {
    const uint8_t byte = opcode(mnemonic, OP_MODE_IMMEDIATE);
    u8(byte);
    const uint32_t width = op_length(byte) - 1;
    return width == 1 ? u8(v) : width == 2 ? u16(v) : u32(v);
  }
  PcodeAsm& ldi(uint32_t v) { return op("ldi").u32(v); }
  // Code that builds a string variable at `at`: length, capacity, then the
  // characters, four bytes at a time.
  PcodeAsm& store_string(uint32_t at, std::string_view text, uint8_t capacity) {
    std::vector<uint8_t> var = {static_cast<uint8_t>(text.size()), capacity};
    var.insert(var.end(), text.begin(), text.end());
    while (var.size() % 4 != 0) var.push_back(0);
    for (uint32_t i = 0; i < var.size(); i += 4)
      ldi(var[i] | var[i + 1] << 8 | var[i + 2] << 16 | static_cast<uint32_t>(var[i + 3]) << 24).mem("sta.32", at + i);
    return *this;
  }
  PcodeAsm& sys(uint16_t n) { return n < 256 ? op("sys8").u8(n) : op("sys16").u16(n); }

  // A jump or call to a known code address.
  PcodeAsm& jump(std::string_view mnemonic, uint32_t target) { return op(mnemonic).u24(target); }
  // A forward jump or call; bind() later points it at here().
  uint32_t jump_fwd(std::string_view mnemonic) {
    const uint32_t at = here();
    jump(mnemonic, 0);
    return at;
  }
  void bind(uint32_t jump_at) { patch24(jump_at + 1, here()); }
  void patch24(uint32_t at, uint32_t v) {
    code.at(at) = static_cast<uint8_t>(v);
    code.at(at + 1) = static_cast<uint8_t>(v >> 8);
    code.at(at + 2) = static_cast<uint8_t>(v >> 16);
  }
};

}  // namespace zelk::test
