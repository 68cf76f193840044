// The virtual board's I2C and SPI buses and the devices on them.
#include "src/virtual_board_ssi.h"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "src/ini_parser.h"
#include "src/log.h"

namespace zelk::board {
namespace {

// Description sections and add_i2c_bus refuse this number, so it never appears in the model's own
// bus map and is special-cased where adapters are named or listed.
constexpr unsigned EEPROM_BUS_NUMBER = 4;  // the EEPROM's adapter, modelled by the board itself
constexpr const char* I2C_SYSFS = "/sys/class/i2c-dev/";
constexpr const char* SPI_SYSFS = "/sys/devices/platform/spi-";
constexpr const char* SPI_SYSFS_TAIL = "/spi_master";
constexpr uint32_t SPI_BUFSIZ = 4096;  // spidev's default bufsiz

// A device of 256 one-byte registers, all zero when created. Refusing transfers with nack leaves
// the registers as they are.
struct I2cDevice {
  uint8_t regs[256] = {};
  // Where the next plain read or write continues. SMBus operations carry their own register number
  // and leave this alone.
  uint8_t pointer = 0;
  bool nack = false;
};

// The log grows with each successful transfer and goes away when the bus is replaced or the model
// reset.
struct I2cBus {
  std::string socket, name;
  std::map<uint8_t, I2cDevice> devices;
  std::vector<I2cTransfer> log;
  SsiBusView view;
};

struct SpiBus {
  std::string socket;
  // Bytes for the coming transfers to receive, used up from the front across transfers. When the
  // queue is empty, a transfer receives what it sends.
  std::deque<uint8_t> responses;
  // How many of the next valid transfers fail with EIO.
  unsigned fail_next = 0;
  std::vector<SpiTransfer> log;
  SsiBusView view;
};

enum class Kind { i2c, spi, text };

// Holds the bus number instead of a pointer, so each call looks the bus up again and no handle can
// dangle when a bus is replaced or removed.
struct Handle {
  Kind kind = Kind::text;
  unsigned bus = 0;
  int address = -1;  // i2c: chosen by I2C_SLAVE
  std::string text;  // a sysfs file
  size_t read_at = 0;
};

// The mutex covers all the fields. Helpers that take a Model, a bus or a bus map run with it held,
// except view_of, which locks it itself.
struct Model {
  std::mutex mutex;
  std::map<unsigned, I2cBus> i2c;
  std::map<unsigned, SpiBus> spi;
  std::map<int, Handle> handles;
  int next_handle = 1;
};

Model& model() {
  static Model m;
  return m;
}

int fail(int error) {
  errno = error;
  return -1;
}

// The number that ends `path` after `prefix`, or false.
bool bus_number(const std::string& path, const std::string& prefix, const std::string& suffix, unsigned* bus) {
  // The length test demands at least one character between prefix and suffix: "/dev/spidev3.0"
  // with the suffix ".0" leaves "3", while "/dev/spidev.0" is refused.
  if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
    return false;
  }
  const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Six digits at most keep the number within unsigned and std::stoul from throwing.
  if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *bus = static_cast<unsigned>(std::stoul(digits));
  return true;
}

// Stops at one character, so "/" stays "/".
std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// A sysfs attribute of an I2C adapter: its text, or false.
bool i2c_attribute(Model& m, const std::string& path, std::string* text) {
  for (const char* file : {"/name", "/device/of_node/kzp-sock"}) {
    unsigned bus;
    if (!bus_number(path, std::string(I2C_SYSFS) + "i2c-", file, &bus)) continue;
    const auto it = m.i2c.find(bus);
    const bool naming = std::strcmp(file, "/name") == 0;
    // The EEPROM adapter has no entry in m.i2c, so its name is answered here. Its socket attribute
    // falls through to the check below and does not exist.
    if (bus == EEPROM_BUS_NUMBER && naming) {
      *text = "eeprom adapter\n";
      return true;
    }
    // A bus without a socket has no socket attribute, which open() reports as ENOENT, but its name
    // is readable even when empty.
    if (it == m.i2c.end() || (!naming && it->second.socket.empty())) return false;
    *text = (naming ? it->second.name : it->second.socket) + "\n";
    return true;
  }
  return false;
}

// --- I2C transfers

I2cDevice* answering(I2cBus& bus, int address) {
  // An address of -1, before I2C_SLAVE, turns into 255 in the lookup, so the sign is tested as
  // well. Callers turn the null result into ENXIO.
  const auto it = bus.devices.find(static_cast<uint8_t>(address));
  if (address < 0 || it == bus.devices.end() || it->second.nack) return nullptr;
  return &it->second;
}

// The register number wraps at 256: four bytes from 0xFE touch 0xFE, 0xFF, 0x00 and 0x01. With
// read set, bytes go from the registers to the buffer, otherwise the other way.
void move_bytes(I2cDevice& d, uint8_t first, uint8_t* bytes, size_t n, bool read) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t& reg = d.regs[static_cast<uint8_t>(first + i)];
    read ? bytes[i] = reg : reg = bytes[i];
  }
}

// Runs one SMBus operation on the address chosen for the handle. Byte and block sizes only set the
// buffer and length for the common move at the end; words need a byte order and finish in their
// own case.
int smbus(I2cBus& bus, const Handle& h, i2c_smbus_ioctl_data* op) {
  I2cDevice* d = answering(bus, h.address);
  if (d == nullptr) return fail(ENXIO);
  const bool read = op->read_write == I2C_SMBUS_READ;
  uint8_t* bytes = nullptr;
  size_t n = 0;
  switch (op->size) {
    case I2C_SMBUS_BYTE_DATA:
      bytes = &op->data->byte;
      n = 1;
      break;
    case I2C_SMBUS_WORD_DATA: {
      // The low byte goes to the lower register: writing 0x1234 at register 0x10 stores 0x34 there
      // and 0x12 in 0x11. On a read the two bytes are overwritten by move_bytes and joined again.
      uint8_t word[2] = {static_cast<uint8_t>(op->data->word), static_cast<uint8_t>(op->data->word >> 8)};
      move_bytes(*d, op->command, word, 2, read);
      if (read) op->data->word = static_cast<uint16_t>(word[0] | word[1] << 8);
      bus.log.push_back({static_cast<uint8_t>(h.address), read, op->size, op->command, {word[0], word[1]}});
      return 0;
    }
    case I2C_SMBUS_BLOCK_DATA:
    case I2C_SMBUS_I2C_BLOCK_DATA:
      // block[0] is the byte count and the data follow it. For an SMBus block read the device side
      // supplies the count, here the maximum of 32; for an I2C block read it comes from the
      // caller.
      if (read && op->size == I2C_SMBUS_BLOCK_DATA) op->data->block[0] = I2C_SMBUS_BLOCK_MAX;
      n = op->data->block[0];
      // Checked before any byte moves, because the block has room for only 32 data bytes.
      if (n == 0 || n > I2C_SMBUS_BLOCK_MAX) return fail(EINVAL);
      bytes = op->data->block + 1;
      break;
    default:
      return fail(EOPNOTSUPP);
  }
  // Moving before logging puts the bytes actually read into the log.
  move_bytes(*d, op->command, bytes, n, read);
  bus.log.push_back({static_cast<uint8_t>(h.address), read, op->size, op->command, {bytes, bytes + n}});
  return 0;
}

int i2c_ioctl(I2cBus& bus, Handle& h, unsigned long request, void* arg) {
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
      // The argument is the address itself, not a pointer to it. Whether a device answers there
      // only shows at the first transfer.
      const auto address = reinterpret_cast<uintptr_t>(arg);
      if (address > 0x7F) return fail(EINVAL);
      h.address = static_cast<int>(address);
      return 0;
    }
    case I2C_FUNCS:
      *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA |
                                          I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;
      return 0;
    case I2C_SMBUS:
      return smbus(bus, h, static_cast<i2c_smbus_ioctl_data*>(arg));
    default:
      return fail(ENOTTY);
  }
}

// The first byte of a write sets the register pointer and the rest are stored from there. Writing
// 10 AA BB (hex) fills registers 0x10 and 0x11 and leaves the pointer at 0x12, where a following
// read starts. A write of one byte only moves the pointer, as done before a read.
ssize_t i2c_plain(I2cBus& bus, const Handle& h, uint8_t* buf, size_t n, bool read) {
  I2cDevice* d = answering(bus, h.address);
  if (d == nullptr) return fail(ENXIO);
  if (n == 0) return 0;
  const size_t at = read ? 0 : 1;
  if (!read) d->pointer = buf[0];
  move_bytes(*d, d->pointer, buf + at, n - at, read);
  d->pointer = static_cast<uint8_t>(d->pointer + (n - at));
  // The log keeps the whole buffer, including the register byte of a write, with size and command
  // recorded as 0.
  bus.log.push_back({static_cast<uint8_t>(h.address), read, 0, 0, {buf, buf + n}});
  return static_cast<ssize_t>(n);
}

// --- SPI transfers

int spi_transfer(SpiBus& bus, const spi_ioc_transfer& t) {
  // The order matters: a malformed transfer does not use up a planned failure, and a planned
  // failure neither consumes responses nor enters the log.
  if (t.len > SPI_BUFSIZ) return fail(EMSGSIZE);
  if (t.tx_nbits > 1 || t.rx_nbits > 1 || (t.bits_per_word != 0 && t.bits_per_word != 8)) return fail(EINVAL);
  if (bus.fail_next > 0) {
    --bus.fail_next;
    return fail(EIO);
  }
  // tx starts as zeros, so a transfer without a send buffer sends and logs zeros.
  SpiTransfer rec{std::vector<uint8_t>(t.len), t.tx_buf != 0, t.rx_buf != 0, t.speed_hz, t.delay_usecs,
                  t.bits_per_word, t.cs_change, t.tx_nbits, t.rx_nbits};
  if (t.tx_buf != 0) std::memcpy(rec.tx.data(), reinterpret_cast<const void*>(t.tx_buf), t.len);
  auto* rx = reinterpret_cast<uint8_t*>(t.rx_buf);
  for (uint32_t i = 0; i < t.len; ++i) {
    // Queued responses take precedence over the echo. With 05 queued, sending 9F 00 receives 05
    // 00. Responses are used up even when the caller gives no receive buffer, since the bus clocks
    // those bytes anyway.
    uint8_t in = rec.tx[i];
    if (!bus.responses.empty()) {
      in = bus.responses.front();
      bus.responses.pop_front();
    }
    if (rx != nullptr) rx[i] = in;
  }
  bus.log.push_back(std::move(rec));
  return static_cast<int>(t.len);
}

int spi_ioctl(SpiBus& bus, unsigned long request, void* arg) {
  if (_IOC_TYPE(request) != SPI_IOC_MAGIC) return fail(ENOTTY);
  // A message request is number 0 and carries the byte size of its transfer array, so it is
  // recognised by its parts instead of by one constant, and the size gives the count.
  if (_IOC_NR(request) == 0 && _IOC_DIR(request) == _IOC_WRITE) {
    const size_t count = _IOC_SIZE(request) / sizeof(spi_ioc_transfer);
    if (count == 0 || _IOC_SIZE(request) % sizeof(spi_ioc_transfer) != 0) return fail(EINVAL);
    const auto* transfers = static_cast<const spi_ioc_transfer*>(arg);
    int total = 0;
    for (size_t i = 0; i < count; ++i) {
      const int r = spi_transfer(bus, transfers[i]);
      // Stops at the first failure and returns no partial total, but the transfers before it stay
      // in the log and their responses are used up.
      if (r < 0) return r;
      total += r;
    }
    return total;
  }
  // Reports mode 0 and most significant bit first. Requests that set these values end in ENOTTY.
  if (request == SPI_IOC_RD_MODE || request == SPI_IOC_RD_LSB_FIRST) {
    *static_cast<uint8_t*>(arg) = 0;
    return 0;
  }
  return fail(ENOTTY);
}

// The pointer is good only while the caller holds the mutex.
template <typename Bus>
Bus* find(std::map<unsigned, Bus>& buses, unsigned bus) {
  const auto it = buses.find(bus);
  return it == buses.end() ? nullptr : &it->second;
}

// Takes the mutex itself, so it must not be called with the mutex held. exists is set only on the
// returned copy, and a missing bus gives a default view.
template <typename Bus>
SsiBusView view_of(std::map<unsigned, Bus>& buses, unsigned bus) {
  std::lock_guard<std::mutex> lock(model().mutex);
  Bus* b = find(buses, bus);
  if (b == nullptr) return {};
  SsiBusView v = b->view;
  v.exists = true;
  return v;
}

// A decimal or 0x-prefixed hexadecimal number up to max.
bool parse_value(const std::string& text, unsigned long max, unsigned long* v) {
  if (text.empty() || text.size() > 10) return false;
  // A bare "0x" is too short to count as hexadecimal and then fails as decimal because of the x.
  // The base is explicit, so "010" is ten, not octal.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos) {
    return false;
  }
  *v = std::stoul(digits, nullptr, hex ? 16 : 10);
  return *v <= max;
}

// On failure bytes may already hold the values before the bad word, so callers drop it.
bool parse_values(const std::vector<std::string>& words, size_t from, std::vector<uint8_t>* bytes) {
  for (size_t i = from; i < words.size(); ++i) {
    unsigned long v;
    if (!parse_value(words[i], 255, &v)) return false;
    bytes->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

std::string hex_bytes(const uint8_t* bytes, size_t n) {
  std::string out;
  // Room for a space, two digits and the terminator.
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i == 0 ? "%02x" : " %02x", bytes[i]);
    out += b;
  }
  return out;
}

// The items of an [i2c-N] section onto its bus.
bool describe_i2c(Model& m, unsigned bus, const std::vector<IniItem>& items) {
  if (bus == EEPROM_BUS_NUMBER) return false;
  // Built apart and moved into the model only at the end, so an invalid section leaves no
  // half-made bus.
  I2cBus b;
  b.name = "virtual i2c adapter";
  for (const IniItem& item : items) {
    if (item.key == "socket") {
      b.socket = item.value;
    } else if (item.key == "name") {
      b.name = item.value;
    } else if (item.key == "devices") {
      size_t at = 0;
      // For "0x20,0x21" the items start at 0 and 5, and the loop ends with at = 10, past the
      // length of 9. Because at may equal the length, an empty list or a trailing comma yields an
      // empty item, which fails the section.
      while (at <= item.value.size()) {
        const size_t comma = std::min(item.value.find(',', at), item.value.size());
        unsigned long address;
        if (!parse_value(item.value.substr(at, comma - at), 0x7F, &address)) return false;
        // Indexing the map creates the device; a repeated address finds the same one.
        b.devices[static_cast<uint8_t>(address)];
        at = comma + 1;
      }
    } else {
      return false;
    }
  }
  // Replaces a bus of the same number completely, with its devices, log and counters.
  m.i2c[bus] = std::move(b);
  return true;
}

bool describe_spi(Model& m, unsigned bus, const std::vector<IniItem>& items) {
  if (items.size() != 1 || items[0].key != "socket") return false;
  m.spi[bus].socket = items[0].value;
  return true;
}

std::string i2c_control(Model& m, const std::vector<std::string>& w) {
  const char* usage = "error: usage: i2c BUS ADDR get REG [COUNT] | set REG BYTE... | nack | ack";
  unsigned long bus, address, reg, count = 1;
  if (w.size() < 4 || !parse_value(w[1], 999999, &bus) || !parse_value(w[2], 0x7F, &address)) return usage;
  I2cBus* b = find(m.i2c, static_cast<unsigned>(bus));
  if (b == nullptr || b->devices.count(static_cast<uint8_t>(address)) == 0) {
    return "error: no device " + w[2] + " on bus " + w[1];
  }
  // Control commands reach the registers directly: they work while the device refuses transfers,
  // leave its pointer alone and add nothing to the log.
  I2cDevice& d = b->devices[static_cast<uint8_t>(address)];
  if ((w[3] == "nack" || w[3] == "ack") && w.size() == 4) {
    d.nack = w[3] == "nack";
    return "ok";
  }
  if (w.size() < 5 || !parse_value(w[4], 255, &reg)) return usage;
  // A bad count makes this condition false, and the check for "set" below then returns the usage
  // text. The limit of 256 matches the buffer.
  if (w[3] == "get" && w.size() <= 6 && (w.size() == 5 || parse_value(w[5], 256, &count))) {
    uint8_t bytes[256];
    move_bytes(d, static_cast<uint8_t>(reg), bytes, count, true);
    return "ok " + hex_bytes(bytes, count);
  }
  std::vector<uint8_t> bytes;
  if (w[3] != "set" || w.size() < 6 || !parse_values(w, 5, &bytes)) return usage;
  move_bytes(d, static_cast<uint8_t>(reg), bytes.data(), bytes.size(), false);
  return "ok";
}

std::string spi_control(Model& m, const std::vector<std::string>& w) {
  unsigned long bus;
  std::vector<uint8_t> bytes;
  if (w.size() < 2 || !parse_value(w[1], 999999, &bus) || !parse_values(w, 2, &bytes)) {
    return "error: usage: spi BUS [BYTE...]";
  }
  SpiBus* b = find(m.spi, static_cast<unsigned>(bus));
  if (b == nullptr) return "error: no SPI bus " + w[1];
  // Given bytes replace the waiting responses instead of joining them; without bytes the command
  // only reports.
  if (w.size() > 2) b->responses.assign(bytes.begin(), bytes.end());
  std::string reply = "ok transfers=" + std::to_string(b->log.size());
  if (!b->log.empty()) reply += " last=" + hex_bytes(b->log.back().tx.data(), b->log.back().tx.size());
  return reply;
}

}  // namespace

bool add_i2c_bus(unsigned bus, const std::string& socket, const std::string& name) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  if (bus == EEPROM_BUS_NUMBER) return false;
  // For an existing bus only the socket and name change; its devices, log and counters stay.
  I2cBus& b = m.i2c[bus];
  b.socket = socket;
  b.name = name;
  return true;
}

bool add_i2c_device(unsigned bus, uint8_t address) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  I2cBus* b = find(m.i2c, bus);
  if (b == nullptr || address > 0x7F) return false;
  // Creates a zeroed device, or leaves an existing one with its registers.
  b->devices[address];
  return true;
}

bool set_i2c_nack(unsigned bus, uint8_t address, bool nack) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  I2cBus* b = find(m.i2c, bus);
  if (b == nullptr || b->devices.count(address) == 0) return false;
  b->devices[address].nack = nack;
  return true;
}

bool set_i2c_registers(unsigned bus, uint8_t address, uint8_t first, const std::vector<uint8_t>& bytes) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  I2cBus* b = find(m.i2c, bus);
  if (b == nullptr || b->devices.count(address) == 0) return false;
  // move_bytes serves both directions and so needs a writable buffer, though a write does not
  // change it.
  std::vector<uint8_t> copy = bytes;
  move_bytes(b->devices[address], first, copy.data(), copy.size(), false);
  return true;
}

std::vector<uint8_t> i2c_registers(unsigned bus, uint8_t address) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  I2cBus* b = find(m.i2c, bus);
  if (b == nullptr || b->devices.count(address) == 0) return {};
  const I2cDevice& d = b->devices[address];
  return {d.regs, d.regs + sizeof d.regs};
}

// Returns a copy, so the caller can go through it while other threads keep using the bus. An
// unknown bus looks the same as one without transfers.
std::vector<I2cTransfer> i2c_transfers(unsigned bus) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  I2cBus* b = find(m.i2c, bus);
  return b == nullptr ? std::vector<I2cTransfer>{} : b->log;
}

SsiBusView i2c_bus(unsigned bus) { return view_of(model().i2c, bus); }

bool add_spi_bus(const std::string& socket, unsigned bus) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  // Creates the bus or renames the socket of an existing one, which keeps its log and queued
  // responses.
  m.spi[bus].socket = socket;
  return true;
}

bool spi_respond(unsigned bus, const std::vector<uint8_t>& bytes) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  SpiBus* b = find(m.spi, bus);
  if (b == nullptr) return false;
  // Replaces what was still queued; an empty list brings the echo back.
  b->responses.assign(bytes.begin(), bytes.end());
  return true;
}

bool spi_fail_next(unsigned bus, unsigned count) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  SpiBus* b = find(m.spi, bus);
  if (b == nullptr) return false;
  // Sets the count instead of adding to it, so 0 cancels pending failures.
  b->fail_next = count;
  return true;
}

std::vector<SpiTransfer> spi_transfers(unsigned bus) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  SpiBus* b = find(m.spi, bus);
  return b == nullptr ? std::vector<SpiTransfer>{} : b->log;
}

SsiBusView spi_bus(unsigned bus) { return view_of(model().spi, bus); }

namespace ssi_model {

// next_handle runs on, so a handle from before the reset fails with EBADF instead of reaching
// something opened later.
void reset() {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  m.i2c.clear();
  m.spi.clear();
  m.handles.clear();
}

// Adds to the model without clearing it, so a fresh start needs reset() first. A missing file adds
// nothing, and sections with other names are passed over because the same description also holds
// chips and the panel.
void describe(const char* path) {
  if (::access(path, F_OK) != 0) return;
  IniFile* file = ini_open_file(path);
  if (file == nullptr) return;
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  for (const IniSection& section : file->sections) {
    unsigned bus;
    bool ok = true;
    if (bus_number(section.name, "i2c-", "", &bus)) {
      ok = describe_i2c(m, bus, section.items);
    } else if (bus_number(section.name, "spidev", "", &bus)) {
      ok = describe_spi(m, bus, section.items);
    }
    // One bad section is logged and skipped, and the others still take effect.
    if (!ok) ZLOG_ERR("[board] invalid section [%s] in '%s'; left out", section.name.c_str(), path);
  }
  ini_close_file(file);
}

// words must not be empty, and a first word other than "i2c" is handled as SPI. The lock is held
// for the whole command, so its reply matches one state of the bus.
std::string control(const std::vector<std::string>& words) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  return words[0] == "i2c" ? i2c_control(m, words) : spi_control(m, words);
}

// Decides by prefix alone, so a path can belong here without existing; open() then answers ENOENT.
bool owns(const std::string& path) {
  return path.starts_with("/dev/i2c-") || path.starts_with("/dev/spidev") || path.starts_with(I2C_SYSFS) ||
         path.starts_with(SPI_SYSFS) || without_trailing_slash(path) == without_trailing_slash(I2C_SYSFS);
}

int open(const std::string& path) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  Handle h;
  unsigned bus;
  if (bus_number(path, "/dev/i2c-", "", &bus)) {
    I2cBus* b = find(m.i2c, bus);
    if (b == nullptr) return fail(ENOENT);
    h.kind = Kind::i2c;
    h.bus = bus;
    // opens counts all opens of the bus, while open_now is lowered again by close().
    ++b->view.opens;
    ++b->view.open_now;
  } else if (bus_number(path, "/dev/spidev", ".0", &bus)) {
    // Only names ending in ".0" get here, so a controller has a single device node.
    SpiBus* b = find(m.spi, bus);
    if (b == nullptr) return fail(ENOENT);
    h.kind = Kind::spi;
    h.bus = bus;
    ++b->view.opens;
    ++b->view.open_now;
  } else if (!i2c_attribute(m, path, &h.text)) {
    return fail(ENOENT);
  }
  const int handle = m.next_handle++;
  m.handles[handle] = h;
  return handle;
}

void close(int handle) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto it = m.handles.find(handle);
  // An unknown or already closed handle is ignored, so a second close cannot lower open_now twice.
  if (it == m.handles.end()) return;
  SsiBusView* view = nullptr;
  if (it->second.kind == Kind::i2c) {
    if (I2cBus* b = find(m.i2c, it->second.bus)) view = &b->view;
  } else if (it->second.kind == Kind::spi) {
    if (SpiBus* b = find(m.spi, it->second.bus)) view = &b->view;
  }
  if (view != nullptr) --view->open_now;
  m.handles.erase(it);
}

// Sysfs files take no requests and answer ENOTTY. The lock stays held through the transfer, so a
// message of several SPI transfers is not mixed with those of another thread.
int ioctl(int handle, unsigned long request, void* arg) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto it = m.handles.find(handle);
  if (it == m.handles.end()) return fail(EBADF);
  Handle& h = it->second;
  if (h.kind == Kind::i2c) {
    I2cBus* b = find(m.i2c, h.bus);
    return b == nullptr ? fail(ENODEV) : i2c_ioctl(*b, h, request, arg);
  }
  if (h.kind == Kind::spi) {
    SpiBus* b = find(m.spi, h.bus);
    return b == nullptr ? fail(ENODEV) : spi_ioctl(*b, request, arg);
  }
  return fail(ENOTTY);
}

ssize_t read(int handle, void* buf, size_t n) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto it = m.handles.find(handle);
  if (it == m.handles.end()) return fail(EBADF);
  Handle& h = it->second;
  if (h.kind == Kind::text) {
    // Continues where the last read stopped and returns 0 at the end of the text, so "abc" read
    // two bytes at a time gives 2, 1 and 0.
    const size_t count = std::min(n, h.text.size() - h.read_at);
    std::memcpy(buf, h.text.data() + h.read_at, count);
    h.read_at += count;
    return static_cast<ssize_t>(count);
  }
  if (h.kind == Kind::i2c) {
    I2cBus* b = find(m.i2c, h.bus);
    return b == nullptr ? fail(ENODEV) : i2c_plain(*b, h, static_cast<uint8_t*>(buf), n, true);
  }
  return fail(EINVAL);  // spidev's half-duplex reads are not used
}

ssize_t write(int handle, const void* buf, size_t n) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const auto it = m.handles.find(handle);
  if (it == m.handles.end()) return fail(EBADF);
  Handle& h = it->second;
  if (h.kind != Kind::i2c) return fail(EINVAL);
  I2cBus* b = find(m.i2c, h.bus);
  // i2c_plain works on a writable buffer in both directions, so the caller's const bytes are
  // copied first.
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
  return b == nullptr ? fail(ENODEV) : i2c_plain(*b, h, copy.data(), n, false);
}

// False means the directory is not one of the model's and leaves names and result alone. True
// means it was handled, with the outcome in *result and, on failure, in errno.
bool list_dir(const std::string& path, std::vector<std::string>* names, int* result) {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  const std::string dir = without_trailing_slash(path);
  if (dir == without_trailing_slash(I2C_SYSFS)) {
    // Added by hand because the EEPROM adapter is not in m.i2c.
    names->push_back("i2c-" + std::to_string(EEPROM_BUS_NUMBER));
    for (const auto& [bus, b] : m.i2c) names->push_back("i2c-" + std::to_string(bus));
    *result = 0;
    return true;
  }
  if (!dir.starts_with(SPI_SYSFS) || !dir.ends_with(SPI_SYSFS_TAIL)) return false;
  const size_t head = std::strlen(SPI_SYSFS);
  // The socket name is what stands between the two fixed parts:
  // "/sys/devices/platform/spi-A/spi_master" gives "A".
  const std::string socket = dir.substr(head, dir.size() - head - std::strlen(SPI_SYSFS_TAIL));
  *result = fail(ENOENT);
  // The result starts as ENOENT and turns to 0 with the first controller on that socket; several
  // may share one.
  for (const auto& [bus, b] : m.spi) {
    if (b.socket != socket) continue;
    names->push_back("spi" + std::to_string(bus));
    *result = 0;
  }
  return true;
}

// Lists the nodes of the model's own buses. The EEPROM adapter is not among them, since it has no
// entry in m.i2c.
std::vector<std::string> dev_names() {
  Model& m = model();
  std::lock_guard<std::mutex> lock(m.mutex);
  std::vector<std::string> names;
  for (const auto& [bus, b] : m.i2c) names.push_back("i2c-" + std::to_string(bus));
  for (const auto& [bus, b] : m.spi) names.push_back("spidev" + std::to_string(bus) + ".0");
  return names;
}

}  // namespace ssi_model
}  // namespace zelk::board
