// Bitmaps drawn from the project image and from flash-disk files: the
// accepted formats, the colour tables, clipping, offsets, and damaged or
// truncated pictures (which must never be read past their data; the
// sanitizer build checks that).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "src/lcd.h"
#include "tests/support/fd_mem_disk.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/virtual_board_fixture.h"
#include "zelk/OS_API/src/os_api_fd.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_lcd_bmp.h"

using zelk::test::MemDisk;
using zelk::test::SyscallCall;
using zelk::test::VirtualPanel;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t PICTURE = 0x20000;  // application address of the test pictures

// Fields are in the byte order of a BMP colour table. In the 16-bit word blue takes the top five
// bits, green the middle six and red the low five: {0, 0, 255} becomes 0x001F and {255, 0, 0}
// becomes 0xF800.
struct Bgr {
  uint8_t b, g, r;
  // The colour word the picture's entry becomes.
  uint16_t word() const { return static_cast<uint16_t>((b >> 3) << 11 | (g >> 2) << 5 | (r >> 3)); }
};

// BMP fields are little-endian, so 0x1234 is stored as 34 12. Bits above 16 are dropped, and the
// caller must make sure that at + 1 is inside the file.
void put16(Bytes* f, size_t at, uint32_t v) {
  (*f)[at] = static_cast<uint8_t>(v);
  (*f)[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes* f, size_t at, uint32_t v) {
  put16(f, at, v & 0xFFFF);
  put16(f, at + 2, v >> 16);
}

// A BMP file: `rows` are pixel values, top row first; stored bottom row
// first, each row padded to 4 bytes, after a 40-byte header and the table.
Bytes bmp(const std::vector<std::vector<uint8_t>>& rows, uint8_t bits, const std::vector<Bgr>& table,
          uint16_t colours_used = 0, uint8_t compression = 0) {
  const uint32_t width = static_cast<uint32_t>(rows[0].size());
  const uint32_t height = static_cast<uint32_t>(rows.size());
  // Rounds the row's bits up to whole 32-bit units: 7 pixels of 4 bits are 28 bits, giving 4
  // bytes, and 7 of 8 bits are 56, giving 8.
  const uint32_t row_size = (width * bits + 31) / 32 * 4;
  // 14 bytes of file header and 40 of info header make 54; each table entry takes 4 bytes.
  const uint32_t data = 54 + 4 * static_cast<uint32_t>(table.size());
  Bytes f(data + row_size * height, 0);
  f[0] = 'B';
  f[1] = 'M';
  put32(&f, 2, static_cast<uint32_t>(f.size()));
  put32(&f, 10, data);
  put32(&f, 14, 40);
  put32(&f, 18, width);
  put32(&f, 22, height);
  put16(&f, 26, 1);
  put16(&f, 28, bits);
  put32(&f, 30, compression);
  // Written as given and not derived from the table, so a test can leave it 0, which stands for
  // the full table of the depth.
  put32(&f, 46, colours_used);
  for (size_t i = 0; i < table.size(); ++i) {
    f[54 + 4 * i] = table[i].b;
    f[55 + 4 * i] = table[i].g;
    f[56 + 4 * i] = table[i].r;
  }
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = f.data() + data + row_size * (height - 1 - y);
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t bit = x * bits;
      // The leftmost pixel takes the highest bits: at 4 bits, x = 0 is shifted by 4 and x = 1 by
      // 0. OR-ing works because the buffer starts as zeros, and a pixel value must fit in `bits`.
      row[bit / 8] |= static_cast<uint8_t>(rows[y][x] << (8 - bits - bit % 8));
    }
  }
  return f;
}

// Steps of 8 survive the loss of the low three bits, so up to 32 entries keep different colour
// words. Entry 1 is {0x88, 8, 247}. None of the 16 entries used by the tests is black, so each
// drawn pixel can be told from an unlit one.
std::vector<Bgr> grey_ramp(size_t n) {
  std::vector<Bgr> t;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint8_t>(i * 8);
    t.push_back({static_cast<uint8_t>(v ^ 0x80), v, static_cast<uint8_t>(255 - v)});
  }
  return t;
}

class LcdBmp : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    lcd_state.lcd_width = 160;
    lcd_state.lcd_height = 120;
  }

  // The calls take application addresses, which count from FLASH_APP_BASE, so the base is added
  // here. Nothing erases the old bytes behind a shorter picture.
  static void store(const Bytes& file, uint32_t address = PICTURE) {
    std::memcpy(os_api_flash + FLASH_APP_BASE + address, file.data(), file.size());
  }
  // Draws the picture at `address` (or the selected file); the result.
  static uint8_t draw(const char* call, uint32_t address, uint16_t x, uint16_t y, uint16_t ox = 0, uint16_t oy = 0,
                      uint16_t mw = 0xFFFF, uint16_t mh = 0xFFFF) {
    SyscallCall c;
    c.u32(0, address);
    // Six 16-bit values at 4 to 15: position, offset into the picture, maximum size. The address
    // takes the first four bytes and the result's slot follows at 16.
    for (auto [off, v] : {std::pair{4u, x}, {6u, y}, {8u, ox}, {10u, oy}, {12u, mw}, {14u, mh}}) c.u16(off, v);
    // Starts as 0xAA, which is neither result code, so a call that returns without writing it
    // fails the check.
    const uint32_t r = c.var(16, 1, 0xAA);
    c.call(call);
    return static_cast<uint8_t>(SyscallCall::load(r, 1));
  }
  static uint8_t draw_image(uint16_t x, uint16_t y, uint16_t ox = 0, uint16_t oy = 0, uint16_t mw = 0xFFFF,
                            uint16_t mh = 0xFFFF) {
    return draw("p2_sc_lcd_bmp", PICTURE, x, y, ox, oy, mw, mh);
  }
  // The colour words of the screen rectangle, top row first.
  static std::vector<std::vector<uint16_t>> words(int x0, int y0, int w, int h) {
    std::vector<std::vector<uint16_t>> out(h, std::vector<uint16_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) out[y][x] = lcd_get_pixel(static_cast<uint16_t>(x0 + x), static_cast<uint16_t>(y0 + y));
    }
    return out;
  }
  // Turns pixel values into the colour words that words() should read back. Each value indexes
  // `colours` unchecked, so the list must cover the largest one.
  static std::vector<std::vector<uint16_t>> expected(const std::vector<std::vector<uint8_t>>& rows,
                                                     const std::vector<uint16_t>& colours) {
    std::vector<std::vector<uint16_t>> out;
    for (const auto& row : rows) {
      out.emplace_back();
      for (uint8_t v : row) out.back().push_back(colours[v]);
    }
    return out;
  }
  static std::vector<uint16_t> words_of(const std::vector<Bgr>& table) {
    std::vector<uint16_t> w;
    for (const Bgr& c : table) w.push_back(c.word());
    return w;
  }

  VirtualPanel panel_{{160, 120, 16}};
};

// Uses each value from 0 to 15, so one wrong table entry shows. The odd width of 7 makes a 4-bit
// row end in the middle of a byte.
const std::vector<std::vector<uint8_t>> PATTERN = {
    {0, 1, 2, 3, 4, 5, 6},
    {7, 8, 9, 10, 11, 12, 13},
    {14, 15, 0, 1, 2, 3, 4},
};

TEST_F(LcdBmp, EightAndFourBitPicturesDrawTheirColourTables) {
  for (uint8_t bits : {8, 4}) {
    SCOPED_TRACE(int{bits});
    const std::vector<Bgr> table = grey_ramp(16);
    store(bmp(PATTERN, bits, table));
    EXPECT_EQ(draw_image(5, 6), 0);
    EXPECT_EQ(words(5, 6, 7, 3), expected(PATTERN, words_of(table)));
    // The box has inclusive corners: 5 + 7 - 1 = 11 and 6 + 3 - 1 = 8.
    EXPECT_EQ(panel_.lit_box(), (std::vector<int>{5, 6, 11, 8}));
  }
}

TEST_F(LcdBmp, ColoursUsedLimitsTheTableAndOlderEntriesStay) {
  const std::vector<Bgr> first = grey_ramp(16);
  store(bmp(PATTERN, 4, first));  // colours used 0: all 16 entries read
  ASSERT_EQ(draw_image(0, 0), 0);
  const std::vector<Bgr> second = {{0, 0, 255}, {255, 0, 0}};
  // This file carries two entries and says so, while its pixels use values up to 15. Values 2 to
  // 15 must then take the entries that the first picture loaded.
  store(bmp(PATTERN, 4, second, 2));
  ASSERT_EQ(draw_image(0, 10), 0);
  std::vector<uint16_t> colours = words_of(first);
  colours[0] = second[0].word();
  colours[1] = second[1].word();
  EXPECT_EQ(words(0, 10, 7, 3), expected(PATTERN, colours));
}

TEST_F(LcdBmp, OneBitPicturesUseTheDrawingColours) {
  lcd_set_forecolor(0x07E0);
  lcd_set_backcolor(0x001F);
  // Ten pixels make each row run into a second byte. The file's own table has other colours than
  // the drawing colours, so using it by mistake would show.
  const std::vector<std::vector<uint8_t>> rows = {{1, 0, 1, 1, 0, 0, 0, 0, 1, 1}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 1}};
  store(bmp(rows, 1, {{10, 20, 30}, {40, 50, 60}}));
  ASSERT_EQ(draw_image(2, 2), 0);
  EXPECT_EQ(words(2, 2, 10, 2), expected(rows, {0x001F, 0x07E0}));
}

TEST_F(LcdBmp, OffsetsAndMaximumSizeSelectThePart) {
  std::vector<std::vector<uint8_t>> rows(20, std::vector<uint8_t>(21));
  for (int y = 0; y < 20; ++y) {
    // The parity makes a checkerboard, so an offset that is wrong by one pixel in x or in y alone
    // inverts the whole part.
    for (int x = 0; x < 21; ++x) rows[y][x] = static_cast<uint8_t>((x * 7 + y * 3) % 2);
  }
  // The background is not 0, so background pixels count as lit too and the box below covers the
  // full part.
  lcd_set_backcolor(0x0001);
  store(bmp(rows, 1, {}));
  // x offset 3: pixel 3 of the first byte, bit 4, is the first drawn.
  ASSERT_EQ(draw_image(30, 40, 3, 5, 9, 4), 0);
  std::vector<std::vector<uint8_t>> part;
  // Offset 3, 5 with maximum size 9 x 4 selects columns 3 to 11 of rows 5 to 8.
  for (int y = 5; y < 9; ++y) part.emplace_back(rows[y].begin() + 3, rows[y].begin() + 12);
  EXPECT_EQ(words(30, 40, 9, 4), expected(part, {0x0001, 0xFFFF}));
  EXPECT_EQ(panel_.lit_box(), (std::vector<int>{30, 40, 38, 43}));
}

TEST_F(LcdBmp, TheDeclaredPanelClipsAndPositionsComeFirst) {
  // The declared width is now smaller than the real panel, so drawing past column 127 would be
  // visible. From x = 100 the 64-pixel row would otherwise reach the panel's edge.
  lcd_state.lcd_width = 128;
  std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(64, 1));
  store(bmp(rows, 8, grey_ramp(2)));
  ASSERT_EQ(draw_image(100, 0), 0);
  EXPECT_EQ(panel_.lit_box(), (std::vector<int>{100, 0, 127, 3}));  // 28 columns
  // Each case puts one value exactly at its limit: x at the declared width, y at the height, the
  // offsets at the picture's width and height, then a maximum width and height of 0. Nothing to
  // draw is a success, so the result is 0.
  const struct {
    uint16_t x, y, ox, oy, mw, mh;
  } nothing[] = {{128, 0, 0, 0, 9, 9}, {0, 120, 0, 0, 9, 9}, {0, 0, 64, 0, 9, 9}, {0, 0, 0, 4, 9, 9},
                 {0, 0, 0, 0, 0, 9}, {0, 0, 0, 0, 9, 0}};
  // A new panel, since panel_ still shows the clipped picture drawn above.
  VirtualPanel fresh({160, 120, 16});
  for (const auto& n : nothing) EXPECT_EQ(draw_image(n.x, n.y, n.ox, n.oy, n.mw, n.mh), 0);
  EXPECT_TRUE(fresh.lit().empty());
}

TEST_F(LcdBmp, UnacceptedPicturesGiveOneAndDrawNothing) {
  const std::vector<std::vector<uint8_t>> rows = {{1, 1}, {1, 1}};
  // Three valid pictures, each spoiled in one field: a depth of 24, compression 1 and a wrong
  // signature.
  Bytes deep = bmp(rows, 8, grey_ramp(2));
  put16(&deep, 28, 24);
  Bytes packed = bmp(rows, 8, grey_ramp(2), 0, 1);
  Bytes unsigned_file = bmp(rows, 8, grey_ramp(2));
  unsigned_file[0] = 'X';
  for (const Bytes& f : {deep, packed, unsigned_file}) {
    store(f);
    EXPECT_EQ(draw_image(0, 0), 1);
  }
  store(deep);
  EXPECT_EQ(draw_image(160, 0), 0);  // outside the panel: the position checks come first
  EXPECT_TRUE(panel_.lit().empty());
  // A header that would run past the end of the flash is not read.
  EXPECT_EQ(draw("p2_sc_lcd_bmp", FLASH_SIZE - FLASH_APP_BASE - 20, 0, 0), 1);
}

// Adds a freshly formatted and mounted disk to each test. disk_ is a member, so it exists before
// SetUp formats it.
class LcdBmpFile : public LcdBmp {
 protected:
  void SetUp() override {
    LcdBmp::SetUp();
    ASSERT_EQ(os_api_fd_format(200, 16, 0), 0);
    ASSERT_EQ(os_api_fd_mount(), 0);
  }
  // The file "pic.bmp" holding `content`, open as file 0, pointer at `from`.
  static void file(const Bytes& content, uint32_t from = 1) {
    const uint8_t name[] = "pic.bmp";
    // The file calls act on the selected file number, so it is set before the close, the open and
    // the writes. Results of close and delete are ignored because on first use there is nothing to
    // close or delete.
    fd_state.fd_file_num = 0;
    os_api_fd_close();
    os_api_fd_delete(name, 7);
    ASSERT_EQ(os_api_fd_create(name, 7), 0);
    ASSERT_EQ(os_api_fd_open(name, 7), 0);
    // One call takes at most 255 bytes, as its length is a uint8_t: 700 bytes go out as 255, 255
    // and 190.
    for (size_t at = 0; at < content.size(); at += 255) {
      const size_t n = std::min<size_t>(255, content.size() - at);
      ASSERT_EQ(os_api_fd_setdata(content.data() + at, static_cast<uint8_t>(n)), 0);
    }
    // Pointers count from 1, and writing has moved this one to the end. A failed ASSERT in this
    // helper leaves the helper but not the calling test.
    ASSERT_EQ(os_api_fd_setpointer(from), 0);
  }
  static uint8_t draw_file(uint16_t x, uint16_t y, uint16_t ox = 0, uint16_t oy = 0, uint16_t mw = 0xFFFF,
                           uint16_t mh = 0xFFFF) {
    return draw("p2_sc_lcd_bmpfromfile", 0, x, y, ox, oy, mw, mh);
  }

  MemDisk disk_;
};

TEST_F(LcdBmpFile, FileDrawsLikeTheImageFromItsPointerAndLeavesThePointerPastTheRead) {
  std::vector<std::vector<uint8_t>> rows(90, std::vector<uint8_t>(150));
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 150; ++x) rows[y][x] = static_cast<uint8_t>((x / 10 + y / 9) % 16);
  }
  const Bytes picture = bmp(rows, 8, grey_ramp(16));
  store(picture);
  ASSERT_EQ(draw_image(0, 0, 20, 30, 100, 40), 0);
  // The whole screen is compared, so stray pixels outside the drawn part count as well.
  const auto from_image = words(0, 0, 160, 120);
  Bytes content(300 + picture.size(), 'x');  // the picture starts at file byte 301
  std::copy(picture.begin(), picture.end(), content.begin() + 300);
  file(content, 301);
  VirtualPanel fresh({160, 120, 16});
  ASSERT_EQ(draw_file(0, 0, 20, 30, 100, 40), 0);
  EXPECT_EQ(words(0, 0, 160, 120), from_image);
  // The last byte read: the top drawn row (row 29 of the picture) ends at
  // column 119, stored 60 rows above the bottom row.
  const uint32_t row_size = 152, data = 54 + 64;
  // Counts the picture bytes up to and including column 119 of the top drawn row, which is read
  // last. Rows are stored bottom first, so with y offset 30 there are 90 - 30 - 1 = 59 full rows
  // before it: 118 + 152 * 59 + 120 = 9206. The pointer counts from 1 and ends one past that, at
  // 300 + 9206 + 1 = 9507.
  const uint32_t last = data + row_size * (90 - 30 - 1) + 120;
  EXPECT_EQ(fd_state.fd_file[0].pointer, 300 + last + 1);
}

TEST_F(LcdBmpFile, MissingOrShortFilesEndSafely) {
  fd_state.fd_file_num = 3;  // nothing open
  EXPECT_EQ(draw_file(0, 0), 1);
  fd_state.fd_file_num = 0;
  std::vector<std::vector<uint8_t>> rows(40, std::vector<uint8_t>(40, 1));
  const Bytes picture = bmp(rows, 8, grey_ramp(2));
  file(Bytes(picture.begin(), picture.begin() + 40));  // a part of the header
  EXPECT_EQ(draw_file(0, 0), 1);
  // Pixels start at 62, so 638 bytes of them remain: 15 full rows of 40 and 38 bytes of the next.
  // The header is whole, so the result is 0, and the pointer stops one past the last byte.
  file(Bytes(picture.begin(), picture.begin() + 700));  // the rows stop part-way
  EXPECT_EQ(draw_file(0, 0), 0);
  EXPECT_EQ(fd_state.fd_file[0].pointer, 701u);
}

// Pictures with random header fields and contents, from both sources: every
// call ends with 0 or 1, and nothing is read outside the picture's data.
TEST_F(LcdBmpFile, DamagedPicturesNeverReadOutsideTheirData) {
  std::mt19937 rng(7);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  for (int i = 0; i < 120; ++i) {
    Bytes f(54 + rng() % 600);
    for (uint8_t& b : f) b = byte();
    f[0] = 'B';
    f[1] = 'M';
    // Mostly accepted depths, with 24 mixed in; together with the rare compression flag below,
    // both refused and drawn pictures occur.
    f[28] = std::vector<uint8_t>{1, 4, 8, 24}[rng() % 4];
    f[30] = rng() % 8 == 0 ? 1 : 0;
    // Half the time the low 16 bits of width or height get a value below 300, closer to a real
    // picture; the upper halves stay random.
    if (rng() % 2 == 0) put16(&f, 18, rng() % 300);
    if (rng() % 2 == 0) put16(&f, 22, rng() % 300);
    if (rng() % 2 == 0) f[12] = 0;
    store(f);
    // Ranges go slightly past the 160 x 120 panel, so some positions are outside it.
    const uint16_t x = rng() % 170, y = rng() % 130;
    EXPECT_LE(draw_image(x, y, rng() % 50, rng() % 50), 1);
    file(f);
    EXPECT_LE(draw_file(x, y, rng() % 50, rng() % 50), 1);
    // One past the last byte is the furthest the pointer may get, however large the size or data
    // offset the header claims.
    EXPECT_LE(fd_state.fd_file[0].pointer, f.size() + 1);
  }
}

}  // namespace
