// The lcd object's text: measuring, printing and the aligned print in a box,
// with DejaVu Sans through FreeType on the virtual panel. Layouts are
// checked against plain prints of the expected lines at the expected places.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/lcd.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/ST_ZELK/syscalls_romfile.h"

using zelk::test::SyscallCall;
using zelk::test::VirtualPanel;
using zelk::test::get_value;
using zelk::test::set_u8;

namespace {

constexpr uint8_t F = 16;  // font height of the tests

class LcdText : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    ASSERT_GE(initFrameBuffer(), 0);
    set_ttf("dejavu/DejaVuSans.ttf", F);
  }

  static void set_ttf(const std::string& name, uint16_t size) {
    SyscallCall c;
    c.str(0, name);
    c.u16(4, size);
    c.call("p2_sc_lcd_set_ttf");
  }
  static uint16_t width(const std::string& text) {
    SyscallCall c;
    c.str(0, text);
    const uint32_t var = c.var(4, 2, 0xAA);
    c.call("p2_sc_lcd_getprintwidth");
    return static_cast<uint16_t>(SyscallCall::load(var, 2));
  }
  static uint16_t print(const std::string& text, uint16_t x, uint16_t y) {
    SyscallCall c;
    c.str(0, text);
    c.u16(4, x);
    c.u16(6, y);
    const uint32_t var = c.var(8, 2, 0xAA);
    c.call("p2_sc_lcd_print");
    return static_cast<uint16_t>(SyscallCall::load(var, 2));
  }
  static uint8_t aligned(const std::string& text, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
    SyscallCall c;
    c.str(0, text);
    c.u16(4, x);
    c.u16(6, y);
    c.u16(8, w);
    c.u16(10, h);
    const uint32_t var = c.var(12, 1, 0xAA);
    c.call("p2_sc_lcd_printaligned");
    return static_cast<uint8_t>(SyscallCall::load(var, 1));
  }
  // Black again, through the driver's own mapping.
  static void blank() { std::memset(lcd_driver.fbp, 0, lcd_driver.finfo.smem_len); }
  // The screen after `draw`, on a black panel; never empty.
  std::vector<uint8_t> drawn(const std::function<void()>& draw) {
    blank();
    draw();
    EXPECT_FALSE(panel_.lit().empty());
    return panel_.screen().memory;
  }

  zelk::board::PanelSpec spec_{200, 120, 16};
  VirtualPanel panel_{spec_};
};

TEST_F(LcdText, PropertiesAndFontHeight) {
  set_u8("p2_sc_lcd_textorientation_set", 9);
  EXPECT_EQ(get_value("p2_sc_lcd_textorientation_get"), 3);
  set_u8("p2_sc_lcd_textalignment_set", 20);
  EXPECT_EQ(get_value("p2_sc_lcd_textalignment_get"), 8);
  set_u8("p2_sc_lcd_texthorspacing_set", 200);
  EXPECT_EQ(get_value("p2_sc_lcd_texthorspacing_get"), 200);
  set_u8("p2_sc_lcd_textverspacing_set", 0);
  EXPECT_EQ(get_value("p2_sc_lcd_textverspacing_get"), 0);
  EXPECT_EQ(get_value("p2_sc_lcd_fontheight"), F);
  set_ttf("dejavu/DejaVuSans.ttf", 0);
  EXPECT_EQ(get_value("p2_sc_lcd_fontheight"), 36);
  set_ttf("dejavu/DejaVuSans.ttf", 300);  // the low 8 bits
  EXPECT_EQ(get_value("p2_sc_lcd_fontheight"), 44);
  lcd_proc2_defaults();
  EXPECT_EQ(get_value("p2_sc_lcd_fontheight"), 0);
  EXPECT_EQ(get_value("p2_sc_lcd_texthorspacing_get"), 1);
}

TEST_F(LcdText, RomFileFontGivesOnlyHeightAndPixelPacking) {
  const uint32_t font = 0x3000;
  const uint8_t header[] = {'F', 'N', 'T', 2, 24, 0};
  std::memcpy(os_api_flash + FLASH_APP_BASE + font, header, sizeof header);
  romfile.r_flofs = font;
  FT_Face face = lcd_driver.face;
  SyscallCall().call("p2_lcd_setfont");
  EXPECT_EQ(lcd_state.lcd_font_height, 24);
  EXPECT_EQ(get_value("p2_sc_lcd_fontpixelpacking_get"), 2);
  EXPECT_EQ(lcd_state.lcd_font_handle, font);
  EXPECT_EQ(lcd_driver.face, face);
}

TEST_F(LcdText, WidthIsBitmapWidthsPlusOneSpacingPerByte) {
  set_u8("p2_sc_lcd_texthorspacing_set", 5);
  uint16_t a = 0, h = 0;
  zelk_api_lcd_set_font_sz(F);
  utf8_reset();
  linux_font_print_char(1, 'A', 0, 0, {}, &a, &h);
  ASSERT_GT(a, 0);
  EXPECT_EQ(width("A"), a);
  EXPECT_EQ(width("AA"), 2 * a + 5);
  EXPECT_EQ(width("A A"), width("AA") + 5);  // the space's bitmap is empty
  EXPECT_EQ(width(""), 0);
  uint16_t e_acute = 0;
  utf8_reset();
  linux_font_print_char(1, 0xC3, 0, 0, {}, &e_acute, &h);
  linux_font_print_char(1, 0xA9, 0, 0, {}, &e_acute, &h);
  ASSERT_GT(e_acute, 0);
  EXPECT_EQ(width("\xC3\xA9"), e_acute + 5);  // the lead byte has width 0 but counts one spacing
  EXPECT_TRUE(panel_.lit().empty());  // measuring draws nothing
}

TEST_F(LcdText, PrintDrawsAlongTheOrientationAndReturnsItsWidth) {
  const uint16_t w = width("Hi!");
  EXPECT_EQ(print("Hi!", 50, 40), w);
  std::vector<int> box = panel_.lit_box();
  EXPECT_GE(box[0], 50);
  EXPECT_LE(box[2], 50 + w);
  EXPECT_GE(box[1], 40);
  EXPECT_LE(box[3], 40 + F);

  blank();
  set_u8("p2_sc_lcd_textorientation_set", 2);  // upside down, leftwards from x
  EXPECT_EQ(print("Hi!", 150, 80), w);
  box = panel_.lit_box();
  EXPECT_LT(box[0], 150);
  EXPECT_GE(box[0], 150 - w - 2);
  EXPECT_LE(box[3], 80);

  blank();
  set_u8("p2_sc_lcd_textorientation_set", 1);  // upwards from y
  print("Hi!", 60, 50);
  box = panel_.lit_box();
  EXPECT_GT(box[3] - box[1], box[2] - box[0]);
}

TEST_F(LcdText, BoxOneCharacterWideTakesOneCharacterPerLine) {
  const uint16_t a = width("A");
  const std::vector<uint8_t> expected = drawn([] {
    print("A", 10, 5);
    print("A", 10, 5 + F + 1);
    print("A", 10, 5 + 2 * (F + 1));
  });
  EXPECT_EQ(drawn([&] { EXPECT_EQ(aligned("AAAA", 10, 5, a, 3 * F + 2), 3 * F + 2); }), expected);
  // A box one line short cuts the text at the last whole line.
  EXPECT_EQ(aligned("AAAA", 10, 5, a, 3 * F + 1), 2 * F + 1);
}

TEST_F(LcdText, BackquoteEndsALineAndIsNotDrawn) {
  const std::vector<uint8_t> expected = drawn([] {
    print("AB", 0, 0);
    print("CD", 0, F + 1);
  });
  EXPECT_EQ(drawn([] { EXPECT_EQ(aligned("AB`CD", 0, 0, 190, 100), 2 * F + 1); }), expected);
}

TEST_F(LcdText, WordsBreakAfterSpacesAndHyphens) {
  const uint16_t box_width = static_cast<uint16_t>(width("word-") + 3);
  EXPECT_EQ(drawn([&] { aligned("word wide", 0, 0, box_width, 100); }), drawn([] {
              print("word", 0, 0);  // the space at the break is dropped
              print("wide", 0, F + 1);
            }));
  EXPECT_EQ(drawn([&] { aligned("word-wide", 0, 0, box_width, 100); }), drawn([] {
              print("word-", 0, 0);  // the hyphen stays on the first line
              print("wide", 0, F + 1);
            }));
}

TEST_F(LcdText, CentredLinesAndBlock) {
  set_u8("p2_sc_lcd_textalignment_set", 4);
  const uint16_t W = 150, H = 100;
  const uint16_t th = 2 * F + 1;
  const uint16_t across = static_cast<uint16_t>((H >> 1) - (th >> 1));
  const uint16_t w1 = width("long line"), w2 = width("x");
  const std::vector<uint8_t> expected = drawn([&] {
    print("long line", static_cast<uint16_t>(10 + (W >> 1) - (w1 >> 1)), static_cast<uint16_t>(8 + across));
    print("x", static_cast<uint16_t>(10 + (W >> 1) - (w2 >> 1)), static_cast<uint16_t>(8 + across + F + 1));
  });
  EXPECT_EQ(drawn([&] { EXPECT_EQ(aligned("long line`x", 10, 8, W, H), th); }), expected);
}

TEST_F(LcdText, EveryOrientationStartsAtItsCornerOfTheBox) {
  const struct {
    uint8_t orientation;
    uint16_t x, y;  // where the box's first line starts
  } cases[] = {{0, 20, 10}, {1, 20, 10 + 90 - 1}, {2, 20 + 120 - 1, 10 + 90 - 1}, {3, 20 + 120 - 1, 10}};
  for (const auto& c : cases) {
    set_u8("p2_sc_lcd_textorientation_set", c.orientation);
    EXPECT_EQ(drawn([] { aligned("Zelk", 20, 10, 120, 90); }), drawn([&] { print("Zelk", c.x, c.y); }))
        << "orientation " << int{c.orientation};
  }
}

// The line table holds 32 lines: the text beyond them is dropped as when the
// depth is used up, and neither counts in the height nor moves the block.
TEST_F(LcdText, ThirtyTwoLinesAtMost) {
  std::string text = "A";
  for (int i = 1; i < 40; ++i) text += "`A";
  const uint16_t th = 32 * F + 31;
  EXPECT_EQ(aligned(text, 0, 0, 190, 2000), th % 256);
  // Aligned to the bottom, the box placed so that only the 32nd line lands
  // on the panel, at row 5.
  set_u8("p2_sc_lcd_textalignment_set", 6);
  const auto top = static_cast<uint16_t>(5 - (2000 - th) - 31 * (F + 1));
  EXPECT_EQ(drawn([&] { aligned(text, 0, top, 190, 2000); }), drawn([] { print("A", 0, 5); }));
}

TEST_F(LcdText, EmptyTextsAndBoxesDrawNothing) {
  EXPECT_EQ(aligned("A", 0, 0, 100, F - 1), 0);  // smaller than the font
  EXPECT_EQ(aligned("A", 0, 0, 0, 100), 0);
  EXPECT_EQ(aligned("A", 0, 0, 100, 0), 0);
  EXPECT_EQ(aligned("", 0, 0, 100, 100), 0);
  EXPECT_EQ(print("", 5, 5), 0);
  // A character wider than the box ends the layout.
  EXPECT_EQ(aligned("W", 0, 0, 3, 100), 0);
  EXPECT_TRUE(panel_.lit().empty());
}

}  // namespace
