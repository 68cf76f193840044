// The EEPROM's access for the runtime and the stor object's window.
#include "zelk/OS_API/src/os_api_eeprom.h"

#include "src/eeprom.h"
#include "vm/object_defaults.h"

StorState stor_state;

int ee_get(uint32_t address, uint32_t length, uint8_t* buffer) {
  return zelk_api_eeprom_read(address, length, buffer) == 1 ? 0 : 1;
}

int ee_set(uint32_t address, uint32_t length, const uint8_t* buffer) {
  return zelk_api_eeprom_write(address, length, buffer) == 1 ? 0 : 1;
}

// With the default base of 29 this is EE_SIZE - 28.
uint32_t stor_size() { return EE_SIZE + 1 - stor_state.eeprom_access_base; }

void stor_proc2_defaults() { stor_state.eeprom_access_base = EEPROM_ACCESS_BASE_DEFAULT; }
