// The GPIO driver over the GPIO character devices, the pin map that names
// the runtime's I/O lines 0-59, and the host operations on those lines.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <vector>

struct IniFile;

inline constexpr const char* PINS_INI_PATH = "/opt/kzp-shared/hwini/pins.ini";
inline constexpr const char* GPIO_LABEL = "LZelk";
inline constexpr uint32_t GPIO_FLAG_KERNEL = 1u << 0;  // line used by the kernel
inline constexpr uint32_t GPIO_FLAG_IS_OUT = 1u << 1;

struct GpioChip;

// This process's request of a line.
struct GpioLineRequest {
  bool input = true;
  uint32_t offset = 0;
  uint8_t default_value = 0;
  int fd = -1;  // -1: no request
};

struct GpioLine {
  char name[32] = {};
  uint16_t offset = 0;
  uint32_t flags = 0;  // as the kernel reported them when the chip was scanned
  char consumer[32] = {};
  GpioChip* chip = nullptr;
  GpioLineRequest req;
};

struct GpioChip {
  char name[30] = {};
  int fd = -1;
  uint16_t base = 0;  // global number of line 0, from the pin map
  uint16_t line_count = 0;
  std::deque<GpioLine> lines;  // references stay valid as lines are added
};

struct GpioMapEntry {
  uint16_t vnum;    // runtime line number
  uint16_t global;  // global GPIO number
  GpioLine* line;   // found on first use
};

struct GpioRegistry {
  std::list<GpioChip> chips;  // in listing order
  std::vector<GpioMapEntry> map;
  GpioLine* button_line = nullptr;
  // The timer thread (keypad, patterns, button) and the VM thread (io
  // object) use lines at the same time; requests and the map's cache are
  // changed under this lock.
  std::mutex mutex;
};

extern GpioRegistry gpio_registry;
extern IniFile* pins_ini;  // the pin map, loaded at start-up

// Results are 0 (or a level) on success and negative error numbers.
int dvc_gpio_scan(GpioRegistry* registry);
int dvc_gpio_scan_chip(GpioChip* chip, const char* name);
GpioLine* dvc_gpio_find_line(GpioRegistry* registry, uint16_t global);
int dvc_gpio_Lreq(GpioLine* line, const char* label, bool input, uint8_t value);
int dvc_gpio_Vget(GpioLine* line, const char* label);
int dvc_gpio_Vset(GpioLine* line, uint8_t value, const char* label);

// Releases every line request and chip and empties the registry and the
// map (a fresh start-up, for tests).
void zelk_api_gpio_reset();

// Host operations on runtime line n.
int zelk_api_io_is_available(unsigned n);
int zelk_api_io_is_output(unsigned n);
void zelk_api_io_set_output(unsigned n, int output);
int zelk_api_io_is_high(unsigned n);
void zelk_api_io_set_high(unsigned n, unsigned level);
int is_md_button_pressed();
int zelk_api_button_is_pressed();

// Where runtime line n, or the MD button, is: the chip's device name and
// the offset in it. For the virtual board's control.
bool zelk_api_io_locate(unsigned n, std::string* chip, unsigned* offset);
bool zelk_api_io_locate_button(std::string* chip, unsigned* offset);
