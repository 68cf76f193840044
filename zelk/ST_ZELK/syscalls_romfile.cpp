// The romfile object's system calls: the project image's read-only files.
#include "zelk/ST_ZELK/syscalls_romfile.h"

#include <algorithm>
#include <cstring>

#include "vm/loader.h"
#include "vm/object_defaults.h"
#include "vm/project_image.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_flash.h"

RomfileState romfile;

namespace {

// Reads len bytes at application address addr (formed without wrapping)
// when they lie inside the image's readable window; false, reading
// nothing, otherwise.
bool rom_read(uint64_t addr, uint32_t len, uint8_t* dst) {
  if (uint64_t{FLASH_APP_BASE} + addr + len > FLASH_APP_READ_END) return false;
  fl_get_new(static_cast<uint32_t>(addr), len, dst);
  return true;
}

uint32_t rom_u32(uint64_t addr) {
  uint8_t b[4] = {};
  rom_read(addr, 4, b);
  return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint8_t to_lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// The stored name at `addr` is `name` (case aside) followed by its zero.
bool name_matches(uint64_t addr, const uint8_t* name, uint8_t length) {
  uint8_t stored[256];
  if (!rom_read(addr, length + 1u, stored)) return false;
  for (unsigned i = 0; i < length; ++i) {
    if (comp_case_ins(name[i], stored[i]) != 0) return false;
  }
  return stored[length] == 0;
}

void set_pointer(uint32_t value) {
  romfile.r_ptr = static_cast<uint32_t>(std::min<uint64_t>(value, uint64_t{romfile.r_fllen} + 1));
  if (romfile.r_fllen == 0) {
    romfile.r_ptr = 0;
  } else if (romfile.r_ptr == 0) {
    romfile.r_ptr = 1;
  }
}

// The one-based position of the n-th occurrence of `what` at or after
// `start`, 0 when there is none. The file is read in windows through one
// 256-byte buffer: each window after the first keeps the last k - 1 bytes
// of the one before, so every start offset is examined exactly once. The
// search ends at the end of the image's readable window.
uint32_t find(uint32_t start, const uint8_t* what, uint8_t k, uint16_t occurrence) {
  const uint32_t len = romfile.r_fllen;
  const uint32_t s = start == 0 ? 0 : start - 1;
  unsigned n = occurrence == 0 ? 1 : occurrence;
  if (len == 0 || len <= s || k == 0 || k > len - s) return 0;

  uint8_t buf[256];
  uint32_t base = s;  // file offset of buf[0]
  uint32_t have = 0;  // bytes in buf
  uint32_t p = s;
  const uint32_t last = len - k;
  while (p <= last) {
    const uint32_t keep = have == 0 ? 0 : k - 1u;
    std::memmove(buf, buf + have - keep, keep);
    base += have - keep;
    const uint32_t room = have == 0 ? 255 : 256u - k;
    const uint32_t add = std::min(room, len - (base + keep));
    if (!rom_read(uint64_t{romfile.r_flofs} + base + keep, add, buf + keep)) return 0;
    have = keep + add;
    for (; p <= last && p + k <= base + have; ++p) {
      if (std::memcmp(buf + (p - base), what, k) == 0 && --n == 0) return p + 1;
    }
  }
  return 0;
}

uint32_t find_call() {
  uint8_t what[255];
  const uint8_t k = os_api_user_buffer_get_string(4, what);
  return find(os_api_user_buffer_get_u32(0), what, k, os_api_user_buffer_get_u16(8));
}

}  // namespace

int comp_case_ins(uint8_t a, uint8_t b) { return to_lower(a) == to_lower(b) ? 0 : 1; }

// Entries are taken while their offset in the table is below its length;
// the offset counts in 16 bits, so at most the first 64 KiB of a table is
// searched.
int fl_find_item_lf(const uint8_t* name, uint8_t length, uint32_t* offset, uint32_t* length_out) {
  const uint32_t table_len = std::min<uint32_t>(project.romfile_table_len, 0x10000);
  if (length == 0) return 0;
  for (uint32_t at = 0; at < table_len; at += ROMFILE_ENTRY_SIZE) {
    const uint64_t entry = uint64_t{project.romfile_table} + at;
    if (!name_matches(uint64_t{project.base_sym} + rom_u32(entry), name, length)) continue;
    *offset = project.base_html + rom_u32(entry + 4);
    *length_out = rom_u32(entry + 8);
    return 1;
  }
  return 0;
}

void romfile_proc2_defaults() {
  romfile.r_fllen = 0;
  romfile.r_ptr = 0;
}

void p2_sc_romfile_open() {
  uint8_t name[255];
  const uint8_t length = os_api_user_buffer_get_string(0, name);
  if (fl_find_item_lf(name, length, &romfile.r_flofs, &romfile.r_fllen) != 0) {
    romfile.r_ptr = 1;
  } else {
    romfile.r_fllen = 0;
    romfile.r_ptr = 0;
  }
}

void p2_sc_romfile_find() {
  const uint32_t pos = find_call();
  os_api_user_buffer_set_u16(10, static_cast<uint16_t>(std::min<uint32_t>(pos, 65535)));
}

void p2_sc_romfile_find32() { os_api_user_buffer_set_u32(10, find_call()); }

void p2_sc_romfile_size_g() { p2_get_param32(romfile.r_fllen); }
void p2_sc_romfile_pointer_get() { p2_get_param16(static_cast<uint16_t>(romfile.r_ptr)); }
void p2_sc_romfile_pointer32_g() { p2_get_param32(romfile.r_ptr); }
void p2_sc_romfile_offset_get() { p2_get_param32(romfile.r_flofs); }

// Both widths set the pointer by the same rule (the 16-bit value reaches
// only the first 64 KiB of a larger file).
void p2_sc_romfile_pointer_set() { set_pointer(os_api_user_buffer_get_u16(0)); }
void p2_sc_romfile_pointer32_s() { set_pointer(os_api_user_buffer_get_u32(0)); }

void p2_sc_romfile_getdata() {
  if (romfile.r_fllen == 0 && romfile.r_ptr == 0) {
    os_api_user_buffer_set_string(1, nullptr, 0);
    return;
  }
  const uint32_t left = romfile.r_fllen + 1 - romfile.r_ptr;
  const uint8_t count = static_cast<uint8_t>(std::min<uint32_t>(
      {os_api_user_buffer_get_u8(0), os_api_user_buffer_get_string_max_length(1), left}));
  uint8_t data[255] = {};
  rom_read(uint64_t{romfile.r_flofs} + romfile.r_ptr - 1, count, data);
  os_api_user_buffer_set_string(1, data, count);
  romfile.r_ptr += count;
}
