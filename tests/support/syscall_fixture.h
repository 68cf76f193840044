// Lays out a system call the way the application's compiled code does:
// parameters from data address 0, variables (strings with their length and
// capacity bytes, result words) in data memory above the parameter area.
// Runs the call through its slot of the dispatch table, so a test also
// checks that the implementation sits at its number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vm/syscall_params.h"

namespace zelk::test {

class SyscallCall {
 public:
  // Variables are placed from `var_base` on; data memory is zeroed.
  explicit SyscallCall(uint32_t var_base = 0x400);

  // Parameter values at parameter offset `off`.
  void u8(uint32_t off, uint8_t v);
  void u16(uint32_t off, uint16_t v);
  void u32(uint32_t off, uint32_t v);

  // A string variable holding `text` with capacity `capacity` (at least the
  // text's length unless `text` is longer than 255); its address is stored
  // at parameter offset `off`. Returns the address.
  uint32_t str(uint32_t off, std::string_view text, uint8_t capacity);
  uint32_t str(uint32_t off, std::string_view text) {
    return str(off, text, static_cast<uint8_t>(text.size()));
  }
  // A result variable of `size` bytes, filled with `fill`, whose address is
  // stored at `off`. Returns the address.
  uint32_t var(uint32_t off, uint32_t size, uint8_t fill = 0);
  // A block of data memory for the test's own layout (objects, buffers).
  uint32_t alloc(uint32_t size);

  // Clears pm_stat and runs the call in the named slot; returns pm_stat.
  uint8_t call(std::string_view name);

  // Reading back data memory.
  static std::string text(uint32_t str_addr);  // the string's characters
  static uint8_t capacity(uint32_t str_addr) { return user_buffer[str_addr + 1]; }
  static uint32_t load(uint32_t addr, uint32_t size) { return user_buffer_load(addr, size); }
  static std::string bytes(uint32_t addr, uint32_t len);

 private:
  uint32_t next_;
};

// Property calls, each in data memory of its own: a setter finds its value
// at parameter offset 0, a getter the address of its result variable.
void set_u8(std::string_view name, uint8_t v);
void set_u16(std::string_view name, uint16_t v);
void set_u32(std::string_view name, uint32_t v);
// The value's low `size` bytes (1, 2 or 4).
void set_value(std::string_view name, uint32_t v, uint32_t size);
void set_text(std::string_view name, std::string_view text);
// The first `size` bytes of the result; the 4-byte variable starts as
// `fill`, so that bytes the call leaves alone show.
uint32_t get_value(std::string_view name, uint32_t size = 1, uint8_t fill = 0xAA);
// The characters of a result string of capacity `capacity`.
std::string get_text(std::string_view name, uint8_t capacity = 255);
// A call without parameters; its pm_stat.
uint8_t call_plain(std::string_view name);

}  // namespace zelk::test
