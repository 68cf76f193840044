// The virtual board's models of the GPIO chips, LEDs, buzzer, button and EEPROM.
#include "src/virtual_board.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/input.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "src/host_path.h"
#include "src/ini_parser.h"
#include "src/log.h"
#include "src/uart.h"
#include "src/virtual_board_ssi.h"
#include "src/wiegand.h"

namespace zelk::board {
namespace {

// find_line rejects negative indexes, so the ground node never resolves to a Line; drives has to
// test for it first.
constexpr int GROUND = -1;  // the chip index of the ground node
// A register offset on the bus is one byte, so it reaches 256 bytes; each further block answers at
// the next bus address.
constexpr unsigned EEPROM_BLOCK = 256;
constexpr unsigned EEPROM_PAGE = 16;
constexpr uint8_t EEPROM_FIRST_ADDRESS = 0x50;
constexpr const char* EEPROM_BUS = "/dev/i2c-4";
// The chip ignores the bus while it completes a page write.
constexpr auto EEPROM_WRITE_CYCLE = std::chrono::milliseconds(5);
// The position here is also the index into Board::leds. That array and the loops in board_device
// and led_brightness use the count 2, so a new LED means changing them all together.
constexpr const char* LED_NAMES[] = {"SG", "SR"};
constexpr const char* LED_TRIGGERS[] = {"none", "default-on", "timer", "heartbeat"};

// kernel_used and pull describe the board and survive the release of a line; the other fields
// belong to the request holding it. VirtualBackend::close resets a line by listing the values in
// this field order, so keep the two in step.
struct Line {
  bool kernel_used = false;
  uint8_t pull = 1;
  int holder = -1;  // descriptor of the request holding the line
  bool output = false;
  uint8_t value = 0;
  std::string consumer;
};

// lines gets its size from spec.lines in configure_locked, and offsets are checked against
// lines.size() from then on.
struct Chip {
  ChipSpec spec;
  std::vector<Line> lines;
};

// Comparison covers both fields, so the ground node must have one fixed offset; change_switch uses
// 0.
struct LineId {
  int chip;
  unsigned offset;
  bool operator==(const LineId&) const = default;
};

// The two ends are interchangeable: level_of and change_switch look at a pair in both orders.
struct Switch {
  LineId a, b;  // b.chip is GROUND for a key to ground
};

// stale is both the default of a new Descriptor, meaning that no device was found, and the mark on
// descriptors left over from an earlier configuration.
enum class Kind {
  stale,
  chip,
  line_handle,
  led_trigger,
  led_brightness,
  input_event,
  i2c,
  wiegand_data,
  wiegand_mode,
  ssi,
  framebuffer
};

using WiegandRecord = std::array<uint8_t, WIEGAND_RECORD_SIZE>;

// One record serves every kind of file; the fields a kind does not use keep their defaults.
struct Descriptor {
  Kind kind = Kind::stale;
  int chip = -1;                  // chip, line handle
  std::vector<unsigned> offsets;  // line handle
  bool output = false;            // line handle
  int led = -1;                   // LED files
  int address = -1;               // i2c: the selected device, -1 before I2C_SLAVE
  int reader = -1;                // Wiegand attribute files
  int ssi = -1;                   // the SSI buses' handle (src/virtual_board_ssi.h)
  // A Wiegand "data" file shows one record, taken from the reader by the
  // first read; later reads go on from read_at, as in a sysfs attribute.
  bool record_taken = false;
  // Zero-filled, so a read with no card waiting shows a record of zero bytes.
  WiegandRecord record{};
  size_t read_at = 0;
};

struct WiegandReader {
  std::deque<WiegandRecord> cards;  // records not yet shown
  int mode = -1;                    // last written: 1 Wiegand, 0 Clock/Data
};

struct Led {
  int brightness = -1;  // -1 before the first write
  unsigned changes = 0;  // writes that changed the brightness
};

// configure_locked leaves this alone: contents, address counter and busy time carry over to a new
// configuration, as with a chip that keeps its data.
struct Eeprom {
  bool loaded = false;
  int fd = -1;
  uint8_t mem[EEPROM_SIZE];
  unsigned pointer = 0;  // the chip's address counter
  std::chrono::steady_clock::time_point busy_until{};
};

struct Board {
  std::mutex mutex;
  bool configured = false;
  std::vector<Chip> chips;
  std::vector<Switch> switches;
  std::map<int, Descriptor> descriptors;
  Led leds[2];
  BuzzerView buzzer;
  Eeprom eeprom;
  WiegandReader readers[WIEGAND_PORTS];
  std::map<int, unsigned> serial_ports;  // the kernel's TTY descriptors: their port
};

Board& the_board() {
  static Board board;
  return board;
}

void configure_locked(Board& b, const std::vector<ChipSpec>& specs) {
  b.chips.clear();
  for (const ChipSpec& spec : specs) {
    Chip chip{spec, std::vector<Line>(spec.lines)};
    for (unsigned off : spec.kernel_used) {
      if (off < spec.lines) chip.lines[off].kernel_used = true;
    }
    for (unsigned off : spec.pulldown) {
      if (off < spec.lines) chip.lines[off].pull = 0;
    }
    b.chips.push_back(std::move(chip));
  }
  b.switches.clear();
  for (auto& [fd, d] : b.descriptors) d.kind = Kind::stale;
  for (Led& led : b.leds) led = Led{};
  b.buzzer = BuzzerView{};
  for (WiegandReader& r : b.readers) r = WiegandReader{};
  // A new board's EEPROM is read from the working directory at its first use.
  if (b.eeprom.fd >= 0) ::close(b.eeprom.fd);
  b.eeprom = Eeprom{};
  ssi_model::reset();
  b.configured = true;
}

// The board, configured from its description on first use.
Board& board_locked(std::unique_lock<std::mutex>* lock) {
  // The lock is handed out through the pointer, so the board stays locked until the caller's
  // unique_lock goes out of scope, not just until this function returns.
  Board& b = the_board();
  *lock = std::unique_lock<std::mutex>(b.mutex);
  if (!b.configured) {
    std::vector<ChipSpec> chips;
    // The result can be ignored, since parse_description fills in the default chips whenever it
    // fails.
    parse_description(host_path(BOARD_DESCRIPTION_PATH).c_str(), &chips);
    configure_locked(b, chips);
    // Must follow configure_locked, which resets the SSI model.
    ssi_model::describe(host_path(BOARD_DESCRIPTION_PATH).c_str());
  }
  return b;
}

// Returns the first chip of that name, or -1; chip names are not checked for duplicates.
int find_chip(const Board& b, const std::string& name) {
  for (size_t i = 0; i < b.chips.size(); ++i) {
    if (b.chips[i].spec.name == name) return static_cast<int>(i);
  }
  return -1;
}

// The pointer refers into the chip's vector and is valid until the next configure_locked; null for
// ground and for offsets out of range.
Line* find_line(Board& b, LineId id) {
  if (id.chip < 0 || static_cast<size_t>(id.chip) >= b.chips.size()) return nullptr;
  std::vector<Line>& lines = b.chips[static_cast<size_t>(id.chip)].lines;
  return id.offset < lines.size() ? &lines[id.offset] : nullptr;
}

bool line_id(const Board& b, const std::string& chip, unsigned offset, LineId* id) {
  const int c = find_chip(b, chip);
  if (c < 0 || offset >= b.chips[static_cast<size_t>(c)].lines.size()) return false;
  *id = LineId{c, offset};
  return true;
}

// Tells whether a node puts a level on what it is connected to. Ground drives 0; a line drives its
// value while a request holds it as an output. Inputs and unrequested lines drive nothing, and
// level is then left unset.
bool drives(Board& b, LineId id, uint8_t* level) {
  if (id.chip == GROUND) {
    *level = 0;
    return true;
  }
  const Line* line = find_line(b, id);
  if (line == nullptr || line->holder < 0 || !line->output) return false;
  *level = line->value;
  return true;
}

// An output reads back its value; an input the lowest level driven onto it
// through a closed switch, else its pull level.
uint8_t level_of(Board& b, LineId id) {
  // The id must be valid, as the pointer is not checked; callers get theirs from line_id or from
  // an accepted request.
  const Line& line = *find_line(b, id);
  if (line.holder >= 0 && line.output) return line.value;
  bool driven = false;
  uint8_t level = 1;
  // Just the far end of each switch on this line is looked at, so a level does not travel through
  // a chain of switches. With outputs at 1 and 0 both connected, the first gives 1 and the second
  // min(1, 0) = 0, so low wins as on a shorted line.
  for (const Switch& s : b.switches) {
    const LineId* other = s.a == id ? &s.b : (s.b == id ? &s.a : nullptr);
    uint8_t v;
    if (other != nullptr && drives(b, *other, &v)) {
      level = driven ? std::min(level, v) : v;
      driven = true;
    }
  }
  return driven ? level : line.pull;
}

int fail(int error) {
  errno = error;
  return -1;
}

// Clearing the field first and copying at most GPIO_MAX_NAME_SIZE - 1 bytes leaves a terminating
// zero even when the name is cut.
void copy_name(char* dst, const std::string& src) {
  std::memset(dst, 0, GPIO_MAX_NAME_SIZE);
  std::memcpy(dst, src.data(), std::min<size_t>(src.size(), GPIO_MAX_NAME_SIZE - 1));
}

int reserve_descriptor(Board& b, Descriptor d) {
  // A real descriptor number, so that virtual and host descriptors never
  // collide.
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return -1;
  b.descriptors[fd] = std::move(d);
  return fd;
}

// Checks the whole request before changing any line, so a refused request leaves nothing half
// claimed.
int request_lines(Board& b, int chip_index, gpiohandle_request* req) {
  // With neither direction flag set, dir is 0 and the lines are treated as inputs.
  const uint32_t dir = req->flags & (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT);
  if (req->lines == 0 || req->lines > GPIOHANDLES_MAX || dir == (GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT)) {
    return fail(EINVAL);
  }
  Chip& chip = b.chips[static_cast<size_t>(chip_index)];
  for (uint32_t i = 0; i < req->lines; ++i) {
    if (req->lineoffsets[i] >= chip.lines.size()) return fail(EINVAL);
    const Line& line = chip.lines[req->lineoffsets[i]];
    if (line.kernel_used || line.holder >= 0) return fail(EBUSY);
    // Holders are set only after this loop, so the busy test above cannot notice an offset listed
    // twice. For offsets 3, 5, 3 the third is caught by comparing it with the first.
    for (uint32_t j = 0; j < i; ++j) {
      if (req->lineoffsets[j] == req->lineoffsets[i]) return fail(EBUSY);
    }
  }
  Descriptor d;
  d.kind = Kind::line_handle;
  d.chip = chip_index;
  d.offsets.assign(req->lineoffsets, req->lineoffsets + req->lines);
  d.output = dir == GPIOHANDLE_REQUEST_OUTPUT;
  // The descriptor is needed before the lines are marked, because its number is what they record
  // as their holder.
  const int fd = reserve_descriptor(b, d);
  if (fd < 0) return -1;
  // The caller's label may fill its field without a terminating zero, so it is copied and ended
  // here before being used as a string.
  char label[GPIO_MAX_NAME_SIZE];
  std::memcpy(label, req->consumer_label, sizeof label);
  label[sizeof label - 1] = '\0';
  for (uint32_t i = 0; i < req->lines; ++i) {
    Line& line = chip.lines[req->lineoffsets[i]];
    line.holder = fd;
    line.output = d.output;
    line.consumer = label[0] != '\0' ? label : "?";
    if (d.output) line.value = req->default_values[i] != 0 ? 1 : 0;
  }
  req->fd = fd;
  return 0;
}

// d.chip is a valid index here: open refuses a chip of -1, and a reconfiguration turns older
// descriptors stale before the indexes change.
int chip_ioctl(Board& b, const Descriptor& d, unsigned long request, void* arg) {
  const Chip& chip = b.chips[static_cast<size_t>(d.chip)];
  switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
      auto* info = static_cast<gpiochip_info*>(arg);
      copy_name(info->name, chip.spec.name);
      copy_name(info->label, chip.spec.label);
      info->lines = static_cast<uint32_t>(chip.lines.size());
      return 0;
    }
    case GPIO_GET_LINEINFO_IOCTL: {
      auto* info = static_cast<gpioline_info*>(arg);
      if (info->line_offset >= chip.lines.size()) return fail(EINVAL);
      const Line& line = chip.lines[info->line_offset];
      info->flags = 0;
      // A requested line is reported as in use just like one the kernel owns, so other users can
      // see that it is taken.
      if (line.kernel_used || line.holder >= 0) info->flags |= GPIOLINE_FLAG_KERNEL;
      if (line.holder >= 0 && line.output) info->flags |= GPIOLINE_FLAG_IS_OUT;
      copy_name(info->name, "");
      copy_name(info->consumer, line.kernel_used ? "kernel" : line.consumer);
      return 0;
    }
    case GPIO_GET_LINEHANDLE_IOCTL:
      return request_lines(b, d.chip, static_cast<gpiohandle_request*>(arg));
    default:
      return fail(EINVAL);
  }
}

// data->values runs parallel to the offsets of the request: entry i belongs to the i-th requested
// line, not to line i of the chip.
int handle_ioctl(Board& b, const Descriptor& d, unsigned long request, void* arg) {
  auto* data = static_cast<gpiohandle_data*>(arg);
  switch (request) {
    case GPIOHANDLE_GET_LINE_VALUES_IOCTL:
      for (size_t i = 0; i < d.offsets.size(); ++i) {
        data->values[i] = level_of(b, LineId{d.chip, d.offsets[i]});
      }
      return 0;
    case GPIOHANDLE_SET_LINE_VALUES_IOCTL:
      if (!d.output) return fail(EPERM);
      for (size_t i = 0; i < d.offsets.size(); ++i) {
        // No null check is needed, as request_lines checked the offsets and a stale handle does
        // not get this far.
        find_line(b, LineId{d.chip, d.offsets[i]})->value = data->values[i] != 0 ? 1 : 0;
      }
      return 0;
    default:
      return fail(EINVAL);
  }
}

// --- EEPROM

void eeprom_load(Eeprom& e) {
  if (e.loaded) return;
  // Set before the open, so a failure is logged once and not retried; the EEPROM then works in
  // memory alone, with fd at -1.
  e.loaded = true;
  std::memset(e.mem, 0xFF, sizeof e.mem);
  e.fd = ::open(EEPROM_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (e.fd < 0) {
    ZLOG_ERR("[board] open EEPROM file '%s': %m", EEPROM_FILE);
    return;
  }
  const ssize_t n = ::pread(e.fd, e.mem, sizeof e.mem, 0);
  // A new or short file is filled up to full size with 0xFF, the erased state. With 100 bytes in
  // the file, bytes 0 to 99 are kept and the rest is blank.
  if (n < static_cast<ssize_t>(sizeof e.mem)) {
    const size_t kept = n > 0 ? static_cast<size_t>(n) : 0;
    std::memset(e.mem + kept, 0xFF, sizeof e.mem - kept);
    if (::pwrite(e.fd, e.mem, sizeof e.mem, 0) != static_cast<ssize_t>(sizeof e.mem)) {
      ZLOG_ERR("[board] write EEPROM file '%s': %m", EEPROM_FILE);
    }
  }
}

// Selects the chip block of a bus address; false (ENXIO) when nothing
// answers there.
bool eeprom_select(Eeprom& e, int address, unsigned* block_base) {
  // An address of -1, before any I2C_SLAVE, fails the lower bound. A chip in its write cycle gives
  // the same error as an absent one, so a caller can poll until it answers. Address 0x51, when the
  // size covers it, selects the block at 1 * 256 = 256.
  if (address < EEPROM_FIRST_ADDRESS || address >= EEPROM_FIRST_ADDRESS + static_cast<int>(EEPROM_SIZE / EEPROM_BLOCK) ||
      std::chrono::steady_clock::now() < e.busy_until) {
    errno = ENXIO;
    return false;
  }
  eeprom_load(e);
  *block_base = static_cast<unsigned>(address - EEPROM_FIRST_ADDRESS) * EEPROM_BLOCK;
  return true;
}

// Reading goes on from the address counter, across block borders and from the last byte to byte 0,
// and leaves the counter after the last byte read.
void eeprom_read(Eeprom& e, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    dst[i] = e.mem[e.pointer];
    e.pointer = (e.pointer + 1) % EEPROM_SIZE;
  }
}

// A page write: bytes past the end of the 16-byte page wrap to its start.
void eeprom_write(Eeprom& e, const uint8_t* src, size_t n) {
  // With the counter at 30, page is 16 and in_page is 14: four bytes land at 30, 31, 16 and 17,
  // and the counter ends at 18.
  const unsigned page = e.pointer - e.pointer % EEPROM_PAGE;
  unsigned in_page = e.pointer % EEPROM_PAGE;
  for (size_t i = 0; i < n; ++i) {
    e.mem[page + in_page] = src[i];
    in_page = (in_page + 1) % EEPROM_PAGE;
  }
  e.pointer = page + in_page;
  // The whole page goes to the file however few bytes changed, which also covers a write that
  // wrapped.
  if (e.fd >= 0 && ::pwrite(e.fd, e.mem + page, EEPROM_PAGE, page) != EEPROM_PAGE) {
    ZLOG_ERR("[board] write EEPROM file '%s': %m", EEPROM_FILE);
  }
  // Until this time eeprom_select refuses reads as well as writes. The steady clock keeps the wait
  // unaffected by changes to the system time.
  e.busy_until = std::chrono::steady_clock::now() + EEPROM_WRITE_CYCLE;
}

// The command byte is the offset in the selected block: address 0x51 with command 0x10 gives 256 +
// 16 = 272. The counter is set after the size checks, so a request refused with EINVAL does not
// move it.
int smbus_transfer(Eeprom& e, int address, i2c_smbus_ioctl_data* t) {
  unsigned base;
  if (!eeprom_select(e, address, &base)) return -1;
  const bool reading = t->read_write == I2C_SMBUS_READ;
  size_t len;
  uint8_t* bytes;
  if (t->size == I2C_SMBUS_BYTE_DATA) {
    len = 1;
    bytes = &t->data->byte;
  } else if (t->size == I2C_SMBUS_I2C_BLOCK_DATA) {
    // For this transfer type the caller puts the length in block[0] for reads too; the data starts
    // at block[1].
    len = t->data->block[0];
    if (len == 0 || len > I2C_SMBUS_BLOCK_MAX) return fail(EINVAL);
    bytes = &t->data->block[1];
  } else {
    return fail(EINVAL);
  }
  e.pointer = base + t->command;
  if (reading) {
    eeprom_read(e, bytes, len);
  } else {
    eeprom_write(e, bytes, len);
  }
  return 0;
}

int i2c_ioctl(Board& b, Descriptor& d, unsigned long request, void* arg) {
  switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE: {
      // The address is the argument's value itself, not something it points to. Any 7-bit address
      // is accepted; whether a chip answers there shows at the first transfer.
      const auto address = reinterpret_cast<uintptr_t>(arg);
      if (address > 0x7F) return fail(EINVAL);
      d.address = static_cast<int>(address);
      return 0;
    }
    case I2C_FUNCS:
      *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;
      return 0;
    case I2C_SMBUS:
      return smbus_transfer(b.eeprom, d.address, static_cast<i2c_smbus_ioctl_data*>(arg));
    default:
      return fail(ENOTTY);
  }
}

// --- LED class files and the input event device

bool parse_unsigned(const char* text, size_t n, unsigned long* value) {
  std::string s(text, n);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  // Nine digits at most keep the value at or below 999999999, so stoul cannot overflow or throw.
  // Signs, spaces and an empty text are refused.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoul(s);
  return true;
}

ssize_t led_write(Board& b, const Descriptor& d, const void* buf, size_t n) {
  const char* text = static_cast<const char*>(buf);
  if (d.kind == Kind::led_brightness) {
    unsigned long v;
    if (!parse_unsigned(text, n, &v)) return fail(EINVAL);
    Led& led = b.leds[d.led];
    const int brightness = v > 0 ? 1 : 0;  // max_brightness is 1
    if (brightness != led.brightness) ++led.changes;
    led.brightness = brightness;
    return static_cast<ssize_t>(n);
  }
  std::string trigger(text, n);
  if (!trigger.empty() && trigger.back() == '\n') trigger.pop_back();
  for (const char* known : LED_TRIGGERS) {
    if (trigger == known) return static_cast<ssize_t>(n);
  }
  return fail(EINVAL);
}

ssize_t input_event_write(Board& b, const void* buf, size_t n) {
  if (n < sizeof(input_event)) return fail(EINVAL);
  const auto* bytes = static_cast<const uint8_t*>(buf);
  for (size_t at = 0; at + sizeof(input_event) <= n; at += sizeof(input_event)) {
    input_event ev;
    // Copied out because the caller's buffer need not be aligned for an input_event.
    std::memcpy(&ev, bytes + at, sizeof ev);
    if (ev.type != EV_SND || ev.code != SND_BELL) continue;
    const bool on = ev.value != 0;
    // Only a change from off to on counts as a beep: the values 1, 1, 0, 1 make two.
    if (on && !b.buzzer.on) ++b.buzzer.beeps;
    b.buzzer.on = on;
  }
  // Reports whole events only; a trailing partial event is left out of the count.
  return static_cast<ssize_t>(n - n % sizeof(input_event));
}

// Whether a path belongs to the board's device families, and the
// descriptor it opens (Kind::stale, or a chip of -1, when the board lacks
// that device).
bool board_device(const Board& b, const std::string& path, Descriptor* d) {
  // Returns true even when the board has no such chip, so that open answers ENOENT instead of
  // falling through to a GPIO chip of the host.
  if (path.starts_with("/dev/gpiochip")) {
    d->kind = Kind::chip;
    d->chip = find_chip(b, path.substr(5));
    return true;
  }
  if (path == EEPROM_BUS) {
    d->kind = Kind::i2c;
    return true;
  }
  if (ssi_model::owns(path)) {
    d->kind = Kind::ssi;
    return true;
  }
  if (path == "/dev/input/event0") {
    d->kind = Kind::input_event;
    return true;
  }
  if (path == FRAMEBUFFER_PATH) {
    d->kind = Kind::framebuffer;
    return true;
  }
  for (uint8_t port = 0; port < WIEGAND_PORTS; ++port) {
    char data[64], mode[64];
    zelk_api_wiegand_path(port, "data", data, sizeof data);
    zelk_api_wiegand_path(port, "mode", mode, sizeof mode);
    if (path == data || path == mode) {
      d->kind = path == data ? Kind::wiegand_data : Kind::wiegand_mode;
      d->reader = port;
      return true;
    }
  }
  for (int i = 0; i < 2; ++i) {
    const std::string dir = std::string("/sys/class/leds/") + LED_NAMES[i] + "/";
    if (path == dir + "brightness" || path == dir + "trigger") {
      d->kind = path.ends_with("brightness") ? Kind::led_brightness : Kind::led_trigger;
      d->led = i;
      return true;
    }
  }
  return false;
}

// A plain I2C write: the first byte sets the address counter, the rest is a
// page write.
ssize_t i2c_write(Board& b, const Descriptor& d, const uint8_t* buf, size_t n) {
  unsigned base;
  if (n == 0) return 0;
  if (!eeprom_select(b.eeprom, d.address, &base)) return -1;
  b.eeprom.pointer = base + buf[0];
  // A lone byte just moves the counter and starts no write cycle, so a read from that offset can
  // follow at once.
  if (n > 1) eeprom_write(b.eeprom, buf + 1, n - 1);
  return static_cast<ssize_t>(n);
}

// --- Wiegand readers

// "1" or "0", ended by a zero byte or a line feed (or by nothing).
ssize_t wiegand_mode_write(Board& b, const Descriptor& d, const char* text, size_t n) {
  if (n == 0 || (text[0] != '0' && text[0] != '1')) return fail(EINVAL);
  for (size_t i = 1; i < n; ++i) {
    if (text[i] != '\0' && text[i] != '\n') return fail(EINVAL);
  }
  b.readers[d.reader].mode = text[0] - '0';
  return static_cast<ssize_t>(n);
}

ssize_t wiegand_data_read(Board& b, Descriptor& d, uint8_t* buf, size_t n) {
  if (!d.record_taken) {
    std::deque<WiegandRecord>& cards = b.readers[d.reader].cards;
    // Set even when no card is waiting: the descriptor then keeps its empty record, and a card
    // that comes later is seen through a newly opened one.
    d.record_taken = true;
    if (!cards.empty()) {
      d.record = cards.front();
      cards.pop_front();
    }
  }
  // Once the record has been read through, count is 0, which the reader sees as end of file.
  const size_t count = std::min(n, d.record.size() - d.read_at);
  std::memcpy(buf, d.record.data() + d.read_at, count);
  d.read_at += count;
  return static_cast<ssize_t>(count);
}

ssize_t board_write(Board& b, const Descriptor& d, const void* buf, size_t n) {
  switch (d.kind) {
    case Kind::led_brightness:
    case Kind::led_trigger: return led_write(b, d, buf, n);
    case Kind::input_event: return input_event_write(b, buf, n);
    case Kind::i2c: return i2c_write(b, d, static_cast<const uint8_t*>(buf), n);
    case Kind::wiegand_mode: return wiegand_mode_write(b, d, static_cast<const char*>(buf), n);
    case Kind::ssi: return ssi_model::write(d.ssi, buf, n);
    case Kind::stale: return fail(ENODEV);
    default: return fail(EINVAL);
  }
}

// --- Serial TTYs: the kernel's, with their traffic kept

// "/dev/ttyS1" to "/dev/ttyS5" are serial ports 0 to 4 (src/uart.h).
int open_kernel_device(Board& b, const std::string& path, int flags) {
  const int fd = dev::kernel_backend().open(path.c_str(), flags);
  constexpr std::string_view tty = "/dev/ttyS";
  if (fd >= 0 && path.size() == tty.size() + 1 && path.starts_with(tty) && path.back() >= '1' &&
      path.back() < '1' + UART_PORTS) {
    b.serial_ports[fd] = static_cast<unsigned>(path.back() - '1');
  }
  return fd;
}

void keep_serial_traffic(const Board& b, int fd, TrafficKind kind, const void* data, ssize_t n) {
  const auto it = b.serial_ports.find(fd);
  if (n > 0 && it != b.serial_ports.end()) record_traffic(kind, it->second, data, static_cast<size_t>(n));
}

class VirtualBackend final : public dev::Backend {
 public:
  int open(const char* path, int flags) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    Descriptor d;
    if (!board_device(b, path, &d)) return open_kernel_device(b, path, flags);
    if (d.kind == Kind::stale || (d.kind == Kind::chip && d.chip < 0)) return fail(ENOENT);
    if (d.kind == Kind::ssi && (d.ssi = ssi_model::open(path)) < 0) return -1;
    return reserve_descriptor(b, d);
  }

  int close(int fd) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    const auto it = b.descriptors.find(fd);
    if (it == b.descriptors.end()) {
      b.serial_ports.erase(fd);
      return dev::kernel_backend().close(fd);
    }
    if (it->second.kind == Kind::ssi) ssi_model::close(it->second.ssi);
    if (it->second.kind == Kind::line_handle) {
      for (unsigned off : it->second.offsets) {
        Line& line = *find_line(b, LineId{it->second.chip, off});
        line = Line{line.kernel_used, line.pull, -1, false, 0, {}};
      }
    }
    b.descriptors.erase(it);
    return ::close(fd);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    const auto it = b.descriptors.find(fd);
    if (it == b.descriptors.end()) return dev::kernel_backend().ioctl(fd, request, arg);
    Descriptor& d = it->second;
    switch (d.kind) {
      case Kind::chip: return chip_ioctl(b, d, request, arg);
      case Kind::line_handle: return handle_ioctl(b, d, request, arg);
      case Kind::i2c: return i2c_ioctl(b, d, request, arg);
      case Kind::ssi: return ssi_model::ioctl(d.ssi, request, arg);
      case Kind::framebuffer: return panel_ioctl(request, arg);
      case Kind::stale: return fail(ENODEV);
      default: return fail(ENOTTY);
    }
  }

  ssize_t read(int fd, void* buf, size_t n) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    const auto it = b.descriptors.find(fd);
    if (it == b.descriptors.end()) {
      const ssize_t r = dev::kernel_backend().read(fd, buf, n);
      keep_serial_traffic(b, fd, TrafficKind::received, buf, r);
      return r;
    }
    if (it->second.kind == Kind::wiegand_data) return wiegand_data_read(b, it->second, static_cast<uint8_t*>(buf), n);
    if (it->second.kind == Kind::ssi) return ssi_model::read(it->second.ssi, buf, n);
    if (it->second.kind != Kind::i2c) return fail(EINVAL);
    unsigned base;
    if (!eeprom_select(b.eeprom, it->second.address, &base)) return -1;
    eeprom_read(b.eeprom, static_cast<uint8_t*>(buf), n);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(int fd, const void* buf, size_t n) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    const auto it = b.descriptors.find(fd);
    if (it == b.descriptors.end()) {
      const ssize_t r = dev::kernel_backend().write(fd, buf, n);
      keep_serial_traffic(b, fd, TrafficKind::sent, buf, r);
      return r;
    }
    return board_write(b, it->second, buf, n);
  }

  // The modelled files ignore the offset, as sysfs attributes do.
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    const auto it = b.descriptors.find(fd);
    if (it == b.descriptors.end()) return dev::kernel_backend().pwrite(fd, buf, n, offset);
    return board_write(b, it->second, buf, n);
  }

  void* mmap(int fd, size_t len, int prot, int flags, off_t offset) override {
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    const auto it = b.descriptors.find(fd);
    if (it == b.descriptors.end()) return dev::kernel_backend().mmap(fd, len, prot, flags, offset);
    if (it->second.kind != Kind::framebuffer) {
      errno = ENODEV;
      return MAP_FAILED;
    }
    return panel_mmap(len, prot, flags, offset);
  }

  int munmap(void* addr, size_t len) override {
    // An unmap call carries no descriptor, so the panel is asked first whether the address is its
    // own.
    return panel_munmap(addr) != 0 ? 0 : dev::kernel_backend().munmap(addr, len);
  }

  void debug_print(const void* text, size_t len) override { record_traffic(TrafficKind::print, 0, text, len); }

  int list_dir(const char* path, std::vector<std::string>* names) override {
    if (int listed; ssi_model::list_dir(path, names, &listed)) return listed;
    // For /dev the host's result is dropped: the board's names are added to whatever was listed
    // and the call succeeds. Other directories return the host's result.
    const int r = dev::kernel_backend().list_dir(path, names);
    if (std::strcmp(path, "/dev") != 0) return r;
    std::unique_lock<std::mutex> lock;
    Board& b = board_locked(&lock);
    std::vector<std::string> board_names;
    for (const Chip& chip : b.chips) board_names.push_back(chip.spec.name);
    board_names.emplace_back(std::string(EEPROM_BUS).substr(5));
    for (const std::string& name : ssi_model::dev_names()) board_names.push_back(name);
    board_names.emplace_back(std::string(FRAMEBUFFER_PATH).substr(5));
    for (const std::string& name : board_names) {
      // A name the host also has is listed once.
      if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
    }
    return 0;
  }

};

bool parse_offsets(const std::string& text, std::vector<unsigned>* offsets) {
  size_t at = 0;
  while (at < text.size()) {
    // The min turns "no further comma" into the end of the text. For "3,17" the pieces are 0 to 1
    // and 2 to 4, giving 3 and 17. An empty text is an empty list, but an empty piece, as in
    // "3,,5", is an error.
    const size_t comma = std::min(text.find(',', at), text.size());
    unsigned long v;
    if (!parse_unsigned(text.data() + at, comma - at, &v)) return false;
    offsets->push_back(static_cast<unsigned>(v));
    at = comma + 1;
  }
  return true;
}

bool parse_chip(const IniSection& section, ChipSpec* chip) {
  chip->name = section.name;
  chip->label = section.name;
  for (const IniItem& item : section.items) {
    unsigned long v = 0;
    bool ok = true;
    if (item.key == "lines") {
      // The upper limit lets a single line request cover the whole chip.
      ok = parse_unsigned(item.value.data(), item.value.size(), &v) && v >= 1 && v <= GPIOHANDLES_MAX;
      chip->lines = static_cast<unsigned>(v);
    } else if (item.key == "label") {
      chip->label = item.value;
    } else if (item.key == "kernel") {
      ok = parse_offsets(item.value, &chip->kernel_used);
    } else if (item.key == "pulldown") {
      ok = parse_offsets(item.value, &chip->pulldown);
    } else {
      // An unknown key makes the section invalid, so a misspelt key is reported rather than
      // silently ignored.
      ok = false;
    }
    if (!ok) {
      ZLOG_ERR("[board] invalid item '%s=%s' in section [%s]", item.key.c_str(), item.value.c_str(),
               section.name.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<ChipSpec> default_chips() {
  return {ChipSpec{"gpiochip0", "gpiochip0", 32, {}, {}}, ChipSpec{"gpiochip1", "gpiochip1", 32, {}, {}}};
}

// chips is filled in every case; the result tells whether it came from the file. A missing file
// returns false without a log entry, while a file that opens but is not valid is logged.
bool parse_description(const char* path, std::vector<ChipSpec>* chips) {
  *chips = default_chips();
  if (::access(path, F_OK) != 0) return false;
  IniFile* file = ini_open_file(path);
  if (file == nullptr) return false;
  std::vector<ChipSpec> parsed;
  bool ok = !file->parser.failed;
  for (const IniSection& section : file->sections) {
    ChipSpec chip;
    if (!section.name.starts_with("gpiochip") || !parse_chip(section, &chip)) {
      // The loop goes on after a bad chip section, so that errors in later sections are logged
      // too. Sections with other names are skipped without an error.
      if (section.name.starts_with("gpiochip")) ok = false;
      continue;
    }
    parsed.push_back(chip);
  }
  ini_close_file(file);
  // One bad chip section discards them all, so the board is either wholly as described or the
  // default.
  if (!ok || parsed.empty()) {
    ZLOG_ERR("[board] board description '%s' is not valid; using the default board", path);
    return false;
  }
  *chips = parsed;
  return true;
}

void configure(const std::vector<ChipSpec>& chips) {
  // Goes round board_locked on purpose: that would first load the description file on an
  // unconfigured board. Afterwards configured is set, so the file does not replace these chips.
  Board& b = the_board();
  std::lock_guard<std::mutex> lock(b.mutex);
  configure_locked(b, chips);
}

// The level applies from the next reading and outlasts requests on the line, until the board is
// configured again. Returns -1 for an unknown chip or offset.
int set_pull(const std::string& chip, unsigned offset, int level) {
  std::unique_lock<std::mutex> lock;
  Board& b = board_locked(&lock);
  LineId id;
  if (!line_id(b, chip, offset, &id)) return -1;
  find_line(b, id)->pull = level != 0 ? 1 : 0;
  return 0;
}

namespace {

// Serves the four open and close functions below; a null chip_b stands for ground.
int change_switch(const std::string& chip_a, unsigned a, const std::string* chip_b, unsigned b_off, bool close) {
  std::unique_lock<std::mutex> lock;
  Board& b = board_locked(&lock);
  Switch s{};
  if (!line_id(b, chip_a, a, &s.a)) return -1;
  if (chip_b == nullptr) {
    s.b = LineId{GROUND, 0};
  } else if (!line_id(b, *chip_b, b_off, &s.b)) {
    return -1;
  }
  auto same = [&](const Switch& t) { return (t.a == s.a && t.b == s.b) || (t.a == s.b && t.b == s.a); };
  // Removing the pair first, in either order, keeps one entry at most: closing twice and then
  // opening once leaves the switch open. Opening a switch that is not closed still returns 0.
  std::erase_if(b.switches, same);
  if (close) b.switches.push_back(s);
  return 0;
}

}  // namespace

int close_switch(const std::string& chip_a, unsigned a, const std::string& chip_b, unsigned b) {
  return change_switch(chip_a, a, &chip_b, b, true);
}
int open_switch(const std::string& chip_a, unsigned a, const std::string& chip_b, unsigned b) {
  return change_switch(chip_a, a, &chip_b, b, false);
}
int close_to_ground(const std::string& chip, unsigned offset) { return change_switch(chip, offset, nullptr, 0, true); }
int open_to_ground(const std::string& chip, unsigned offset) { return change_switch(chip, offset, nullptr, 0, false); }

LineView line(const std::string& chip, unsigned offset) {
  std::unique_lock<std::mutex> lock;
  Board& b = board_locked(&lock);
  LineId id;
  LineView view;
  if (!line_id(b, chip, offset, &id)) return view;
  const Line& l = *find_line(b, id);
  view.exists = true;
  view.requested = l.holder >= 0;
  // An output level counts only while a request holds the line.
  view.output = view.requested && l.output;
  view.level = level_of(b, id);
  view.consumer = l.kernel_used ? "kernel" : l.consumer;
  return view;
}

// -1 means either an unknown name or an LED not yet written to.
int led_brightness(const std::string& name) {
  std::unique_lock<std::mutex> lock;
  Board& b = board_locked(&lock);
  for (int i = 0; i < 2; ++i) {
    if (name == LED_NAMES[i]) return b.leds[i].brightness;
  }
  return -1;
}

unsigned led_changes(const std::string& name) {
  std::unique_lock<std::mutex> lock;
  Board& b = board_locked(&lock);
  for (int i = 0; i < 2; ++i) {
    if (name == LED_NAMES[i]) return b.leds[i].changes;
  }
  return 0;
}

BuzzerView buzzer() {
  std::unique_lock<std::mutex> lock;
  // The view is copied into the result before lock is destroyed, so the copy is made under the
  // mutex.
  return board_locked(&lock).buzzer;
}

// Queues a record for the reader; each newly opened data file takes one from the front at its
// first read. Returns false for an unknown port or too much data.
bool wiegand_card(unsigned port, uint16_t bits, const std::vector<uint8_t>& data) {
  if (port >= WIEGAND_PORTS || data.size() > WIEGAND_DATA_BYTES) return false;
  WiegandRecord record{};
  // The bit count takes the first two bytes in the host's byte order; 26 is 1A 00 on a
  // little-endian machine. The data follows from byte 2, and what it does not fill stays zero.
  std::memcpy(record.data(), &bits, sizeof bits);
  std::copy(data.begin(), data.end(), record.begin() + 2);
  std::unique_lock<std::mutex> lock;
  board_locked(&lock).readers[port].cards.push_back(record);
  return true;
}

WiegandView wiegand(unsigned port) {
  std::unique_lock<std::mutex> lock;
  Board& b = board_locked(&lock);
  if (port >= WIEGAND_PORTS) return {};
  // The count covers cards not yet taken by a read.
  return WiegandView{true, b.readers[port].mode, b.readers[port].cards.size()};
}

dev::Backend& backend() {
  static VirtualBackend virtual_backend;
  return virtual_backend;
}

}  // namespace zelk::board
