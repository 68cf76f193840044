// The I2C EEPROM driver: reads and page writes over the SMBus requests of "/dev/i2c-4".
#include "src/eeprom.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <algorithm>
#include <cstring>

#include "src/device.h"
#include "src/log.h"
#include "src/zelk_api.h"

namespace {

constexpr const char* kBus = "/dev/i2c-4";
constexpr uint32_t kPage = 16;
constexpr uint32_t kBlock = 256;
constexpr unsigned kFirstAddress = 0x50;
constexpr unsigned kWriteCycleMs = 10;

// One piece inside a 16-byte page: open, select the block's chip address,
// one I2C-block transfer with the offset as command byte, close.
bool transfer_piece(uint32_t address, uint32_t len, uint8_t* data, bool write) {
  // Address 506 gives chip 0x50 + 1 = 0x51 and offset 250.
  const unsigned chip = kFirstAddress + address / kBlock;
  const uint8_t offset = static_cast<uint8_t>(address % kBlock);
  ZLOG_DEBUG("[eeprom] %s %lu'B:%03lu (blk 0x%X [off=%d,+%d])", write ? "W" : "R", static_cast<unsigned long>(len),
             static_cast<unsigned long>(address), chip, offset, static_cast<int>(kPage - address % kPage));
  const int fd = zelk_api_dev_open(kBus, O_RDWR);
  if (fd < 0) {
    ZLOG_ERR("[eeprom] Open '%s': %m", kBus);
    return false;
  }
  bool ok = zelk_api_dev_ioctl(fd, I2C_SLAVE, reinterpret_cast<void*>(static_cast<uintptr_t>(chip))) >= 0;
  if (!ok) ZLOG_ERR("[eeprom] set blk addr 0x%X: %m", chip);
  if (ok) {
    i2c_smbus_data block{};
    // The first byte of the block carries the length, for reads as well; the data starts at index
    // 1. A piece has at most 16 bytes, which fits the 32-byte SMBus block.
    block.block[0] = static_cast<uint8_t>(len);
    if (write) std::memcpy(block.block + 1, data, len);
    i2c_smbus_ioctl_data op{};
    op.read_write = write ? I2C_SMBUS_WRITE : I2C_SMBUS_READ;
    op.command = offset;
    op.size = I2C_SMBUS_I2C_BLOCK_DATA;
    op.data = &block;
    ok = zelk_api_dev_ioctl(fd, I2C_SMBUS, &op) >= 0;
    if (!ok)
      ZLOG_ERR("[eeprom] bus op %d: %m", op.read_write);
    else if (!write)
      std::memcpy(data, block.block + 1, len);
  }
  zelk_api_dev_close(fd);
  // Gives the chip time to store the page before the next piece addresses it. Reads need no pause.
  if (ok && write) zelk_api_sleep(kWriteCycleMs);
  return ok;
}

// Cuts the transfer at every 16-byte page boundary.
int do_eeprom_op(uint32_t address, uint32_t length, uint8_t* buffer, bool write) {
  if (length == 0) return 1;
  while (length != 0) {
    // Checked per piece, not up front: 16 bytes at 2040 transfer 8, then fail at 2048.
    if (address >= EE_SIZE) {
      ZLOG_ERR("[eeprom] Offset %lu is out of range", static_cast<unsigned long>(address));
      return 0;
    }
    // For address 506 and length 20, the page has 16 - 10 = 6 bytes left, so the pieces are 6
    // bytes at 506 and 14 at 512.
    const uint32_t piece = std::min(length, kPage - address % kPage);
    if (!transfer_piece(address, piece, buffer, write)) return 0;
    address += piece;
    buffer += piece;
    length -= piece;
  }
  return 1;
}

}  // namespace

int zelk_api_eeprom_read(uint32_t address, uint32_t length, uint8_t* buffer) {
  return do_eeprom_op(address, length, buffer, false);
}

int zelk_api_eeprom_write(uint32_t address, uint32_t length, const uint8_t* buffer) {
  // The transfer copies each piece out before sending it; the data is not changed.
  return do_eeprom_op(address, length, const_cast<uint8_t*>(buffer), true);
}
