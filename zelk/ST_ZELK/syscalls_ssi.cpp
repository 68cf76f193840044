// The ssi object's system calls. Properties act on the current channel
// (ssi_state.ssi_channel); the line settings of an enabled channel are
// fixed until it is disabled. The second SPI interface (spi2) does not exist
// on this board: its calls keep the do-nothing defaults.
//
// Parameters: value: u16 data at 0, u8 bit count at 2, u16 result at 3.
// str: string at 0, u8 (unused) at 4, result string at 5.
#include <algorithm>

#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_ssi.h"

namespace {

constexpr uint8_t LAST_LINE = IO_NUM_LINES - 1;

uint8_t current() { return ssi_state.ssi_channel; }
bool enabled() { return ssi_state.ssi_enabled[current()] != 0; }

// A line setting: ignored while the channel is enabled.
void set_line_setting(uint8_t* settings, uint8_t max) {
  if (!enabled()) p2_set_param8(&settings[current()], max);
}

// The first `bits` bits received (most significant first), right-aligned:
// 8 or fewer come from the first byte, up to 16 from both.
uint16_t received_value(const uint8_t rx[2], uint8_t bits) {
  if (bits <= 8) return static_cast<uint16_t>(rx[0] >> (8 - bits));
  const uint16_t word = static_cast<uint16_t>(rx[0] << 8 | rx[1]);
  return bits >= 16 ? word : static_cast<uint16_t>(word >> (16 - bits));
}

}  // namespace

void p2_sc_ssi_value() {
  if (!enabled()) {
    os_api_user_buffer_set_u16(3, 0);
    return;
  }
  const uint16_t data = os_api_user_buffer_get_u16(0);
  const uint8_t bits = os_api_user_buffer_get_u8(2);
  uint8_t tx[2] = {static_cast<uint8_t>(data >> 8), static_cast<uint8_t>(data)};
  uint8_t rx[2] = {};
  os_api_ssi_data(tx, rx, bits <= 8 ? 1 : 2);
  os_api_user_buffer_set_u16(3, received_value(rx, bits));
}

void p2_sc_ssi_str() {
  // S is read before R is emptied: the two may be the same variable.
  uint8_t tx[256] = {};
  const uint8_t len = os_api_user_buffer_get_string(0, tx);
  const uint8_t capacity = os_api_user_buffer_get_string_max_length(5);
  os_api_user_buffer_set_string(5, nullptr, 0);
  if (!enabled()) return;
  uint8_t rx[256] = {};
  os_api_ssi_data(tx, rx, len);
  os_api_user_buffer_set_string(5, rx, std::min(len, capacity));
}

void p2_sc_ssi_channel_g() { p2_get_param8(ssi_state.ssi_channel); }
void p2_sc_ssi_channel_s() { p2_set_param8(&ssi_state.ssi_channel, SSI_CHANNELS - 1); }
void p2_sc_ssi_mode_g() { p2_get_param8(ssi_state.ssi_mode[current()]); }
void p2_sc_ssi_mode_s() { set_line_setting(ssi_state.ssi_mode, 3); }
void p2_sc_ssi_zmode_g() { p2_get_param8(ssi_state.ssi_zmode[current()]); }
void p2_sc_ssi_zmode_s() { set_line_setting(ssi_state.ssi_zmode, 1); }
void p2_sc_ssi_baudrate_g() { p2_get_param8(ssi_state.ssi_baudrate[current()]); }
void p2_sc_ssi_baudrate_s() { set_line_setting(ssi_state.ssi_baudrate, 255); }
void p2_sc_ssi_clkmap_g() { p2_get_param8(ssi_state.ssi_clkmap[current()]); }
void p2_sc_ssi_clkmap_s() { set_line_setting(ssi_state.ssi_clkmap, LAST_LINE); }
void p2_sc_ssi_domap_g() { p2_get_param8(ssi_state.ssi_domap[current()]); }
void p2_sc_ssi_domap_s() { set_line_setting(ssi_state.ssi_domap, LAST_LINE); }
void p2_sc_ssi_dimap_g() { p2_get_param8(ssi_state.ssi_dimap[current()]); }
void p2_sc_ssi_dimap_s() { set_line_setting(ssi_state.ssi_dimap, LAST_LINE); }
void p2_sc_ssi_direction_g() { p2_get_param8(ssi_state.ssi_direction[current()]); }
void p2_sc_ssi_direction_s() { set_line_setting(ssi_state.ssi_direction, 1); }
void p2_sc_ssi_enabled_g() { p2_get_param8(ssi_state.ssi_enabled[current()]); }

// Writing enabled, whatever the value, closes the channel's devices.
void p2_sc_ssi_enabled_s() {
  p2_set_param8(&ssi_state.ssi_enabled[current()], 1);
  os_api_ssi_close(current());
}
