// The host side of the ssi object: which bus serves a socket of the carrier
// board, and transfers on the kernel's I2C ("/dev/i2c-N", SMBus register
// transfers) and SPI ("/dev/spidevN.0", one full-duplex transfer) character
// devices, all through the device layer (src/device.h).
#pragma once

#include <cstdint>

// The kernel bus that serves the socket the lines name, or -1. Data-in =
// data-out names an I2C socket (clock, data), else an SPI socket.
int zelk_api_ssi_find_bus(uint8_t clk, uint8_t di, uint8_t dout);

// Descriptors, -1 on failure (logged by the I2C call).
int zelk_api_ssi_open_i2c_dev(int bus, int address);
int zelk_api_ssi_open_spi_dev(int bus, int device);
void zelk_api_ssi_close_dev(int fd);

// SMBus transfers of up to 32 bytes with register `reg`: byte data for 1
// byte, word data for 2 (first byte low), block data otherwise. The write
// returns len, the read a non-negative value; both -errno on failure.
int zelk_api_ssi_i2c_w(int fd, uint8_t reg, const uint8_t* data, uint32_t len);
int zelk_api_ssi_i2c_r(int fd, uint8_t reg, uint8_t* out, uint32_t len);

// One full-duplex transfer (flags: the SPI_TX_DUAL... bits of the mode
// word, speed in Hz); the kernel's result or -errno, 0 at once for a
// negative descriptor or without buffers.
int zelk_api_ssi_spi_wr(int fd, const uint8_t* tx, uint8_t* rx, uint32_t len, uint32_t flags, uint32_t speed);

// A journal line of this module, for the portable side.
void zelk_api_ssi_log_at(const char* file, int line, const char* func, int priority, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define zelk_api_ssi_log(priority, ...) zelk_api_ssi_log_at(__FILE__, __LINE__, __func__, (priority), __VA_ARGS__)
