// A prepared host root on the virtual board: a temporary ZELK_ROOT with a
// pin map, the virtual board as the process's devices, and the GPIO start-up
// of the runtime run on them. Lines are named by runtime number.
//
// The default board is the sample host root dist/virtual-board: gpiochip0
// (32 lines, base 0; offset 3 used by a kernel driver) and gpiochip1 (32
// lines, base 32; offset 8, the MD button at global 40, idles low). Runtime
// lines 0-15 are gpiochip0 offsets 0-15, lines 16-23 gpiochip1 offsets 0-7.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/virtual_board.h"
#include "tests/support/process_runner.h"

namespace zelk::test {

std::string default_pins_ini();
std::vector<board::ChipSpec> default_test_chips();
// Prepares `root` for a runtime process on the default board: copies the
// sample root (pin map and board description) into it. The process needs ZELK_ROOT=root and
// ZELK_BOARD=virtual (virtual_board_env).
void write_virtual_board_root(const std::string& root);
std::vector<std::pair<std::string, std::string>> virtual_board_env(const std::string& root);
// A runtime process in the working directory `wd` on the board of `root`.
RunOptions virtual_board_run(const std::string& wd, const std::string& root);
// Writes a whole flash image as the "flash" file of the working directory `wd`.
bool write_flash_file(const std::string& wd, std::span<const uint8_t> flash);

class VirtualBoard {
 public:
  explicit VirtualBoard(const std::string& pins_ini = default_pins_ini(),
                        const std::vector<board::ChipSpec>& chips = default_test_chips());
  ~VirtualBoard();
  VirtualBoard(const VirtualBoard&) = delete;
  VirtualBoard& operator=(const VirtualBoard&) = delete;

  int gpio_init_result() const { return gpio_init_result_; }
  const std::string& root() const { return root_; }

  board::LineView line(unsigned n) const;
  void set_input(unsigned n, int level) const;
  // A matrix key between two lines, or (scan = -1) from a line to ground.
  void key(int scan, unsigned ret, bool pressed) const;
  void button(bool pressed) const;

 private:
  std::string root_;
  std::string saved_root_;
  bool had_root_ = false;
  int gpio_init_result_ = 0;
};

// The virtual panel as the display driver's framebuffer, for tests in the
// test process itself: a fresh black panel of the given shape, fonts from a
// host root whose "/usr/share/fonts/truetype" is the sample root's (the
// default face is DejaVu Sans), and the driver closed before and after.
class VirtualPanel {
 public:
  explicit VirtualPanel(const board::PanelSpec& spec = {});
  ~VirtualPanel();
  VirtualPanel(const VirtualPanel&) = delete;
  VirtualPanel& operator=(const VirtualPanel&) = delete;

  const std::string& root() const { return root_; }
  board::ScreenView screen() const { return board::screen(); }
  uint32_t raw(unsigned x, unsigned y) const { return screen().raw(x, y); }
  board::Rgb rgb(unsigned x, unsigned y) const { return screen().rgb(x, y); }
  // The points whose value is not 0 (not black), as "x,y" in row order.
  std::vector<std::string> lit() const;
  // The bounding box of the lit points: {x0, y0, x1, y1}, all -1 when none.
  std::vector<int> lit_box() const;

 private:
  std::string root_;
  std::string saved_root_;
  bool had_root_ = false;
};

}  // namespace zelk::test
