// The virtual board: models of the kernel interfaces the host layer speaks,
// for machines without the board's hardware (ZELK_BOARD=virtual).
//
// - GPIO character devices "/dev/gpiochipN" with the chip, line-info and
//   line-handle requests: a line is requested by one holder at a time
//   (EBUSY otherwise), writes need an output request (EPERM), a requested
//   line reports the kernel-use flag, closing the handle releases it.
//   An input reads what drives it: a closed switch to ground or to a line
//   requested as an output (the lowest level wins), else its pull level.
//   Switches model keys: a matrix key joins a scan and a return line.
// - The LED class files "/sys/class/leds/<name>/{trigger,brightness}" of
//   the LEDs "SG" and "SR", keeping what was last written.
// - The input event device "/dev/input/event0": sound/bell records switch
//   the buzzer.
// - The Wiegand readers' sysfs attributes of serial ports 0-3
//   (src/wiegand.h): "mode" takes "1" or "0", "data" shows one record per
//   open, the next queued card (or a record of 0 bits), and is read again
//   only through a new open.
// - The I2C bus "/dev/i2c-4" with a 2048-byte EEPROM answering at 0x50 to
//   0x57 (one 256-byte block each, 16-byte write pages), kept in the file
//   "eeprom" of the working directory (created erased, all 0xFF).
// - I2C adapters and SPI controllers of the carrier board's sockets, with
//   their sysfs entries, for the ssi object: src/virtual_board_ssi.h.
// - The framebuffer "/dev/fb0": a panel in memory (src/virtual_board_panel.cpp)
//   with the kernel's screen-information requests and a mapping of its
//   pixel memory.
// - The serial TTYs stay the kernel's, but what goes through them is kept
//   (with the application's debug prints) for the control to show.
//
// Chips and lines come from a board description, an INI file (default
// host path "/etc/zelk/virtual-board.ini"), one section per chip:
//   [gpiochip0]
//   lines=32          number of lines (1-64, default 32)
//   label=...         chip label
//   kernel=3,4        offsets used by a kernel driver
//   pulldown=8        offsets whose input idles low (default: high)
// Without the file the board has gpiochip0 and gpiochip1, 32 lines each.
// The panel has its own section:
//   [fb0]
//   xres=320          visible size in pixels (1-4096, default 320 x 240)
//   yres=240
//   bits_per_pixel=16 16 (RGB565, the default), 24 or 32 (XRGB8888)
//
// Everything else here is the test-side API, also used by the control
// server (src/virtual_board_control.cpp) behind `zelkctl board`. A further
// device family is a path in board_device(), a Kind with its requests, and
// the state it needs in the Board.
#pragma once

#include <linux/fb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/device.h"
#include "src/virtual_board_socket.h"

namespace zelk::board {

inline constexpr const char* BOARD_DESCRIPTION_PATH = "/etc/zelk/virtual-board.ini";
inline constexpr const char* EEPROM_FILE = "eeprom";
inline constexpr unsigned EEPROM_SIZE = 2048;
inline constexpr const char* FRAMEBUFFER_PATH = "/dev/fb0";

struct ChipSpec {
  std::string name;   // gpiochipN
  std::string label;
  unsigned lines = 32;
  std::vector<unsigned> kernel_used;
  std::vector<unsigned> pulldown;
};

// A line as the outside sees it.
struct LineView {
  bool exists = false;
  bool requested = false;
  bool output = false;
  int level = 0;  // the driven value of an output, the level read by an input
  std::string consumer;
};

struct BuzzerView {
  bool on = false;
  unsigned beeps = 0;  // off-to-on changes since start
};

struct WiegandView {
  bool exists = false;
  int mode = -1;        // last written: 1 Wiegand, 0 Clock/Data, -1 none
  size_t pending = 0;   // cards queued and not yet read
};

// The chips of the default board, or of the description at `path` (false,
// with the default board, when the file cannot be read or is malformed).
bool parse_description(const char* path, std::vector<ChipSpec>* chips);
std::vector<ChipSpec> default_chips();

// Replaces the board: every open descriptor is forgotten, switches are
// opened, LEDs and buzzer reset. The EEPROM file is kept.
void configure(const std::vector<ChipSpec>& chips);

// Lines are named by chip name and offset. Results: 0, or -1 when the line
// does not exist.
int set_pull(const std::string& chip, unsigned offset, int level);
int close_switch(const std::string& chip_a, unsigned a, const std::string& chip_b, unsigned b);
int open_switch(const std::string& chip_a, unsigned a, const std::string& chip_b, unsigned b);
int close_to_ground(const std::string& chip, unsigned offset);
int open_to_ground(const std::string& chip, unsigned offset);
LineView line(const std::string& chip, unsigned offset);

// The brightness last written to LED `name` ("SG", "SR"), -1 before any.
int led_brightness(const std::string& name);
// How many writes changed the brightness of LED `name` (the first included).
unsigned led_changes(const std::string& name);
BuzzerView buzzer();

// Queues a card on the reader of serial port `port`: the record's bit count
// as the driver announces it and up to 64 bytes of bits, most significant
// first. False for a port without a reader or too many bytes.
bool wiegand_card(unsigned port, uint16_t bits, const std::vector<uint8_t>& data);
WiegandView wiegand(unsigned port);

// --- What the application says: serial traffic and debug prints, kept in
// a ring of the latest entries for the control's "traffic" request.

enum class TrafficKind : uint8_t { received, sent, print };

struct TrafficEntry {
  uint64_t seq = 0;  // 1 for the first entry of the process, then one more each
  TrafficKind kind = TrafficKind::print;
  unsigned port = 0;  // the serial port (received, sent)
  std::string bytes;
};

inline constexpr size_t TRAFFIC_KEPT = 512;        // entries
inline constexpr size_t TRAFFIC_ENTRY_BYTES = 256;  // longer data makes more entries

void record_traffic(TrafficKind kind, unsigned port, const void* data, size_t n);
// The kept entries from sequence `from` on, oldest first, with at most
// `max_bytes` of data (but at least one entry when there is one).
std::vector<TrafficEntry> traffic_since(uint64_t from, size_t max_bytes);
// The sequence the next entry will have.
uint64_t traffic_next();

// --- The panel behind the framebuffer

struct PanelSpec {
  unsigned xres = 320;
  unsigned yres = 240;
  unsigned bits_per_pixel = 16;
};

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A copy of the panel: its screen information and pixel memory.
struct ScreenView {
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  std::vector<uint8_t> memory;
  // The pixel value at (x, y), 0 outside the panel.
  uint32_t raw(unsigned x, unsigned y) const;
  // Its channels widened to 8 bits (the top bits repeated into the low ones).
  Rgb rgb(unsigned x, unsigned y) const;
};

// The panel of the description at `path` (false, with the default panel,
// when the file has no valid [fb0] section).
bool parse_panel(const char* path, PanelSpec* panel);
// Replaces the panel by a black one of that shape. A mapping of the old
// panel stays valid (and unseen) until it is unmapped.
void configure_panel(const PanelSpec& panel);
ScreenView screen();
// Writes the screen as a PNG file, or as a binary PPM when the name ends in
// ".ppm"; false with the reason otherwise.
bool write_screen(const std::string& path, std::string* error);
// A digest of the visible pixels: it changes when anything drawn changes.
uint64_t screen_digest();

// The framebuffer requests of the backend (FBIOGET_VSCREENINFO,
// FBIOGET_FSCREENINFO) and its mapping.
int panel_ioctl(unsigned long request, void* arg);
void* panel_mmap(size_t len, int prot, int flags, off_t offset);
// 1 when `addr` was a panel mapping (now released), 0 when it is not one.
int panel_munmap(void* addr);

// The backend that serves the model.
dev::Backend& backend();

// Starts the control server on CONTROL_SOCKET in the working directory
// (once per process); false when the socket cannot be set up (logged).
bool start_control_server();
// One control request line to its reply text ("ok ..." or "error: ...").
std::string control_command(const std::string& request);

}  // namespace zelk::board
