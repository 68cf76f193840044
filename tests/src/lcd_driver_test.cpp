// The framebuffer and TrueType driver against the virtual panel and
// FreeType with the DejaVu fonts.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/device.h"
#include "src/lcd.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "zelk/OS_API/src/os_api_lcd.h"

namespace zelk::test {
namespace {

// Log records are mirrored to standard error, where the tests read them.
const bool log_to_stderr = (::setenv("ZELK_LOG_STDERR", "1", 1), true);

// Capturing starts with the object and ends with text(), which can therefore be called once per
// object. A new capture cannot begin while one is running, so a test that looks at the output
// several times keeps it in a string.
struct Captured {
  Captured() { testing::internal::CaptureStderr(); }
  std::string text() { return testing::internal::GetCapturedStderr(); }
};

// Goes on one character after each hit, so overlapping matches would count as well.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

board::PanelSpec panel(unsigned bpp, unsigned xres = 32, unsigned yres = 24) { return {xres, yres, bpp}; }

TEST(LcdDriver, SixteenBitPixelsComposeRgb565AndLeaveNeighboursAlone) {
  VirtualPanel p(panel(16));
  // The neighbours are drawn first and the pixel between them last, so a store wider than two
  // bytes would damage one of them.
  zelk_api_lcd_draw_pixel(11, 3, 255, 255, 255, 255);
  zelk_api_lcd_draw_pixel(9, 3, 255, 255, 255, 255);
  zelk_api_lcd_draw_pixel(10, 3, 255, 255, 0, 0);
  EXPECT_EQ(p.raw(10, 3), 0xF800u);
  EXPECT_EQ(p.raw(11, 3), 0xFFFFu);  // both bytes of each neighbour kept
  EXPECT_EQ(p.raw(9, 3), 0xFFFFu);
  // Red 8 >> 3, green 4 >> 2 and blue 8 >> 3 are each 1. Shifted to bits 11, 5 and 0 they give
  // 0x0800 + 0x0020 + 0x0001 = 0x0821.
  zelk_api_lcd_draw_pixel(0, 0, 0, 8, 4, 8);  // the lowest bit of each field
  EXPECT_EQ(p.raw(0, 0), 0x0821u);
  uint8_t r = 1, g = 1, b = 1;
  zelk_api_lcd_get_pixel(10, 3, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0xF8, 0, 0}));  // top bits, no replication
}

TEST(LcdDriver, ThirtyTwoBitPixelsCarryAlphaInTheTransparencyField) {
  VirtualPanel p(panel(32));
  zelk_api_lcd_draw_pixel(1, 2, 0x80, 0x12, 0x34, 0x56);
  EXPECT_EQ(p.raw(1, 2), 0x80123456u);
  uint8_t r = 0, g = 0, b = 0;
  zelk_api_lcd_get_pixel(1, 2, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{0x12, 0x34, 0x56}));
}

TEST(LcdDriver, PointsOutsideTheBoundsAreIgnored) {
  VirtualPanel p(panel(16));
  // The last pixel of a 32 by 24 panel, still inside.
  zelk_api_lcd_draw_pixel(31, 23, 255, 255, 255, 255);
  EXPECT_EQ(p.lit(), (std::vector<std::string>{"31,23"}));
  // One point past the right edge, one past the bottom, and one with the value that -1 takes as an
  // unsigned coordinate.
  for (auto [x, y] : {std::pair{32u, 0u}, {0u, 24u}, {0xFFFFFFFFu, 5u}}) zelk_api_lcd_draw_pixel(x, y, 255, 255, 255, 255);
  EXPECT_EQ(p.lit().size(), 1u);
  // The sevens are markers: reading outside the panel must leave the caller's variables as they
  // were.
  uint8_t r = 7, g = 7, b = 7;
  zelk_api_lcd_get_pixel(32, 0, &r, &g, &b);
  EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{7, 7, 7}));
}

TEST(LcdDriver, UnsupportedDepthIsLoggedOnEveryPixelAndStoresNothing) {
  VirtualPanel p(panel(24));
  Captured log;
  zelk_api_lcd_draw_pixel(1, 1, 255, 255, 255, 255);
  zelk_api_lcd_draw_pixel(2, 1, 255, 255, 255, 255);
  uint8_t r = 7, g = 7, b = 7;
  zelk_api_lcd_get_pixel(1, 1, &r, &g, &b);
  // Two draws and one read make three records, so the message is not limited to the first time.
  EXPECT_EQ(count(log.text(), "<3> [lcd] 24 bits per pixel not supported yet"), 3u);
  EXPECT_TRUE(p.lit().empty());
  EXPECT_EQ(r, 7);
}

TEST(LcdDriver, StartupClearPaintsTheWholePanelBlackWithFullAlpha) {
  VirtualPanel p(panel(32, 5, 4));
  // The white pixel gives the clear something to overwrite. Closing the driver afterwards means
  // that clear_lcd has to open the device itself, as at start-up.
  zelk_api_lcd_draw_pixel(2, 2, 255, 255, 255, 255);
  close_lcd();
  clear_lcd();
  const board::ScreenView s = p.screen();
  for (unsigned y = 0; y < 4; ++y) {
    for (unsigned x = 0; x < 5; ++x) EXPECT_EQ(s.raw(x, y), 0xFF000000u) << x << "," << y;
  }
}

TEST(LcdDriver, OpenFailuresAreLoggedAndRetriedOnTheNextPixel) {
  TempDir root;
  ::setenv("ZELK_ROOT", root.path().c_str(), 1);
  // With the kernel backend the calls reach real files below ZELK_ROOT instead of the virtual
  // board. Closing the driver next makes the following pixel open the device again.
  dev::set_backend(&dev::kernel_backend());
  close_lcd();
  {
    Captured log;
    zelk_api_lcd_draw_pixel(0, 0, 255, 1, 2, 3);
    EXPECT_NE(log.text().find("<3> [lcd] Can not open framebuffer device: No such file or directory"), std::string::npos);
  }
  std::filesystem::create_directories(root / "dev");
  // A plain file can be opened but does not know the framebuffer ioctl, so the start gets one step
  // further and fails there.
  ASSERT_TRUE(write_file(root / "dev/fb0", "not a framebuffer"));
  {
    Captured log;
    EXPECT_EQ(initFrameBuffer(), -1);
    EXPECT_NE(log.text().find("<3> [lcd] Error reading variable information: Inappropriate ioctl for device"),
              std::string::npos);
  }
  // The descriptor must not stay open after the failed query: -1 is what lets the next call try
  // again.
  EXPECT_EQ(lcd_driver.fd, -1);
  // The backend and ZELK_ROOT are global to the process and would otherwise reach into later
  // tests.
  dev::set_backend(nullptr);
  ::unsetenv("ZELK_ROOT");
}

// The decoder takes one byte at a time. It returns the finished code point, or minus the number of
// bytes still awaited. For C3 A9 the first byte gives -1 and keeps 3, the second gives 3 << 6 |
// 0x29 = 0xE9.
TEST(LcdDriver, Utf8DecoderSequences) {
  const struct {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> results;
  } cases[] = {
      {{0x41}, {0x41}},
      {{0xC3, 0xA9}, {-1, 0xE9}},
      {{0xE2, 0x82, 0xAC}, {-2, -1, 0x20AC}},
      {{0xF0, 0x9F, 0x98, 0x80}, {-3, -2, -1, 0x1F600}},
      {{0xF8}, {0x38}},                 // outside a sequence: the low 6 bits
      {{0xFF}, {0x3F}},
      {{0xC3, 0x41}, {-1, 0xC1}},       // continuation bytes are not checked
      {{0x80, 0x80}, {-1, 0}},          // a stray continuation byte starts a sequence
  };
  for (const auto& c : cases) {
    utf8_reset();
    std::vector<int32_t> got;
    for (uint8_t b : c.bytes) got.push_back(utf8_next_b(b));
    EXPECT_EQ(got, c.results) << testing::PrintToString(c.bytes);
  }
  utf8_reset();
  // E2 announces two more bytes. Without the reset, 'x' would be taken as one of them.
  utf8_next_b(0xE2);
  utf8_reset();  // a reset drops a sequence in progress
  EXPECT_EQ(utf8_next_b('x'), 'x');
}

class LcdFont : public testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    ASSERT_GE(initFrameBuffer(), 0);  // loads the default face
    utf8_reset();
  }
  // Width of one character, measured.
  static uint16_t width_of(uint8_t c) {
    uint16_t w = 0, h = 0;
    utf8_reset();
    return linux_font_print_char(1, c, 0, 0, {}, &w, &h);
  }
  VirtualPanel panel_{panel(16, 120, 80)};
};

TEST_F(LcdFont, DefaultFaceLoadsAtOpeningWithHeight36) {
  EXPECT_EQ(lcd_state.lcd_font_height, 36);
  EXPECT_NE(lcd_driver.face, nullptr);
  // A height that differs from the default 36 would reveal a reset that took place after all.
  lcd_state.lcd_font_height = 5;
  Captured log;
  EXPECT_EQ(linux_reset_font(nullptr, 0), 1);  // a face is there: nothing changes
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(lcd_state.lcd_font_height, 5);
}

TEST_F(LcdFont, MissingFontIsLoggedAndKeepsSizeAndFace) {
  FT_Face before = lcd_driver.face;
  // An empty name is the font folder itself.
  for (const char* name : {"nosuch.ttf", ""}) {
    Captured log;
    // The result is 1 even though the font cannot be loaded. The new height is taken over, the old
    // face stays in use.
    EXPECT_EQ(linux_reset_font(name, 20), 1);
    const std::string text = log.text();
    EXPECT_NE(text.find(std::string("<3> [lcd] ERR FT_New_Face /usr/share/fonts/truetype/") + name), std::string::npos)
        << name;
    // A name inside the folder that does not load must be reported as a load error, not as a name
    // that leads out.
    EXPECT_EQ(text.find("leads out"), std::string::npos) << name;
    EXPECT_EQ(lcd_state.lcd_font_height, 20);
    EXPECT_EQ(lcd_driver.face, before);
  }
  EXPECT_GT(width_of('A'), 0);
}

TEST_F(LcdFont, NamesLeadingOutOfTheFontFolderAreRefused) {
  // A font one level above the folder, reachable by "..".
  std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                             panel_.root() + "/usr/share/fonts/evil.ttf");
  FT_Face before = lcd_driver.face;
  // Out of the folder directly, by way of a subfolder, by an absolute path, and as the bare parent
  // folder.
  for (const char* name : {"../evil.ttf", "dejavu/../../evil.ttf", "/usr/share/fonts/evil.ttf", ".."}) {
    Captured log;
    linux_reset_font(name, 18);
    const std::string text = log.text();
    EXPECT_NE(text.find("leads out of /usr/share/fonts/truetype/"), std::string::npos) << name;
    // No load message means that the name was turned down before FreeType was asked to open
    // anything.
    EXPECT_EQ(text.find("FT_New_Face"), std::string::npos) << name;
    EXPECT_EQ(lcd_driver.face, before) << name;
  }
  // As with a missing font, the size is taken over although the name was refused.
  EXPECT_EQ(lcd_state.lcd_font_height, 18);
}

TEST_F(LcdFont, NamedFontInASubfolderReplacesTheFace) {
  linux_reset_font("dejavu/DejaVuSansMono.ttf", 24);
  EXPECT_EQ(lcd_state.lcd_font_height, 24);
  // The family name comes from the font file itself, which proves that the face was exchanged.
  EXPECT_STREQ(lcd_driver.face->family_name, "DejaVu Sans Mono");
}

TEST_F(LcdFont, SpaceHasWidthZeroAndLettersDrawInTheForegroundColour) {
  LcdGlyphStyle style;
  style.font_height = 20;
  zelk_api_lcd_set_font_sz(20);
  EXPECT_EQ(width_of(' '), 0);
  uint16_t w = 0, h = 0;
  utf8_reset();
  EXPECT_EQ(linux_font_print_char(1, 'A', 10, 30, style, &w, &h), w);  // measuring draws nothing
  EXPECT_GT(w, 5);
  EXPECT_TRUE(panel_.lit().empty());
  lcd_transform_color(0x07E0, &style.red, &style.green, &style.blue);  // green
  utf8_reset();
  linux_font_print_char(0, 'A', 10, 30, style, &w, &h);
  const std::vector<int> box = panel_.lit_box();
  EXPECT_EQ(box[0], 10);       // orientation 0 starts at x itself
  EXPECT_LE(box[3], 30);       // above the baseline reference y
  EXPECT_LE(box[2] - box[0] + 1, w);  // faint edge columns stay undrawn
  for (const std::string& point : panel_.lit()) {
    const auto comma = point.find(',');
    EXPECT_EQ(panel_.raw(std::stoul(point.substr(0, comma)), std::stoul(point.substr(comma + 1))), 0x07E0u);
  }
}

// The width reported is the extent along the text's direction: for text
// running upwards, the turned bitmap's rows.
TEST_F(LcdFont, TurnedOrientationsExchangeWidthAndHeight) {
  zelk_api_lcd_set_font_sz(20);
  LcdGlyphStyle style;
  style.font_height = 20;
  uint16_t w0 = 0, h0 = 0, w1 = 0, h1 = 0;
  utf8_reset();
  linux_font_print_char(1, 'l', 0, 0, style, &w0, &h0);
  style.orientation = 1;
  utf8_reset();
  linux_font_print_char(0, 'l', 40, 20, style, &w1, &h1);
  EXPECT_GT(h0, w0);  // a tall letter ...
  EXPECT_EQ(w1, w0);
  EXPECT_EQ(h1, h0);
  const std::vector<int> box = panel_.lit_box();
  EXPECT_GT(box[2] - box[0], box[3] - box[1]);  // ... lies on its side
  style.orientation = 0;  // the transform goes back to the identity
  utf8_reset();
  uint16_t w2 = 0, h2 = 0;
  linux_font_print_char(1, 'l', 0, 0, style, &w2, &h2);
  EXPECT_EQ(w2, w0);
  EXPECT_EQ(h2, h0);
}

TEST_F(LcdFont, BytesInsideAUtf8SequenceHaveWidthZero) {
  zelk_api_lcd_set_font_sz(20);
  utf8_reset();
  uint16_t w = 1, h = 0;
  EXPECT_EQ(linux_font_print_char(1, 0xC3, 0, 0, {}, &w, &h), 0);
  EXPECT_EQ(w, 0);
  EXPECT_GT(linux_font_print_char(1, 0xA9, 0, 0, {}, &w, &h), 0);  // é
}

}  // namespace
}  // namespace zelk::test
