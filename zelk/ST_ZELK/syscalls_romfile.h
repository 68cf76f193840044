// The romfile object: the read-only files stored in the project image. One
// file is current at a time; the display's font selection takes its address.
#pragma once

#include <cstdint>

struct RomfileState {
  uint32_t r_flofs = 0;  // application address of the current file's first byte
  uint32_t r_fllen = 0;  // its length; 0 when no file is open
  uint32_t r_ptr = 0;    // one-based read pointer; 0 when no file is open
};
extern RomfileState romfile;

// 0 when the bytes are equal or differ only in the case of an ASCII letter.
int comp_case_ins(uint8_t a, uint8_t b);
// Looks `name` up in the project's ROM file table; on the first match sets
// *offset and *length and returns 1, else returns 0 and leaves them.
int fl_find_item_lf(const uint8_t* name, uint8_t length, uint32_t* offset, uint32_t* length_out);
