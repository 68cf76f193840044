// The virtual board's I2C and SPI buses for the ssi object (src/ssi.h):
//
// - I2C adapters "/dev/i2c-N" (N other than the EEPROM's bus 4), listed
//   with the EEPROM's in "/sys/class/i2c-dev/" with a "name" file and, when
//   the adapter is wired to a socket of the carrier board, the device-tree
//   property "device/of_node/kzp-sock" holding the socket name ("s01").
//   Register devices sit at 7-bit addresses: 256 byte registers, served by
//   SMBus byte, word, block and I2C-block transfers (a block read answers
//   32 bytes) and by plain reads and writes (first written byte: the
//   register pointer). A transfer to an address without a device, or to a
//   device told to NACK, fails with ENXIO, as the kernel's does.
// - SPI controllers "/dev/spidevN.0" of a socket, listed as "spiN" in
//   "/sys/devices/platform/spi-<socket>/spi_master/". A transfer shifts out
//   the queued response bytes, then echoes what it receives (a loopback
//   wire); dual and quad transfers and word sizes other than 8 bits are
//   EINVAL, more than 4096 bytes EMSGSIZE.
//
// Every transfer is recorded for the tests. configure() (virtual_board.h)
// removes every bus; the board description adds them, one section each:
//   [i2c-1]
//   socket=s01          the socket the adapter serves (none: unlabelled)
//   name=...            the adapter's name
//   devices=0x48,0x50   register devices at these addresses
//   [spidev2]
//   socket=s01
// `zelkctl board` reaches them (control()):
//   i2c BUS ADDR get REG [COUNT]   registers as hexadecimal bytes
//   i2c BUS ADDR set REG BYTE...   writes registers
//   i2c BUS ADDR nack|ack          the device stops or starts answering
//   spi BUS [BYTE...]              queues the bytes the controller answers
//                                  with; the count of transfers and the
//                                  last one's bytes sent
// Numbers are decimal or 0x-prefixed hexadecimal.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::board {

struct I2cTransfer {
  uint8_t address = 0;
  bool read = false;
  uint32_t size = 0;     // I2C_SMBUS_BYTE_DATA ...; 0 for a plain read or write
  uint8_t command = 0;   // the register of an SMBus transfer
  std::vector<uint8_t> bytes;  // the data moved
};

struct SpiTransfer {
  std::vector<uint8_t> tx;  // what went out (zeros without a transmit buffer)
  bool has_tx = false, has_rx = false;
  uint32_t speed_hz = 0;
  uint16_t delay_usecs = 0;
  uint8_t bits_per_word = 0, cs_change = 0, tx_nbits = 0, rx_nbits = 0;
};

struct SsiBusView {
  bool exists = false;
  unsigned opens = 0;     // opens of the device since the bus was added
  unsigned open_now = 0;  // descriptors open on it now
};

// An I2C adapter; `socket` empty: not wired to a socket (no kzp-sock).
bool add_i2c_bus(unsigned bus, const std::string& socket, const std::string& name = "virtual i2c adapter");
bool add_i2c_device(unsigned bus, uint8_t address);
bool set_i2c_nack(unsigned bus, uint8_t address, bool nack);
bool set_i2c_registers(unsigned bus, uint8_t address, uint8_t first, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> i2c_registers(unsigned bus, uint8_t address);  // empty without the device
std::vector<I2cTransfer> i2c_transfers(unsigned bus);
SsiBusView i2c_bus(unsigned bus);

bool add_spi_bus(const std::string& socket, unsigned bus);
// The bytes the device shifts out next (replacing any still queued).
bool spi_respond(unsigned bus, const std::vector<uint8_t>& bytes);
bool spi_fail_next(unsigned bus, unsigned count);  // the next transfers fail with EIO
std::vector<SpiTransfer> spi_transfers(unsigned bus);
SsiBusView spi_bus(unsigned bus);

// The board backend's side (src/virtual_board.cpp): descriptors of the
// buses' devices and sysfs files are handles of this model.
namespace ssi_model {
void reset();
// Adds the buses of the board description at `path` (a host path);
// malformed sections are logged and left out.
void describe(const char* path);
// A control request (its words) to its reply line.
std::string control(const std::vector<std::string>& words);
bool owns(const std::string& path);
int open(const std::string& path);  // a handle, or -1 with errno
void close(int handle);
int ioctl(int handle, unsigned long request, void* arg);
ssize_t read(int handle, void* buf, size_t n);
ssize_t write(int handle, const void* buf, size_t n);
// True when the directory is the model's; *result as list_dir's.
bool list_dir(const std::string& path, std::vector<std::string>* names, int* result);
std::vector<std::string> dev_names();  // the entries the buses add to "/dev"
}  // namespace ssi_model

}  // namespace zelk::board
