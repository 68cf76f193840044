// The Wiegand driver: the card readers of serial ports 0-3, offered by the
// reader's kernel driver as sysfs attributes of the platform devices
// "kdr-s01", "kdr-s05", "kdr-s09" and "kdr-s13":
//   /sys/devices/platform/<node>/mode   write "1" Wiegand, "0" Clock/Data
//   /sys/devices/platform/<node>/data   read: one record, from its start
// A record is 66 bytes: the bit count (16 bits, host order), then up to 512
// bits packed most significant bit first. The files are reached through
// the device layer (src/device.h), so the virtual board can stand in.
#pragma once

#include <cstdint>

inline constexpr uint8_t WIEGAND_PORTS = 4;
inline constexpr uint32_t WIEGAND_RECORD_SIZE = 66;
inline constexpr uint32_t WIEGAND_DATA_BYTES = 64;

// The attribute path of a port's reader ("data" or "mode"); false for a
// port without a reader.
bool zelk_api_wiegand_path(uint8_t port, const char* attribute, char* path, unsigned size);

int zelk_api_wiegand_open(uint8_t port, bool clock_data);  // 1 or 0
// Reads one record: its bit count (0 on error or without a card), with up to
// min(len, 64) data bytes copied to buf when buf is not null.
uint32_t zelk_api_wiegand_read(uint8_t port, uint8_t* buf, uint32_t len);
void zelk_api_wiegand_clear_input_buffer(uint8_t port);  // drops the pending record
void zelk_api_wiegand_close(uint8_t port);
