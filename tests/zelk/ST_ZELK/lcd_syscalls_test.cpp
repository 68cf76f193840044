// The lcd object's properties and drawing calls, run through their slots on
// the virtual panel; what they draw is read back from the panel's memory.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "src/lcd.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_lcd.h"

using zelk::test::SyscallCall;
using zelk::test::VirtualPanel;
using zelk::test::get_value;
using zelk::test::set_u8;

namespace {

using Points = std::vector<std::string>;

class LcdSyscalls : public ::testing::Test {
 protected:
  explicit LcdSyscalls(zelk::board::PanelSpec spec = {40, 30, 16}) : panel_(spec) {}
  void SetUp() override { zelk::test::fresh_runtime(); }

  // A call with 16-bit parameters at offsets 0, 2, 4, ...
  static void call16(const char* name, std::initializer_list<uint16_t> params) {
    SyscallCall c;
    uint32_t off = 0;
    for (uint16_t v : params) {
      c.u16(off, v);
      off += 2;
    }
    c.call(name);
  }
  static uint16_t getpixel(uint16_t x, uint16_t y) {
    SyscallCall c;
    c.u16(0, x);
    c.u16(2, y);
    const uint32_t var = c.var(4, 2, 0xAA);
    c.call("p2_sc_lcd_getpixel");
    return static_cast<uint16_t>(SyscallCall::load(var, 2));
  }
  // Every point of the rectangle [x0, x1] x [y0, y1], in row order.
  static Points box(int x0, int y0, int x1, int y1) {
    Points p;
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) p.push_back(std::to_string(x) + "," + std::to_string(y));
    }
    return p;
  }

  VirtualPanel panel_;
};

TEST_F(LcdSyscalls, ResetValuesAndTheFixedPanel) {
  const struct {
    const char* name;
    uint32_t size;
    uint32_t value;
  } cases[] = {
      {"p2_sc_lcd_enabled_get", 1, 0},          {"p2_sc_lcd_error_get", 1, 0},
      {"p2_sc_lcd_width_get", 2, 0},            {"p2_sc_lcd_height_get", 2, 0},
      {"p2_sc_lcd_forecolor_get", 2, 0xFFFF},   {"p2_sc_lcd_backcolor_get", 2, 0},
      {"p2_sc_lcd_linewidth_get", 1, 1},        {"p2_sc_lcd_locklevel_get", 1, 0},
      {"p2_sc_lcd_bitsperpixel_get", 1, 16},    {"p2_sc_lcd_pixelpacking_get", 1, 0},
      {"p2_sc_lcd_paneltype_get", 1, 1},        {"p2_sc_lcd_redbits_get", 2, 0x0500},
      {"p2_sc_lcd_greenbits_get", 2, 0x0605},   {"p2_sc_lcd_bluebits_get", 2, 0x050B},
  };
  for (const auto& c : cases) EXPECT_EQ(get_value(c.name, c.size), c.value) << c.name;
  EXPECT_EQ(lcd_state.lcd_forecolor_red, 255);
  EXPECT_EQ(lcd_state.lcd_backcolor_blue, 0);
}

TEST_F(LcdSyscalls, SetupSettersLimitAndOnlyActWhileDisabled) {
  const struct {
    const char* set;
    const char* get;
    uint16_t value;
    uint32_t stored;
  } cases[] = {
      {"p2_sc_lcd_width_s", "p2_sc_lcd_width_get", 0, 1},
      {"p2_sc_lcd_width_s", "p2_sc_lcd_width_get", 900, 864},
      {"p2_sc_lcd_height_s", "p2_sc_lcd_height_get", 500, 480},
      {"p2_sc_lcd_height_s", "p2_sc_lcd_height_get", 240, 240},
      {"p2_sc_lcd_rotated_set", "p2_sc_lcd_rotated_get", 5, 1},
      {"p2_sc_lcd_inverted_set", "p2_sc_lcd_inverted_get", 1, 1},
  };
  for (const auto& c : cases) {
    call16(c.set, {c.value});
    EXPECT_EQ(get_value(c.get, c.set[10] == 'w' || c.set[10] == 'h' ? 2 : 1), c.stored) << c.set << " " << c.value;
  }
  SyscallCall list;
  list.str(0, "1,2, 70");
  list.call("p2_lcd_iomapping_set");
  SyscallCall read;
  const uint32_t s = read.str(0, "", 20);
  read.call("p2_lcd_iomapping_get");
  EXPECT_EQ(SyscallCall::text(s), "1,2,60");

  call16("p2_sc_lcd_lock", {});
  set_u8("p2_sc_lcd_enabled_s", 7);
  EXPECT_EQ(get_value("p2_sc_lcd_enabled_get", 1), 1u);
  EXPECT_EQ(get_value("p2_sc_lcd_locklevel_get", 1), 0u);  // enabling resets the lock
  call16("p2_sc_lcd_width_s", {100});
  call16("p2_sc_lcd_rotated_set", {0});
  SyscallCall ignored;
  ignored.str(0, "9");
  ignored.call("p2_lcd_iomapping_set");
  EXPECT_EQ(get_value("p2_sc_lcd_width_get", 2), 864u);
  EXPECT_EQ(get_value("p2_sc_lcd_rotated_get", 1), 1u);
  EXPECT_EQ(lcd_state.lcd_io_mapping_len, 3);

  set_u8("p2_sc_lcd_linewidth_set", 0);
  EXPECT_EQ(get_value("p2_sc_lcd_linewidth_get", 1), 1u);
  set_u8("p2_sc_lcd_linewidth_set", 255);
  EXPECT_EQ(get_value("p2_sc_lcd_linewidth_get", 1), 255u);
}

TEST_F(LcdSyscalls, LockLevelSaturatesAndUnlockStopsAtZero) {
  call16("p2_sc_lcd_unlock", {});
  EXPECT_EQ(get_value("p2_sc_lcd_locklevel_get", 1), 0u);
  for (int i = 0; i < 256; ++i) call16("p2_sc_lcd_lock", {});
  EXPECT_EQ(get_value("p2_sc_lcd_locklevel_get", 1), 255u);
  call16("p2_sc_lcd_unlock", {});
  EXPECT_EQ(get_value("p2_sc_lcd_locklevel_get", 1), 254u);
}

TEST_F(LcdSyscalls, ColourSettersExpandTheChannels) {
  // The expected values fit channels widened to 8 bits by repeating their top bits below: red 1
  // gives 8, 5-bit 16 gives 128 + 4 = 132, and 6-bit 32 gives 128 + 2 = 130.
  call16("p2_sc_lcd_forecolor_set", {0x0001});
  EXPECT_EQ((std::vector<int>{lcd_state.lcd_forecolor_red, lcd_state.lcd_forecolor_green, lcd_state.lcd_forecolor_blue}),
            (std::vector<int>{8, 0, 0}));
  call16("p2_sc_lcd_backcolor_set", {0xFFFF});
  EXPECT_EQ((std::vector<int>{lcd_state.lcd_backcolor_red, lcd_state.lcd_backcolor_green, lcd_state.lcd_backcolor_blue}),
            (std::vector<int>{255, 255, 255}));
  call16("p2_sc_lcd_forecolor_set", {0x8410});  // red 16, green 32, blue 16
  EXPECT_EQ((std::vector<int>{lcd_state.lcd_forecolor_red, lcd_state.lcd_forecolor_green, lcd_state.lcd_forecolor_blue}),
            (std::vector<int>{132, 130, 132}));
}

TEST_F(LcdSyscalls, SetPixelAndGetPixelRoundTripTheColourWord) {
  for (uint16_t colour : {0xFFFF, 0x0001, 0x07E0, 0xF800, 0x1234}) {
    call16("p2_sc_lcd_setpixel", {colour, 7, 8});
    EXPECT_EQ(getpixel(7, 8), colour) << colour;
  }
  EXPECT_EQ(panel_.lit(), (Points{"7,8"}));
  EXPECT_EQ(getpixel(40, 0), 0);  // outside the framebuffer
}

TEST_F(LcdSyscalls, FillDrawsTheRectangleInTheForegroundColour) {
  // The parameters are x, y, width and height: columns 2 to 5 and rows 3 to 4. A zero width or
  // height, tried below, adds no points to these 8.
  call16("p2_sc_lcd_fill", {2, 3, 4, 2});
  EXPECT_EQ(panel_.lit(), box(2, 3, 5, 4));
  EXPECT_EQ(panel_.raw(2, 3), 0xFFFFu);  // white after reset
  call16("p2_sc_lcd_fill", {20, 20, 0, 5});
  call16("p2_sc_lcd_fill", {20, 20, 5, 0});
  EXPECT_EQ(panel_.lit().size(), 8u);
}

TEST_F(LcdSyscalls, FillsReachingPastTheScreenEndQuicklyAndWrapToNothing) {
  const auto start = std::chrono::steady_clock::now();
  call16("p2_sc_lcd_fill", {35, 27, 30000, 65000});
  // The requested area is nearly two billion points, so visiting each one off the screen would be
  // slow; the bound is generous to allow for busy machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(panel_.lit(), box(35, 27, 39, 29));
  // The window's last column wraps to 33, left of its first: every pixel
  // then starts a new row, as in the controller.
  VirtualPanel wrapped({40, 30, 16});
  call16("p2_sc_lcd_fill", {35, 27, 65535, 65535});
  EXPECT_EQ(wrapped.lit(), (Points{"35,27", "35,28", "35,29"}));
  VirtualPanel left({40, 30, 16});
  // 65535 acts as column -1. The fill is dropped whole, so columns 0 and 1, which it would also
  // cover, stay black.
  call16("p2_sc_lcd_fill", {65535, 0, 3, 2});  // starts left of the screen
  EXPECT_TRUE(left.lit().empty());
}

TEST_F(LcdSyscalls, EightPixelRuns) {
  // A background that is not black makes "off" pixels distinguishable from untouched ones. The
  // colour word has red in its low bits, the panel's memory in its high bits, so 0x001F is read
  // back as 0xF800.
  call16("p2_sc_lcd_backcolor_set", {0x001F});
  // The first word carries the count in its high byte and the pattern in its low byte: 0x0305 is 3
  // pixels with pattern 101.
  call16("p2_sc_lcd_set8pixelsver", {0x00FF, 1, 1});  // count 0
  EXPECT_TRUE(panel_.lit().empty());
  call16("p2_sc_lcd_set8pixelsver", {0x0AFF, 1, 1});  // count capped at 8
  EXPECT_EQ(panel_.lit(), box(1, 1, 1, 8));
  call16("p2_sc_lcd_set8pixelsver", {0x0305, 3, 0});  // bit 0 first: on, off, on
  EXPECT_EQ(panel_.raw(3, 0), 0xFFFFu);
  EXPECT_EQ(panel_.raw(3, 1), 0xF800u);  // background red
  EXPECT_EQ(panel_.raw(3, 2), 0xFFFFu);
  EXPECT_EQ(panel_.raw(3, 3), 0u);
  call16("p2_sc_lcd_set8pixelshor", {0x0280, 10, 20});  // bit 7 first: on, off
  EXPECT_EQ(panel_.raw(10, 20), 0xFFFFu);
  EXPECT_EQ(panel_.raw(11, 20), 0xF800u);
  EXPECT_EQ(panel_.raw(12, 20), 0u);
}

// Sloping, vertical and horizontal lines appear in both directions and must light the same points,
// whichever end comes first.
TEST_F(LcdSyscalls, LinesOfWidthOne) {
  const struct {
    std::vector<uint16_t> ends;
    Points points;
  } cases[] = {
      {{5, 0, 5, 3}, {"5,0", "5,1", "5,2", "5,3"}},
      {{5, 3, 5, 0}, {"5,0", "5,1", "5,2", "5,3"}},
      {{0, 0, 3, 3}, {"0,0", "1,1", "2,2", "3,3"}},
      {{3, 3, 0, 0}, {"0,0", "1,1", "2,2", "3,3"}},
      {{3, 0, 0, 3}, {"3,0", "2,1", "1,2", "0,3"}},
      {{0, 3, 3, 0}, {"3,0", "2,1", "1,2", "0,3"}},
      {{2, 4, 6, 4}, {"2,4", "3,4", "4,4", "5,4", "6,4"}},
      {{6, 4, 2, 4}, {"2,4", "3,4", "4,4", "5,4", "6,4"}},
      {{7, 7, 7, 7}, {"7,7"}},
      {{0, 0, 5, 1}, {"0,0", "1,0", "2,0", "3,1", "4,1", "5,1"}},
  };
  for (const auto& c : cases) {
    // Also restores the foreground to white and the width to 1 for each case.
    lcd_proc2_defaults();
    VirtualPanel p({40, 30, 16});
    call16("p2_sc_lcd_line", {c.ends[0], c.ends[1], c.ends[2], c.ends[3]});
    EXPECT_EQ(p.lit(), c.points) << testing::PrintToString(c.ends);
  }
}

TEST_F(LcdSyscalls, WideLinesAndSteepLinesHaveNoGaps) {
  set_u8("p2_sc_lcd_linewidth_set", 3);
  call16("p2_sc_lcd_line", {0, 5, 9, 5});
  EXPECT_EQ(panel_.lit(), box(0, 4, 9, 6));
  lcd_proc2_defaults();
  VirtualPanel p({40, 30, 16});
  call16("p2_sc_lcd_line", {2, 1, 30, 25});
  // A line of width 1 lights one pixel in each row it crosses and every
  // column, each step touching the last.
  std::vector<int> rows(30, 0), cols(40, 0);
  for (const std::string& pt : p.lit()) {
    const auto comma = pt.find(',');
    ++cols[std::stoi(pt.substr(0, comma))];
    ++rows[std::stoi(pt.substr(comma + 1))];
  }
  for (int y = 1; y <= 25; ++y) EXPECT_GE(rows[y], 1) << y;
  for (int x = 2; x <= 30; ++x) EXPECT_GE(cols[x], 1) << x;
  EXPECT_EQ(p.lit().size(), 29u);
}

TEST_F(LcdSyscalls, HorizontalAndVerticalLinesCentreOnTheirWidth) {
  set_u8("p2_sc_lcd_linewidth_set", 3);
  call16("p2_sc_lcd_horline", {6, 2, 10});
  EXPECT_EQ(panel_.lit(), box(2, 9, 6, 11));
  lcd_proc2_defaults();
  set_u8("p2_sc_lcd_linewidth_set", 3);
  VirtualPanel p({40, 30, 16});
  call16("p2_sc_lcd_verline", {4, 8, 2});
  EXPECT_EQ(p.lit(), box(3, 2, 5, 8));
}

TEST_F(LcdSyscalls, Rectangles) {
  call16("p2_sc_lcd_rectangle", {1, 1, 1, 1});
  EXPECT_EQ(panel_.lit(), (Points{"1,1"}));

  lcd_proc2_defaults();
  VirtualPanel outline({40, 30, 16});
  call16("p2_sc_lcd_rectangle", {5, 4, 0, 0});
  Points border;
  for (int y = 0; y <= 4; ++y) {
    for (int x = 0; x <= 5; ++x) {
      if (x == 0 || x == 5 || y == 0 || y == 4) border.push_back(std::to_string(x) + "," + std::to_string(y));
    }
  }
  EXPECT_EQ(outline.lit(), border);

  lcd_proc2_defaults();
  VirtualPanel filled({40, 30, 16});
  call16("p2_sc_lcd_backcolor_set", {0x001F});
  call16("p2_sc_lcd_filledrectangle", {0, 0, 2, 2});
  for (const std::string& pt : box(0, 0, 2, 2)) {
    const unsigned x = pt[0] - '0', y = pt[2] - '0';
    EXPECT_EQ(filled.raw(x, y), x == 1 && y == 1 ? 0xF800u : 0xFFFFu) << pt;
  }
  EXPECT_EQ(get_value("p2_sc_lcd_forecolor_get", 2), 0xFFFFu);  // restored after the inside

  lcd_proc2_defaults();
  VirtualPanel wide({40, 30, 16});
  set_u8("p2_sc_lcd_linewidth_set", 3);
  call16("p2_sc_lcd_rectangle", {5, 5, 15, 12});
  EXPECT_EQ(wide.lit_box(), (std::vector<int>{4, 4, 16, 13}));
  for (const std::string& pt : box(7, 7, 13, 10)) {
    const auto comma = pt.find(',');
    EXPECT_EQ(wide.raw(std::stoul(pt.substr(0, comma)), std::stoul(pt.substr(comma + 1))), 0u) << pt;
  }
  EXPECT_EQ(wide.lit().size(), 13u * 10u - 7u * 4u);
}

class LcdSyscalls32 : public LcdSyscalls {
 protected:
  LcdSyscalls32() : LcdSyscalls({16, 16, 32}) {}
};

TEST_F(LcdSyscalls32, ChannelsExpandedOnWritingAreCutBackOnReading) {
  // Includes the lowest bit of each channel, which is lost first if widening and cutting back do
  // not match.
  for (uint16_t colour : {0xFFFF, 0x0001, 0x0020, 0x0800, 0xABCD}) {
    call16("p2_sc_lcd_setpixel", {colour, 3, 4});
    EXPECT_EQ(getpixel(3, 4), colour) << colour;
  }
  call16("p2_sc_lcd_setpixel", {0xFFFF, 0, 0});
  // White sets all 32 bits, not just the 24 that three 8-bit channels occupy.
  EXPECT_EQ(panel_.raw(0, 0), 0xFFFFFFFFu);
}

}  // namespace
