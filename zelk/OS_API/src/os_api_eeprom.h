// The runtime's access to the EEPROM and the stor object's address window
// into it. EEPROM map: 0-7 the MAC record, 8-27 the monitor password record,
// 28 onward the stor object's storage.
#pragma once

#include <cstdint>

inline constexpr uint16_t EEPROM_ACCESS_BASE_DEFAULT = 29;

struct StorState {
  // stor address a (from 1) is EEPROM address eeprom_access_base + a - 2.
  uint16_t eeprom_access_base = EEPROM_ACCESS_BASE_DEFAULT;
};
extern StorState stor_state;

// 0 on success, 1 on failure.
int ee_get(uint32_t address, uint32_t length, uint8_t* buffer);
int ee_set(uint32_t address, uint32_t length, const uint8_t* buffer);

// The number of stor addresses: ee_size + 1 - eeprom_access_base.
uint32_t stor_size();
