// The stor object: the application's byte store in the EEPROM, addressed
// from 1 through the eeprom_access_base window.
//
// Parameters: getdata: u16 address at 0, u8 count at 2, result string at 3.
// setdata: data string at 0, u16 address at 4, u8 result at 6. size and
// base: the property at 0.
#include <algorithm>

#include "src/eeprom.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_eeprom.h"

namespace {

// The EEPROM address of stor address a (0 counts as 1); EE_SIZE when a
// lies past the stor size.
uint32_t eeprom_address(uint16_t a) {
  const uint32_t address = std::max<uint32_t>(a, 1);
  if (address > stor_size()) return EE_SIZE;
  return stor_state.eeprom_access_base + address - 2;
}

}  // namespace

void p2_sc_stor_getdata() {
  const uint32_t at = eeprom_address(os_api_user_buffer_get_u16(0));
  if (at >= EE_SIZE) {
    os_api_user_buffer_set_string(3, nullptr, 0);
    return;
  }
  const uint32_t n = std::min<uint32_t>(
      {os_api_user_buffer_get_u8(2), os_api_user_buffer_get_string_max_length(3), EE_SIZE - at});
  uint8_t data[255] = {};
  ee_get(at, n, data);  // a failed read still gives n bytes
  os_api_user_buffer_set_string(3, data, static_cast<uint8_t>(n));
}

void p2_sc_stor_setdata() {
  const uint32_t at = eeprom_address(os_api_user_buffer_get_u16(4));
  uint8_t data[255];
  const uint8_t len = os_api_user_buffer_get_string(0, data);
  uint8_t written = 0;
  if (at < EE_SIZE) {
    const uint32_t n = std::min<uint32_t>(len, EE_SIZE - at);
    if (ee_set(at, n, data) == 0) written = static_cast<uint8_t>(n);
  }
  os_api_user_buffer_set_u8(6, written);
}

void p2_sc_stor_size() { p2_get_param16(static_cast<uint16_t>(stor_size())); }

void p2_sc_eeprom_base_get() { p2_get_param16(stor_state.eeprom_access_base); }

void p2_sc_eeprom_base_set() {
  p2_set_param16(&stor_state.eeprom_access_base, EE_SIZE);
  if (stor_state.eeprom_access_base == 0) stor_state.eeprom_access_base = 1;
}
