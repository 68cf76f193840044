// The GPIO driver and the pin map of the I/O lines.
#include "src/io.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/device.h"
#include "src/host_path.h"
#include "src/ini_parser.h"
#include "src/log.h"
#include "src/zelk_api.h"

GpioRegistry gpio_registry;
IniFile* pins_ini = nullptr;

namespace {

// Stays negative even when a failed call left errno at 0, so that callers testing for < 0 see the
// failure.
int error_number() { return errno != 0 ? -errno : -EIO; }

// Cuts src to size - 1 bytes and adds the terminator; size must not be 0.
void copy_text(char* dst, size_t size, const char* src) {
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

bool starts_with_digit(const char* s) { return std::isdigit(static_cast<unsigned char>(s[0])) != 0; }

// Clamps rather than wraps: "70000" becomes 65535, not 4464. Text after the digits is ignored, so
// "12abc" gives 12.
uint16_t decimal_u16(const char* s) {
  const unsigned long v = std::strtoul(s, nullptr, 10);
  return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

GpioChip* find_chip(GpioRegistry* registry, const char* name) {
  for (GpioChip& chip : registry->chips) {
    if (strcasecmp(chip.name, name) == 0) return &chip;
  }
  return nullptr;
}

void close_request(GpioLine* line) {
  if (line->req.fd >= 0) zelk_api_dev_close(line->req.fd);
  line->req.fd = -1;
}

}  // namespace

// Can run again on a known chip: lines are matched by offset, so a held request survives. The
// descriptor stays open on success, because dvc_gpio_Lreq requests lines through it.
int dvc_gpio_scan_chip(GpioChip* chip, const char* name) {
  if (chip->fd < 0) {
    const std::string path = std::string("/dev/") + name;
    chip->fd = zelk_api_dev_open(path.c_str(), O_RDONLY);
    if (chip->fd < 0) return error_number();
  }
  gpiochip_info info{};
  if (zelk_api_dev_ioctl(chip->fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
    const int err = error_number();
    zelk_api_dev_close(chip->fd);
    chip->fd = -1;
    return err;
  }
  chip->line_count = static_cast<uint16_t>(info.lines);
  for (uint16_t off = 0; off < chip->line_count; ++off) {
    gpioline_info li{};
    li.line_offset = off;
    // A line that can't be queried is skipped but still counts in line_count, so
    // dvc_gpio_find_line may return null within a chip's range.
    if (zelk_api_dev_ioctl(chip->fd, GPIO_GET_LINEINFO_IOCTL, &li) < 0) continue;
    GpioLine* line = nullptr;
    for (GpioLine& l : chip->lines) {
      if (l.offset == off) line = &l;
    }
    if (line == nullptr) {
      line = &chip->lines.emplace_back();
      line->offset = off;
      line->chip = chip;
      copy_text(line->name, sizeof line->name, li.name);
    }
    line->flags = li.flags;
    copy_text(line->consumer, sizeof line->consumer, li.consumer);
  }
  return 0;
}

int dvc_gpio_scan(GpioRegistry* registry) {
  std::vector<std::string> names;
  if (zelk_api_dev_list_dir("/dev", &names) < 0) return error_number();
  for (const std::string& name : names) {
    if (!name.starts_with("gpiochip")) continue;
    GpioChip* chip = find_chip(registry, name.c_str());
    // The chip joins the list before its scan because its lines store its address, which a
    // std::list keeps stable. One that fails is taken out again.
    if (chip == nullptr) {
      chip = &registry->chips.emplace_back();
      copy_text(chip->name, sizeof chip->name, name.c_str());
    }
    if (dvc_gpio_scan_chip(chip, name.c_str()) < 0) {
      registry->chips.remove_if([chip](const GpioChip& c) { return &c == chip; });
    }
  }
  return 0;
}

// A chip with base 32 and 32 lines covers globals 32 to 63, so global 40 is its offset 8. The
// first chip in list order whose range fits decides.
GpioLine* dvc_gpio_find_line(GpioRegistry* registry, uint16_t global) {
  for (GpioChip& chip : registry->chips) {
    if (chip.base <= global && global < chip.base + chip.line_count) {
      for (GpioLine& line : chip.lines) {
        if (line.offset == global - chip.base) return &line;
      }
      return nullptr;
    }
  }
  return nullptr;
}

// A handle of the wanted direction is kept, and value is then not applied. Otherwise the old
// handle is closed first, because the kernel refuses a line that is still requested.
int dvc_gpio_Lreq(GpioLine* line, const char* label, bool input, uint8_t value) {
  if (line->req.fd >= 0 && line->req.input == input) return 0;
  close_request(line);
  gpiohandle_request req{};
  req.lineoffsets[0] = line->offset;
  req.flags = input ? GPIOHANDLE_REQUEST_INPUT : GPIOHANDLE_REQUEST_OUTPUT;
  req.default_values[0] = value;
  copy_text(req.consumer_label, sizeof req.consumer_label, label);
  req.lines = 1;
  if (zelk_api_dev_ioctl(line->chip->fd, GPIO_GET_LINEHANDLE_IOCTL, &req) < 0) return error_number();
  line->req = GpioLineRequest{input, line->offset, value, req.fd};
  return 0;
}

int dvc_gpio_Vget(GpioLine* line, const char* label) {
  if (line->req.fd < 0) {
    const int r = dvc_gpio_Lreq(line, label, true, 0);
    if (r < 0) return r;
  }
  gpiohandle_data data{};
  if (zelk_api_dev_ioctl(line->req.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data) < 0) return error_number();
  return data.values[0];
}

// A new request already carries value as its initial level, so the output doesn't start at another
// one. A line held as input isn't switched to output here; dvc_gpio_Lreq does that.
int dvc_gpio_Vset(GpioLine* line, uint8_t value, const char* label) {
  if (line->req.fd < 0) {
    const int r = dvc_gpio_Lreq(line, label, false, value);
    if (r < 0) return r;
  }
  gpiohandle_data data{};
  data.values[0] = value;
  if (zelk_api_dev_ioctl(line->req.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data) < 0) return error_number();
  return 0;
}

namespace {

// The registry line of runtime line n (__vnum2lp); the caller holds the
// registry lock.
GpioLine* vnum2lp(unsigned n) {
  for (GpioMapEntry& e : gpio_registry.map) {
    if (e.vnum != n) continue;
    // Resolved late because the map is built before the chips have their bases. A line that isn't
    // found stays null and is looked up again on the next call.
    if (e.line == nullptr) e.line = dvc_gpio_find_line(&gpio_registry, e.global);
    return e.line;
  }
  return nullptr;
}

// One debug line for the runtime lines the pin map leaves out ("24-59"),
// which the io object's start-up asks about one by one.
// The caller holds the registry lock.
void log_unmapped_lines() {
  constexpr unsigned kRuntimeLines = 60;
  std::string ranges;
  for (unsigned n = 0; n < kRuntimeLines;) {
    if (vnum2lp(n) != nullptr) {
      ++n;
      continue;
    }
    unsigned last = n;
    while (last + 1 < kRuntimeLines && vnum2lp(last + 1) == nullptr) ++last;
    ranges += (ranges.empty() ? "" : ", ") + std::to_string(n) + (last > n ? "-" + std::to_string(last) : "");
    n = last + 1;
  }
  if (!ranges.empty()) ZLOG_DEBUG("[io] lines %s are not mapped", ranges.c_str());
}

bool build_line_map() {
  const std::vector<IniItem>* cpu = ini_get_section_items(pins_ini, "CPU");
  const std::vector<IniItem>* kzp = ini_get_section_items(pins_ini, "GPIO-KZP3");
  gpio_registry.map.clear();
  if (cpu == nullptr || kzp == nullptr) {
    ZLOG_ERR("[io] No CPU or GPIO-KZP3 sections");
    return false;
  }
  for (const IniItem& item : *kzp) {
    const char* value = item.value.c_str();
    if (strncasecmp(value, "gpio", 4) != 0) continue;
    if (!starts_with_digit(value + 4)) {
      ZLOG_WARNING("[io] invalid item '%s' in GPIO-.. section", value);
      continue;
    }
    const IniItem* pin = nullptr;
    for (const IniItem& c : *cpu) {
      if (c.key == item.key) {
        pin = &c;
        break;
      }
    }
    if (pin == nullptr) continue;
    if (!starts_with_digit(pin->value.c_str())) {
      ZLOG_WARNING("[io] invalid item '%s' in CPU section", pin->value.c_str());
      continue;
    }
    gpio_registry.map.push_back(GpioMapEntry{decimal_u16(value + 4), decimal_u16(pin->value.c_str()), nullptr});
  }
  return true;
}

bool set_chip_bases() {
  const std::vector<IniItem>* chips = ini_get_section_items(pins_ini, "GPIOCHIPS");
  if (chips == nullptr) {
    ZLOG_WARNING("[io] no GPIOCHIPS section found");
    return false;
  }
  for (const IniItem& item : *chips) {
    if (!item.key.starts_with("gpiochip")) continue;
    GpioChip* chip = find_chip(&gpio_registry, item.key.c_str());
    if (chip == nullptr) {
      ZLOG_WARNING("[io] no gpio chip '%s' scanned", item.key.c_str());
      continue;
    }
    if (!starts_with_digit(item.value.c_str())) {
      ZLOG_WARNING("[io] '%s' is not the offset number for '%s' gpio chip", item.value.c_str(), item.key.c_str());
      break;
    }
    chip->base = decimal_u16(item.value.c_str());
    ZLOG_WARNING("[io] '%s' off %d", item.key.c_str(), chip->base);
  }
  return true;
}

// MD holds a global GPIO number, not a runtime one, so it is looked up without the map.
// ini_get_value reads from the section that ini_set_section selected.
bool find_button_line() {
  ini_set_section(pins_ini, "CPU");
  const char* md = ini_get_value(pins_ini, "MD");
  if (md == nullptr) {
    ZLOG_WARNING("[io] Key 'MD' not found in 'CPU' section");
    return false;
  }
  const uint16_t global = decimal_u16(md);
  gpio_registry.button_line = dvc_gpio_find_line(&gpio_registry, global);
  if (gpio_registry.button_line == nullptr) {
    ZLOG_ERR("[io] Can't find MD line#%d", global);
    return false;
  }
  return true;
}

}  // namespace

// Returns 1 even when the file can't be opened; pins_ini is then null and zelk_api_gpio_init fails
// on it.
int zelk_api_pinmap_open() {
  if (pins_ini != nullptr) ini_close_file(pins_ini);
  pins_ini = ini_open_file(zelk::host_path(PINS_INI_PATH).c_str());
  return 1;
}

// initialize_gpio
int zelk_api_gpio_init() {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  if (pins_ini == nullptr) {
    ZLOG_ERR("[io] No pins_ini available");
    return 0;
  }
  if (dvc_gpio_scan(&gpio_registry) < 0) {
    ZLOG_ERR("[io] Error scanning GPIOs");
    return 0;
  }
  if (!build_line_map() || !set_chip_bases() || !find_button_line()) return 0;
  log_unmapped_lines();
  return 1;
}

void zelk_api_gpio_reset() {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  for (GpioChip& chip : gpio_registry.chips) {
    for (GpioLine& line : chip.lines) close_request(&line);
    if (chip.fd >= 0) zelk_api_dev_close(chip.fd);
  }
  // The map entries and button_line point into the chips' lines, so they must go together with the
  // chips.
  gpio_registry.chips.clear();
  gpio_registry.map.clear();
  gpio_registry.button_line = nullptr;
}

int zelk_api_io_is_available(unsigned n) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  const GpioLine* line = vnum2lp(n);
  if (line == nullptr) return 0;  // the start-up log lists the unmapped lines once
  return (line->flags & GPIO_FLAG_KERNEL) == 0 ? 1 : 0;
}

int zelk_api_io_is_output(unsigned n) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  const GpioLine* line = vnum2lp(n);
  if (line == nullptr) {
    ZLOG_DEBUG("[io] _is_output(%d) is not mapped", n);
    return 0;
  }
  // This process's own request is newer than the scanned flags, so its direction wins.
  if (line->req.fd >= 0) return line->req.input ? 0 : 1;
  return (line->flags & GPIO_FLAG_IS_OUT) != 0 ? 1 : 0;
}

void zelk_api_io_set_output(unsigned n, int output) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  GpioLine* line = vnum2lp(n);
  if (line == nullptr) {
    ZLOG_DEBUG("[io] _set_output(%d,%d) is not mapped", n, output);
    return;
  }
  // A line turned into an output starts high; for an input the value has no effect.
  const int r = dvc_gpio_Lreq(line, GPIO_LABEL, output == 0, output != 0 ? 1 : 0);
  if (r < 0) ZLOG_DEBUG("[io] %s(%d,%d) stat:%d %m", __func__, n, output, r);
}

int zelk_api_io_is_high(unsigned n) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  GpioLine* line = vnum2lp(n);
  if (line == nullptr) {
    ZLOG_DEBUG("[io] _is_high(%d) is not mapped", n);
    return 0;
  }
  const int r = dvc_gpio_Vget(line, GPIO_LABEL);
  if (r < 0) {
    ZLOG_DEBUG("[io] %s(%d) stat:%d", __func__, n, r);
    return 0;
  }
  return r;
}

void zelk_api_io_set_high(unsigned n, unsigned level) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  GpioLine* line = vnum2lp(n);
  if (line == nullptr) {
    ZLOG_DEBUG("[io] _set_high(%d,%d) is not mapped", n, level);
    return;
  }
  const int r = dvc_gpio_Vset(line, static_cast<uint8_t>(level), GPIO_LABEL);
  if (r < 0) ZLOG_DEBUG("[io] %s(%d,%d) stat:%d %m", __func__, n, level, r);
}

int is_md_button_pressed() {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  if (gpio_registry.button_line == nullptr) return 0;
  // The comparison turns negative error numbers into "not pressed".
  return dvc_gpio_Vget(gpio_registry.button_line, GPIO_LABEL) > 0 ? 1 : 0;
}

int zelk_api_button_is_pressed() { return is_md_button_pressed(); }

namespace {

// Copies the name, so the caller keeps no pointer into the registry after the lock is released.
// The outputs stay untouched when there is no line.
bool locate(const GpioLine* line, std::string* chip, unsigned* offset) {
  if (line == nullptr) return false;
  *chip = line->chip->name;
  *offset = line->offset;
  return true;
}

}  // namespace

bool zelk_api_io_locate(unsigned n, std::string* chip, unsigned* offset) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  return locate(vnum2lp(n), chip, offset);
}

bool zelk_api_io_locate_button(std::string* chip, unsigned* offset) {
  std::lock_guard<std::mutex> lock(gpio_registry.mutex);
  return locate(gpio_registry.button_line, chip, offset);
}

// This board's keypad has no label display.
void zelk_api_keypad_set_button_label(uint8_t, const char*) {}
