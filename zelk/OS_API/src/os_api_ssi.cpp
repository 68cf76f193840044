// The ssi object's channels over the board's I2C and SPI buses.
#include "zelk/OS_API/src/os_api_ssi.h"

#include <syslog.h>

#include <algorithm>
#include <cstring>

#include "src/ssi.h"
#include "vm/object_defaults.h"

SsiState ssi_state;
SsiDevices ssi_devices;

namespace {

constexpr uint32_t BUF_MAX = 256;  // an exchange carries at most a string's 255 bytes

// Received bytes come back reversed for the word sizes 2, 4 and 8 and for
// anything longer; 3, 5, 6 and 7 bytes keep their order.
void receive_order(uint8_t ch, uint8_t* rx, uint32_t n) {
  if (ssi_state.ssi_direction[ch] == 1 && (n == 2 || n == 4 || n >= 8)) std::reverse(rx, rx + n);
}

bool open_spi(uint8_t ch, int bus) {
  const int fd = zelk_api_ssi_open_spi_dev(bus, 0);
  if (fd < 0) {
    zelk_api_ssi_log(LOG_ERR, "SPI device not found: bus - %d, device - %d", bus, 0);
    return false;
  }
  ssi_devices.spi_fd[ch] = fd;
  ssi_devices.spi_busn[ch] = bus;
  return true;
}

// The bytes before the first 0xFF are the command, whose answer is dropped;
// from the first 0xFF on zeros go out and the answer is kept.
void spi_exchange(uint8_t ch, int bus, const uint8_t* tx, uint8_t* rx, uint32_t len) {
  if (ssi_devices.spi_busn[ch] != bus) os_api_ssi_close(ch);
  if (ssi_devices.spi_fd[ch] == -1 && !open_spi(ch, bus)) return;
  uint8_t out[BUF_MAX] = {};
  uint8_t in[BUF_MAX] = {};
  uint32_t k = 0;
  while (k < len && tx[k] != 0xFF) {
    out[k] = tx[k];
    ++k;
  }
  const uint32_t flags = ssi_state.ssi_mode[ch];
  const uint32_t speed = SSI_CLOCK_STEP_HZ * ssi_state.ssi_baudrate[ch];
  if (zelk_api_ssi_spi_wr(ssi_devices.spi_fd[ch], out, in, len, flags, speed) < 0) {
    os_api_ssi_close(ch);
    if (!open_spi(ch, bus)) return;
    zelk_api_ssi_spi_wr(ssi_devices.spi_fd[ch], out, in, len, flags, speed);
  }
  std::memset(in, 0, k);
  std::memcpy(rx, in, len);
  receive_order(ch, rx, len);
}

// Takes the address byte and the register byte the stream still lacks.
void i2c_take_header(uint8_t ch, I2cStream& s, const uint8_t*& p, uint32_t& n) {
  if (s.address < 0 && n > 0) {
    s.address = *p >> 1;
    s.rw = static_cast<int8_t>(*p & 1);
    ++p;
    --n;
    zelk_api_ssi_log(LOG_DEBUG, "set a and op (%s)", s.rw == 1 ? "R" : "W");
    os_api_ssi_close(ch);  // the device is opened again for the new address
  }
  if (s.reg < 0 && n > 0) {
    s.reg = *p;
    ++p;
    --n;
    zelk_api_ssi_log(LOG_DEBUG, "set reg:x%X", s.reg);
  }
}

void i2c_exchange(uint8_t ch, int bus, const uint8_t* tx, uint8_t* rx, uint32_t len) {
  zelk_api_ssi_log(LOG_DEBUG, "in[0]:x%X ot[0]:x%X len:%d", len > 0 ? tx[0] : 0, len > 0 ? rx[0] : 0,
                   static_cast<int>(len));
  I2cStream& s = ssi_devices.i2c_buf[ch];
  const uint8_t* p = tx;
  uint32_t n = len;
  i2c_take_header(ch, s, p, n);
  if (s.address < 0 || s.reg < 0) return;
  if (n == 0) {
    if (s.rw == 0) s.address = -1;  // a bare register byte: the next exchange reads
    return;
  }
  if (ssi_devices.i2c_fd[ch] == -1) {
    const int fd = zelk_api_ssi_open_i2c_dev(bus, s.address);
    if (fd < 0) return;
    ssi_devices.i2c_fd[ch] = fd;
  }
  const uint8_t reg = static_cast<uint8_t>(s.reg);
  if (s.rw == 0) {
    zelk_api_ssi_i2c_w(ssi_devices.i2c_fd[ch], reg, p, n);
    s.reg = -1;
    receive_order(ch, rx, n);
    return;
  }
  zelk_api_ssi_i2c_r(ssi_devices.i2c_fd[ch], reg, rx, n);
  // The device repeats the first byte in the second place on every read
  // after the channel's first (docs/ssi.md); a one-byte read has no second.
  if (s.reads != 0 && n >= 2) rx[1] = rx[0];
  ++s.reads;
  zelk_api_ssi_log(LOG_DEBUG, "direction:%d", ssi_state.ssi_direction[ch]);
  receive_order(ch, rx, n);
}

}  // namespace

void os_api_ssi_data(uint8_t* tx, uint8_t* rx, uint32_t len) {
  const uint8_t ch = ssi_state.ssi_channel;
  const uint8_t clk = ssi_state.ssi_clkmap[ch];
  const uint8_t di = ssi_state.ssi_dimap[ch];
  const uint8_t dout = ssi_state.ssi_domap[ch];
  if (clk == SSI_NO_LINE || di == SSI_NO_LINE || dout == SSI_NO_LINE) {
    zelk_api_ssi_log(LOG_ERR, "[ssi] IO lines not configured\n");
    return;
  }
  len = std::min(len, BUF_MAX - 1);
  if (ssi_state.ssi_direction[ch] == 1 && len != 1) std::reverse(tx, tx + len);
  const int bus = zelk_api_ssi_find_bus(clk, di, dout);
  if (bus < 0) {
    zelk_api_ssi_log(LOG_ERR, "[ssi] Bus not found, channel - %d, clkmap - %d, dimap - %d, domap - %d\n", ch, clk, di,
                     dout);
    return;
  }
  if (di == dout) {
    i2c_exchange(ch, bus, tx, rx, len);
  } else {
    spi_exchange(ch, bus, tx, rx, len);
  }
}

void os_api_ssi_close(uint8_t channel) {
  if (channel >= SSI_CHANNELS) return;
  for (int* fd : {&ssi_devices.i2c_fd[channel], &ssi_devices.spi_fd[channel]}) {
    if (*fd != -1) zelk_api_ssi_close_dev(*fd);
    *fd = -1;
  }
  ssi_devices.spi_busn[channel] = 0;
}

// The devices and the I2C streams outlive the VM start.
void ssi_proc2_defaults() { ssi_state = SsiState{}; }
