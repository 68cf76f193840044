// The ssi object: four synchronous serial channels. A channel names the I/O
// lines of its clock, data-in and data-out signals; the lines only identify
// a socket of the carrier board, whose I2C or SPI bus the kernel serves
// (src/ssi.h). Data-in = data-out is an I2C channel, three lines an SPI
// channel. On I2C the byte stream a device-side application would clock out
// (address-and-direction byte, register byte, data) drives a small state
// machine per channel that turns it into SMBus transfers.
#pragma once

#include <cstdint>

inline constexpr uint8_t SSI_CHANNELS = 4;
inline constexpr uint8_t SSI_NO_LINE = 60;
inline constexpr uint32_t SSI_CLOCK_STEP_HZ = 1960;  // SPI speed = step x baudrate

// The application's settings (VM-start defaults in ssi_proc2_defaults).
struct SsiState {
  uint8_t ssi_channel = 0;  // the channel every property and transfer addresses
  uint8_t ssi_mode[SSI_CHANNELS] = {};      // 0-3, the SPI transfer's flag word
  uint8_t ssi_zmode[SSI_CHANNELS] = {};     // 0-1, kept only
  uint8_t ssi_baudrate[SSI_CHANNELS] = {1, 1, 1, 1};
  uint8_t ssi_clkmap[SSI_CHANNELS] = {SSI_NO_LINE, SSI_NO_LINE, SSI_NO_LINE, SSI_NO_LINE};
  uint8_t ssi_dimap[SSI_CHANNELS] = {SSI_NO_LINE, SSI_NO_LINE, SSI_NO_LINE, SSI_NO_LINE};
  uint8_t ssi_domap[SSI_CHANNELS] = {SSI_NO_LINE, SSI_NO_LINE, SSI_NO_LINE, SSI_NO_LINE};
  uint8_t ssi_enabled[SSI_CHANNELS] = {};
  uint8_t ssi_direction[SSI_CHANNELS] = {};  // 1: multi-byte transfers in reverse byte order
};
extern SsiState ssi_state;

// Where a channel's I2C byte stream stands.
struct I2cStream {
  int32_t address = -1;  // 7-bit slave address, -1 until an address byte came
  int8_t rw = -1;        // 0 write, 1 read
  int16_t reg = -1;      // register 0-255, -1 until a register byte came
  uint8_t reads = 0;     // reads done on the channel since process start (wraps)
};

// The channels' devices, kept for the life of the process.
struct SsiDevices {
  int i2c_fd[SSI_CHANNELS] = {-1, -1, -1, -1};
  int spi_fd[SSI_CHANNELS] = {-1, -1, -1, -1};
  int spi_busn[SSI_CHANNELS] = {};  // the bus the open SPI descriptor belongs to
  I2cStream i2c_buf[SSI_CHANNELS];
};
extern SsiDevices ssi_devices;

// One exchange of len bytes on the current channel. tx may be reversed in
// place (direction 1); rx receives up to len bytes and is left as it is
// when the exchange cannot happen.
void os_api_ssi_data(uint8_t* tx, uint8_t* rx, uint32_t len);
// Closes the channel's descriptors; its I2C stream state stays.
void os_api_ssi_close(uint8_t channel);
