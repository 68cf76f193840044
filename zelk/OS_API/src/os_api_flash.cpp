// The memory mirror of the flash image and its block writes.
#include "zelk/OS_API/src/os_api_flash.h"

#include <cstring>

uint8_t os_api_flash[FLASH_SIZE];

int os_api_flash_init() {
  if (zelk_api_flash_read(0, FLASH_SIZE, os_api_flash) == FLASH_SIZE) return 1;
  std::memset(os_api_flash, 0xFF, FLASH_SIZE);
  return zelk_api_flash_write(0, FLASH_SIZE, os_api_flash) == FLASH_SIZE ? 1 : 0;
}

namespace {
// Flash here needs no erase before a write.
bool erase_sector_if_needed(uint32_t) { return true; }
}  // namespace

int fl_set_block(uint32_t block, const uint8_t* data) {
  // The 64-bit product keeps a huge block number from wrapping past the range check.
  const uint64_t offset = static_cast<uint64_t>(block) * FLASH_BLOCK_SIZE;
  if (offset + FLASH_BLOCK_SIZE > FLASH_SIZE) return 1;
  if (!erase_sector_if_needed(block)) return 1;
  if (zelk_api_flash_write(static_cast<uint32_t>(offset), FLASH_BLOCK_SIZE, data) != FLASH_BLOCK_SIZE) return 1;
  std::memcpy(os_api_flash + offset, data, FLASH_BLOCK_SIZE);
  return 0;
}

int fl_get(uint32_t addr, uint32_t count_bank, uint8_t* dst) {
  const uint32_t count = count_bank & 0xFF;
  // With count_bank 0x0210 and addr 0x20, 16 bytes come from 0x60020.
  const uint64_t from = FLASH_APP_BASE + ((count_bank >> 8) & 0xFF) * 0x10000ull + addr;
  if (count != 0 && from + count <= FLASH_SIZE) std::memcpy(dst, os_api_flash + from, count);
  return 0;
}

void fl_get_new(uint32_t addr, uint32_t len, void* dst) {
  const uint8_t* src = fl_app_range(addr, len);
  if (src != nullptr) std::memcpy(dst, src, len);
}

void fl_get_block(uint32_t block, uint8_t* dst) {
  // Block 0 here is fl_set_block's block 2048 (0x40000 / 128).
  const uint64_t offset = FLASH_APP_BASE + static_cast<uint64_t>(block) * FLASH_BLOCK_SIZE;
  if (offset + FLASH_BLOCK_SIZE <= FLASH_SIZE) std::memcpy(dst, os_api_flash + offset, FLASH_BLOCK_SIZE);
}
