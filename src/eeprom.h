// The board's 2048-byte I2C EEPROM on "/dev/i2c-4": eight 256-byte blocks at
// I2C addresses 0x50-0x57, written in 16-byte pages.
#pragma once

#include <cstdint>

inline constexpr uint32_t EE_SIZE = 2048;

// Return 1 on success, 0 on failure (logged). A length of 0 succeeds; a
// transfer reaching past the end fails. Pieces written before a failure stay
// written.
int zelk_api_eeprom_read(uint32_t address, uint32_t length, uint8_t* buffer);
int zelk_api_eeprom_write(uint32_t address, uint32_t length, const uint8_t* buffer);
