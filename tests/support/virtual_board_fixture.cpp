// A prepared host root on the virtual board for tests.
#include "tests/support/virtual_board_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "src/device.h"
#include "src/io.h"
#include "src/lcd.h"
#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_lcd.h"

namespace zelk::test {

namespace {

const std::string SAMPLE_ROOT = std::string(ZELK_SOURCE_DIR) + "/dist/virtual-board";

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

std::string default_pins_ini() {
  std::ifstream in(SAMPLE_ROOT + PINS_INI_PATH);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<board::ChipSpec> default_test_chips() {
  std::vector<board::ChipSpec> chips;
  if (!board::parse_description((SAMPLE_ROOT + board::BOARD_DESCRIPTION_PATH).c_str(), &chips)) {
    ADD_FAILURE() << "the sample board description does not parse";
  }
  return chips;
}

void write_virtual_board_root(const std::string& root) {
  std::filesystem::copy(SAMPLE_ROOT, root, std::filesystem::copy_options::recursive |
                                               std::filesystem::copy_options::copy_symlinks |
                                               std::filesystem::copy_options::overwrite_existing);
}

std::vector<std::pair<std::string, std::string>> virtual_board_env(const std::string& root) {
  return {{"ZELK_ROOT", root}, {"ZELK_BOARD", "virtual"}};
}

RunOptions virtual_board_run(const std::string& wd, const std::string& root) {
  RunOptions options;
  options.args = {"--working-dir", wd};
  options.env = virtual_board_env(root);
  return options;
}

bool write_flash_file(const std::string& wd, std::span<const uint8_t> flash) {
  return write_file(wd + "/flash", std::string(flash.begin(), flash.end()));
}

VirtualBoard::VirtualBoard(const std::string& pins_ini, const std::vector<board::ChipSpec>& chips) {
  char dir[] = "/tmp/zelk-board-XXXXXX";
  root_ = ::mkdtemp(dir);
  write_text(root_ + PINS_INI_PATH, pins_ini);
  // The old value is copied before setenv, which may invalidate the pointer from getenv; had_root_
  // keeps an unset variable apart from an empty one.
  if (const char* r = std::getenv("ZELK_ROOT")) {
    had_root_ = true;
    saved_root_ = r;
  }
  ::setenv("ZELK_ROOT", root_.c_str(), 1);
  board::configure(chips);
  dev::set_backend(&board::backend());
  zelk_api_gpio_reset();
  zelk_api_pinmap_open();
  // Kept, not asserted, so that a test can pass a bad pin map or chip list and look at the result
  // of the start-up.
  gpio_init_result_ = zelk_api_gpio_init();
  os_api_io_init();
}

VirtualBoard::~VirtualBoard() {
  // The reset runs while the virtual backend is still installed; the root goes last, once
  // ZELK_ROOT no longer points to it.
  zelk_api_gpio_reset();
  dev::set_backend(nullptr);
  if (had_root_) {
    ::setenv("ZELK_ROOT", saved_root_.c_str(), 1);
  } else {
    ::unsetenv("ZELK_ROOT");
  }
  std::filesystem::remove_all(root_);
}

namespace {

void locate(unsigned n, std::string* chip, unsigned* offset) {
  // The failure does not stop the caller, which goes on with its outputs; callers therefore start
  // them as an empty name and offset 0.
  if (!zelk_api_io_locate(n, chip, offset)) ADD_FAILURE() << "line " << n << " is not mapped";
}

}  // namespace

board::LineView VirtualBoard::line(unsigned n) const {
  std::string chip;
  unsigned off = 0;
  locate(n, &chip, &off);
  return board::line(chip, off);
}

void VirtualBoard::set_input(unsigned n, int level) const {
  std::string chip;
  unsigned off = 0;
  locate(n, &chip, &off);
  board::set_pull(chip, off, level);
}

void VirtualBoard::key(int scan, unsigned ret, bool pressed) const {
  std::string rchip, schip;
  unsigned roff = 0, soff = 0;
  locate(ret, &rchip, &roff);
  // With the default pin map key(-1, 16, true) ties gpiochip1 offset 0 to ground, while key(0, 16,
  // true) joins it to gpiochip0 offset 0.
  if (scan < 0) {
    pressed ? board::close_to_ground(rchip, roff) : board::open_to_ground(rchip, roff);
    return;
  }
  locate(static_cast<unsigned>(scan), &schip, &soff);
  pressed ? board::close_switch(schip, soff, rchip, roff) : board::open_switch(schip, soff, rchip, roff);
}

void VirtualBoard::button(bool pressed) const {
  std::string chip;
  unsigned off = 0;
  ASSERT_TRUE(zelk_api_io_locate_button(&chip, &off));
  board::set_pull(chip, off, pressed ? 1 : 0);
}

VirtualPanel::VirtualPanel(const board::PanelSpec& spec) {
  char dir[] = "/tmp/zelk-panel-XXXXXX";
  root_ = ::mkdtemp(dir);
  write_virtual_board_root(root_);
  if (const char* r = std::getenv("ZELK_ROOT")) {
    had_root_ = true;
    saved_root_ = r;
  }
  ::setenv("ZELK_ROOT", root_.c_str(), 1);
  close_lcd();
  board::configure_panel(spec);
  dev::set_backend(&board::backend());
  zelk_api_lcd_report_font_height(os_api_lcd_font_loaded);  // as start-up wires it
}

VirtualPanel::~VirtualPanel() {
  close_lcd();
  dev::set_backend(nullptr);
  if (had_root_) {
    ::setenv("ZELK_ROOT", saved_root_.c_str(), 1);
  } else {
    ::unsetenv("ZELK_ROOT");
  }
  std::filesystem::remove_all(root_);
}

std::vector<std::string> VirtualPanel::lit() const {
  const board::ScreenView s = screen();
  std::vector<std::string> points;
  for (unsigned y = 0; y < s.var.yres; ++y) {
    for (unsigned x = 0; x < s.var.xres; ++x) {
      if (s.raw(x, y) != 0) points.push_back(std::to_string(x) + "," + std::to_string(y));
    }
  }
  return points;
}

std::vector<int> VirtualPanel::lit_box() const {
  const board::ScreenView s = screen();
  std::vector<int> box = {-1, -1, -1, -1};
  for (unsigned y = 0; y < s.var.yres; ++y) {
    for (unsigned x = 0; x < s.var.xres; ++x) {
      if (s.raw(x, y) == 0) continue;
      const int xi = static_cast<int>(x), yi = static_cast<int>(y);
      // The first lit point replaces the -1 values, which min would otherwise keep. Points (5, 2)
      // and (3, 4) give {5, 2, 5, 2}, then {3, 2, 5, 4}; both corners are inclusive.
      if (box[0] < 0) box = {xi, yi, xi, yi};
      box[0] = std::min(box[0], xi);
      box[1] = std::min(box[1], yi);
      box[2] = std::max(box[2], xi);
      box[3] = std::max(box[3], yi);
    }
  }
  return box;
}

}  // namespace zelk::test
