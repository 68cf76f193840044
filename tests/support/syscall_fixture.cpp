// Laying out a system call's parameters and variables as compiled code does.
#include "tests/support/syscall_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "vm/syscall_dispatch.h"
#include "vm/syscall_table.h"

namespace zelk::test {

SyscallCall::SyscallCall(uint32_t var_base) : next_(var_base) {
  std::memset(user_buffer, 0, sizeof user_buffer);
  syscall_state.pm_stat = 0;
}

void SyscallCall::u8(uint32_t off, uint8_t v) { user_buffer_store(off, 1, v); }
void SyscallCall::u16(uint32_t off, uint16_t v) { user_buffer_store(off, 2, v); }
void SyscallCall::u32(uint32_t off, uint32_t v) { user_buffer_store(off, 4, v); }

// Blocks are packed without alignment: from 0x400, a request for 6 bytes returns 0x400 and the
// next one starts at 0x406.
uint32_t SyscallCall::alloc(uint32_t size) {
  const uint32_t addr = next_;
  next_ += size;
  if (next_ > USER_BUFF_SIZE) ADD_FAILURE() << "test variables overflow data memory";
  return addr;
}

// Layout is length byte, capacity byte, characters. "abc" with capacity 10 takes 12 bytes and
// starts with 3, 10. Text beyond 255 characters is cut, as the length has one byte.
uint32_t SyscallCall::str(uint32_t off, std::string_view text, uint8_t capacity) {
  const uint8_t len = static_cast<uint8_t>(std::min<size_t>(text.size(), 255));
  const uint32_t addr = alloc(2u + std::max(capacity, len));
  user_buffer[addr] = len;
  user_buffer[addr + 1] = capacity;
  std::memcpy(user_buffer + addr + 2, text.data(), len);
  u32(off, addr);
  return addr;
}

uint32_t SyscallCall::var(uint32_t off, uint32_t size, uint8_t fill) {
  const uint32_t addr = alloc(size);
  std::memset(user_buffer + addr, fill, size);
  u32(off, addr);
  return addr;
}

uint8_t SyscallCall::call(std::string_view name) {
  const auto n = syscall_number(name);
  if (!n) {
    ADD_FAILURE() << "no system call named " << name;
    return 0;
  }
  // Cleared so that the returned status belongs to this call and not to an earlier one.
  syscall_state.pm_stat = 0;
  p2_syscall_jumper[*n]();
  return syscall_state.pm_stat;
}

std::string SyscallCall::text(uint32_t str_addr) {
  return bytes(str_addr + 2, user_buffer[str_addr]);
}

std::string SyscallCall::bytes(uint32_t addr, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(user_buffer + addr), len);
}

void set_u8(std::string_view name, uint8_t v) {
  SyscallCall c;
  c.u8(0, v);
  c.call(name);
}

void set_u16(std::string_view name, uint16_t v) {
  SyscallCall c;
  c.u16(0, v);
  c.call(name);
}

void set_u32(std::string_view name, uint32_t v) {
  SyscallCall c;
  c.u32(0, v);
  c.call(name);
}

void set_value(std::string_view name, uint32_t v, uint32_t size) {
  SyscallCall c;
  user_buffer_store(0, size, v);
  c.call(name);
}

void set_text(std::string_view name, std::string_view text) {
  SyscallCall c;
  c.str(0, text);
  c.call(name);
}

uint32_t get_value(std::string_view name, uint32_t size, uint8_t fill) {
  SyscallCall c;
  const uint32_t v = c.var(0, 4, fill);
  c.call(name);
  return SyscallCall::load(v, size);
}

std::string get_text(std::string_view name, uint8_t capacity) {
  SyscallCall c;
  const uint32_t s = c.str(0, "", capacity);
  c.call(name);
  return SyscallCall::text(s);
}

uint8_t call_plain(std::string_view name) { return SyscallCall().call(name); }

}  // namespace zelk::test
