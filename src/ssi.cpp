// The ssi object's host side: the buses of the board's sockets and their I2C and SPI transfers.
#include "src/ssi.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spi.h>
#include <linux/spi/spidev.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/device.h"
#include "src/log.h"

namespace {

// Marks an absent signal. bus_of_lines refuses a request that contains it before searching the
// table, so the row without SPI cannot match by its placeholders.
constexpr uint8_t NO_LINE = 60;
constexpr const char* I2C_DEV_DIR = "/sys/class/i2c-dev/";
constexpr uint32_t SMBUS_MAX = I2C_SMBUS_BLOCK_MAX;  // 32
constexpr uint16_t SPI_DELAY_US = 2;

// The carrier board's sockets and the lines of their I2C and SPI signals.
struct Socket {
  uint8_t number;
  uint8_t i2c_clk, i2c_data;
  uint8_t spi_clk, spi_di, spi_do;  // NO_LINE: the socket has no SPI
};

// Where a socket has SPI, its clock is the same line as the I2C data: socket 1 uses 9 and 8 for
// I2C, and 8, 0 and 16 for SPI. The numbers are odd, which leaves number + 1 free for the
// neighbour's label.
constexpr Socket SOCKETS[] = {
    {1, 9, 8, 8, 0, 16},     {3, 32, 33, 33, 4, 20},  {5, 11, 10, 10, 1, 17},  {7, 34, 35, 35, 5, 21},
    {9, 13, 12, 12, 2, 18},  {11, 36, 37, 37, 6, 22}, {13, 15, 14, 14, 3, 19}, {15, 38, 39, 39, 7, 23},
    {17, 24, 25, 25, 26, 27}, {19, 28, 29, 29, 30, 31}, {21, 40, 41, 41, 42, 43}, {23, 54, 55, 55, 56, 57},
    {25, 44, 58, NO_LINE, NO_LINE, NO_LINE},
};

std::string socket_name(int number) {
  char name[8];
  std::snprintf(name, sizeof name, "s%02d", number);
  return name;
}

// The text of a small sysfs file (at most 254 bytes), one trailing line
// feed dropped; false when it cannot be opened.
bool read_attribute(const std::string& path, std::string* text) {
  const int fd = zelk_api_dev_open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[255] = {};
  // One byte of the zeroed buffer is held back, so strlen finds an end even when the read fills
  // the rest.
  const ssize_t n = zelk_api_dev_read(fd, buf, sizeof buf - 1);
  zelk_api_dev_close(fd);
  text->assign(buf, n > 0 ? std::strlen(buf) : 0);  // a device-tree string ends at its zero
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return true;
}

// The decimal number that follows `skip` characters of an entry name, -1
// when there is none.
int number_after(const std::string& name, size_t skip) {
  // The digit test comes before atoi, which would turn a name without a number into 0, a valid bus
  // number.
  if (name.size() <= skip || name[skip] < '0' || name[skip] > '9') return -1;
  return std::atoi(name.c_str() + skip);
}

// The I2C adapter labelled with the socket's name: its device-tree node's
// "kzp-sock" property, or else (longer than 4 characters) its name.
int i2c_bus_of(const std::string& socket) {
  std::vector<std::string> entries;
  if (zelk_api_dev_list_dir(I2C_DEV_DIR, &entries) != 0) return -1;
  for (const std::string& entry : entries) {
    const std::string dir = std::string(I2C_DEV_DIR) + entry;
    std::string label;
    // The second read runs only if the property cannot be opened, and it overwrites label. The
    // length test applies to the adapter name alone; a label from the property is compared
    // whatever its length.
    if (!read_attribute(dir + "/device/of_node/kzp-sock", &label) &&
        !(read_attribute(dir + "/name", &label) && label.size() > 4)) {
      continue;
    }
    if (strcasecmp(label.c_str(), socket.c_str()) != 0) continue;
    const int bus = number_after(entry, 4);  // "i2c-N"
    if (bus >= 0) return bus;
  }
  return -1;
}

// Looks in the platform device named after the socket, "spi-s01" for socket 1, and takes the
// number of the first entry that starts with "spi": "spi2" gives 2. A missing directory means the
// socket has no usable bus and gives -1.
int spi_bus_of(const std::string& socket) {
  std::vector<std::string> entries;
  if (zelk_api_dev_list_dir(("/sys/devices/platform/spi-" + socket + "/spi_master/").c_str(), &entries) != 0) {
    return -1;
  }
  for (const std::string& entry : entries) {
    if (entry.starts_with("spi")) return number_after(entry, 3);
  }
  return -1;
}

// One SMBus transfer of `count` bytes with register `reg` (read: 1).
int rw_i2c(int fd, uint8_t reg, uint8_t read, uint32_t count, uint8_t* bytes) {
  if (fd < 0) return 0;
  // The SMBus block holds at most 32 data bytes. The clamp keeps both memcpy calls below inside
  // it.
  count = std::min(count, SMBUS_MAX);
  ZLOG_ERR("%s(fd:%d,reg:x%X,rw:%s,len:%d)", __func__, fd, reg, read ? "R" : "W", static_cast<int>(count));
  i2c_smbus_data data{};
  i2c_smbus_ioctl_data op{};
  op.read_write = read ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
  op.command = reg;
  op.data = &data;
  if (count == 1) {
    op.size = I2C_SMBUS_BYTE_DATA;
    data.byte = bytes[0];
  } else if (count == 2) {
    op.size = I2C_SMBUS_WORD_DATA;
    // The first byte is the low half: 0x34, 0x12 becomes 0x1234, and the read path below splits
    // the word in the same order.
    data.word = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  } else {
    op.size = I2C_SMBUS_BLOCK_DATA;
    // Element 0 of the block carries the length, so the data starts at element 1. A count of 0
    // also takes this branch.
    data.block[0] = static_cast<uint8_t>(count);
    std::memcpy(data.block + 1, bytes, count);
  }
  if (zelk_api_dev_ioctl(fd, I2C_SMBUS, &op) < 0) {
    // errno is saved first because the logging call may change it before the return.
    const int error = errno;
    ZLOG_ERR("%s(fd:%d,reg:x%X) err: %m", __func__, fd, reg);
    return -error;
  }
  if (!read) return static_cast<int>(count);
  if (count == 1) {
    bytes[0] = data.byte;
  } else if (count == 2) {
    bytes[0] = static_cast<uint8_t>(data.word);
    bytes[1] = static_cast<uint8_t>(data.word >> 8);
  } else {
    // The device tells how many bytes it sent; the rest stays as it was.
    std::memcpy(bytes, data.block + 1, std::min<uint32_t>(count, data.block[0]));
  }
  // For a read this is the clamped request, even when a block reply was shorter; the caller cannot
  // learn the received length from it.
  return static_cast<int>(count);
}

}  // namespace

namespace {

int bus_of_lines(uint8_t clk, uint8_t di, uint8_t dout) {
  if (clk == NO_LINE || di == NO_LINE || dout == NO_LINE) return -1;
  // Equal data lines select I2C: (9, 8, 8) matches socket 1 and searches for "s01", then "s02".
  // Different ones select SPI: (8, 0, 16) matches the same socket through its SPI columns.
  const bool i2c = di == dout;
  for (const Socket& s : SOCKETS) {
    if (i2c && s.i2c_clk == clk && s.i2c_data == di) {
      // A bus may carry the label of the socket's neighbour.
      const int bus = i2c_bus_of(socket_name(s.number));
      return bus >= 0 ? bus : i2c_bus_of(socket_name(s.number + 1));
    }
    if (!i2c && s.spi_clk == clk && s.spi_di == di && s.spi_do == dout) return spi_bus_of(socket_name(s.number));
  }
  return -1;
}

}  // namespace

int zelk_api_ssi_find_bus(uint8_t clk, uint8_t di, uint8_t dout) {
  const int bus = bus_of_lines(clk, di, dout);
  ZLOG_DEBUG("%s(%d,%d,%d) %d", __func__, clk, di, dout, bus);
  return bus;
}

int zelk_api_ssi_open_i2c_dev(int bus, int address) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/i2c-%d", bus);
  const int fd = zelk_api_dev_open(path, O_RDWR);
  if (fd < 0) {
    ZLOG_ERR("[ssi] I2C#%d device not found", bus);
    return -1;
  }
  // The slave address is stored with the descriptor, which is why the transfer calls take a
  // register but no address. One descriptor therefore serves one device until the address is set
  // again.
  if (zelk_api_dev_ioctl(fd, I2C_SLAVE, reinterpret_cast<void*>(static_cast<uintptr_t>(address))) < 0) {
    ZLOG_ERR("[ssi] I2C#%d (%s) addr x%X set error: %m", bus, path, address);
    zelk_api_dev_close(fd);
    return -1;
  }
  return fd;
}

int zelk_api_ssi_open_spi_dev(int bus, int device) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/spidev%d.%d", bus, device);
  return zelk_api_dev_open(path, O_RDWR);
}

void zelk_api_ssi_close_dev(int fd) {
  ZLOG_DEBUG("%s(fd:%d)", __func__, fd);
  zelk_api_dev_close(fd);
}

int zelk_api_ssi_i2c_w(int fd, uint8_t reg, const uint8_t* data, uint32_t len) {
  // rw_i2c takes a writable buffer because it serves reads too, so the caller's const data is
  // copied, at most 32 bytes of it.
  uint8_t bytes[SMBUS_MAX];
  const uint32_t n = std::min(len, SMBUS_MAX);
  std::memcpy(bytes, data, n);
  const int r = rw_i2c(fd, reg, 0, n, bytes);
  return r < 0 ? r : static_cast<int>(len);
}

int zelk_api_ssi_i2c_r(int fd, uint8_t reg, uint8_t* out, uint32_t len) { return rw_i2c(fd, reg, 1, len, out); }

int zelk_api_ssi_spi_wr(int fd, const uint8_t* tx, uint8_t* rx, uint32_t len, uint32_t flags, uint32_t speed) {
  if (fd < 0 || (tx == nullptr && rx == nullptr)) return 0;
  spi_ioc_transfer t{};
  t.tx_buf = reinterpret_cast<uintptr_t>(tx);
  t.rx_buf = reinterpret_cast<uintptr_t>(rx);
  t.len = len;
  t.speed_hz = speed;
  t.delay_usecs = SPI_DELAY_US;
  t.bits_per_word = 8;
  // Quad wins when both width bits are set. 0 leaves the kernel's default of a single wire.
  t.tx_nbits = (flags & SPI_TX_QUAD) ? 4 : (flags & SPI_TX_DUAL) ? 2 : 0;
  t.rx_nbits = (flags & SPI_RX_QUAD) ? 4 : (flags & SPI_RX_DUAL) ? 2 : 0;
  // Several wires in one direction leave the other direction idle.
  if (!(flags & SPI_LOOP)) {
    if (flags & (SPI_TX_DUAL | SPI_TX_QUAD)) {
      t.rx_buf = 0;
    } else if (flags & (SPI_RX_DUAL | SPI_RX_QUAD)) {
      t.tx_buf = 0;
    }
  }
  int r = zelk_api_dev_ioctl(fd, SPI_IOC_MESSAGE(1), &t);
  if (r < 0) r = -errno;
  ZLOG_DEBUG("%s(%d):%d", __func__, fd, r);
  return r;
}

void zelk_api_ssi_log_at(const char* file, int line, const char* func, int priority, const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // The text is already formatted, and cut at 511 characters if longer. Passing it through "%s"
  // keeps a percent sign in it from being read as a conversion.
  zelk::log_at(file, line, func, priority, "%s", text);
}
