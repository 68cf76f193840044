// The 8 MiB memory mirror of the flash image. Reads of the application come
// from the mirror; writes go to the file first and reach the mirror only
// when the whole block was written.
#pragma once

#include <cstdint>

#include "src/flash.h"

inline constexpr uint32_t FLASH_APP_BASE = 0x40000;  // application region
inline constexpr uint32_t FLASH_BLOCK_SIZE = 128;
inline constexpr uint32_t FLASH_APP_READ_END = 0xFFFFF;  // fl_get_new bound

extern uint8_t os_api_flash[FLASH_SIZE];

// Loads the file into the mirror; a missing or short file is replaced by an
// erased (all 0xFF) image. 1 when the image is in place, else 0.
int os_api_flash_init();
// Writes absolute block `block`; 0 on success, 1 on failure.
int fl_set_block(uint32_t block, const uint8_t* data);
// Low 8 bits of count_bank: the count; bits 8-15: the 64 KiB bank.
int fl_get(uint32_t addr, uint32_t count_bank, uint8_t* dst);
// The `len` bytes of the application region at `addr` in the mirror, or
// nullptr when len is 0 or they would end past FLASH_APP_READ_END.
inline const uint8_t* fl_app_range(uint32_t addr, uint32_t len) {
  const uint64_t end = static_cast<uint64_t>(FLASH_APP_BASE) + addr + len;
  if (len == 0 || end > FLASH_APP_READ_END) return nullptr;
  return os_api_flash + FLASH_APP_BASE + addr;
}
// Copies fl_app_range(addr, len) to dst; nothing when that is nullptr.
void fl_get_new(uint32_t addr, uint32_t len, void* dst);
void fl_get_block(uint32_t block, uint8_t* dst);
