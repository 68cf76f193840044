// The flash image file "flash" in the working directory. No descriptor is
// held: each access opens and closes the file.
#pragma once

#include <cstdint>

inline constexpr uint32_t FLASH_SIZE = 0x800000;
inline constexpr const char* FLASH_FILE = "flash";

uint32_t zelk_api_flash_get_size();
// Return the count read or written, 0 on failure (logged).
uint32_t zelk_api_flash_read(uint32_t offset, uint32_t len, uint8_t* buf);
uint32_t zelk_api_flash_write(uint32_t offset, uint32_t len, const uint8_t* buf);
