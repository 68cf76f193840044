// Helpers shared by the string, long and float system calls: storing text
// into VM strings, formatting and parsing numbers, and reading constant data
// of the loaded project.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vm/loader.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_flash.h"

// Largest text a VM string holds.
inline constexpr size_t VM_STRING_MAX = 255;

// Stores the first min(text length, capacity) characters of `text` into the
// string variable at parameter offset k; its capacity byte is kept.
inline void store_vm_string(uint32_t k, std::string_view text) {
  os_api_user_buffer_store_string(os_api_user_buffer_string(k), text.data(), text.size());
}
inline void store_vm_string(uint32_t k, const void* src, size_t len) {
  store_vm_string(k, {static_cast<const char*>(src), len});
}

// The characters of the string variable at parameter offset k.
struct StringParam {
  uint8_t len = 0;
  char chars[VM_STRING_MAX];
  explicit StringParam(uint32_t k);
  std::string_view view() const { return {chars, len}; }
  std::string str() const { return std::string(view()); }
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(chars); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(chars); }
};

// Number texts of the str/lstr family, written into `out` (FORMAT_ROOM
// characters, the text at its end); each returns the text.
inline constexpr size_t FORMAT_ROOM = 36;
std::string_view format_unsigned(uint32_t v, char* out);  // "0", "123"
std::string_view format_signed(int32_t v, char* out);     // "-1"
std::string_view format_hex(uint32_t v, char* out);       // "&h1F"
std::string_view format_bin(uint32_t v, char* out);       // "&b101"

// Text to number for val and lval: decimal, "&h" hexadecimal or "&b" binary,
// optional '-', accumulated in 32 bits. A text from '&' on shorter than
// `min_radix_len` characters gives 0.
uint32_t parse_vm_value(std::string_view text, size_t min_radix_len);

// The `len` bytes of the project's constant data at `offset`, in place, or
// nullptr when len is 0 or they lie outside the readable flash.
inline const uint8_t* rdata_range(uint32_t offset, uint32_t len) {
  const uint64_t addr = static_cast<uint64_t>(project.base_rdata) + offset;
  if (addr > FLASH_APP_READ_END) return nullptr;
  return fl_app_range(static_cast<uint32_t>(addr), len);
}
// Copies them to `dst`; false (nothing copied) when rdata_range has none.
bool read_rdata(uint32_t offset, uint32_t len, void* dst);
