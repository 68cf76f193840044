// End to end on the virtual board: zelk runs the lcd example, and
// `zelkctl board screen` takes pictures of the panel from outside; the PNG
// is decoded with libpng and compared with the PPM.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "tools/zasm/zasm.h"
#include "tools/zlang/zlang.h"

namespace zelk::test {
namespace {

// Runs the assembled lcd example on a virtual board and judges the panel by the pictures zelkctl
// takes. The test polls until the logo's centre has its colour, then compares chosen points,
// counts white text pixels and has a Python script match the PNG against the PPM. parse_ppm must
// succeed before at() is used, and x and y must lie inside the picture.
struct Ppm {
  unsigned width = 0, height = 0;
  std::string pixels;  // RGB, row by row
  board::Rgb at(unsigned x, unsigned y) const {
    const size_t i = 3 * (static_cast<size_t>(y) * width + x);
    return {static_cast<uint8_t>(pixels[i]), static_cast<uint8_t>(pixels[i + 1]), static_cast<uint8_t>(pixels[i + 2])};
  }
};

// %n stores the header's length without counting as a match, hence three matches. It leaves out
// the whitespace byte that ends the header: "P6 320 240 255" is 14 characters, so pixels start at
// byte 15. A cut-off picture fails the size test, 3 * 320 * 240 = 230400 bytes here.
bool parse_ppm(const std::string& file, Ppm* p) {
  unsigned max = 0;
  int header = 0;
  if (std::sscanf(file.c_str(), "P6 %u %u %u%n", &p->width, &p->height, &max, &header) != 3 || max != 255) return false;
  p->pixels = file.substr(static_cast<size_t>(header) + 1);
  return p->pixels.size() == 3u * p->width * p->height;
}

// The RGB pixels of a PNG file, row by row, as libpng decodes them ("" when
// it cannot).
std::string decode_png(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return "";
  image.format = PNG_FORMAT_RGB;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) return "";
  return pixels;
}

// Returns -1 for a command that did not exit normally, a value no exit status can have.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 16-bit panel pixel cannot hold each 24-bit colour exactly, so a channel may be off by 8 but
// not by 9.
bool near(board::Rgb a, board::Rgb b) {
  return std::abs(a.r - b.r) <= 8 && std::abs(a.g - b.g) <= 8 && std::abs(a.b - b.b) <= 8;
}

std::string print(board::Rgb c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The example as assembled (.zs) and as compiled from the language (.zl).
class LcdProcessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LcdProcessTest, ExampleDrawsShapesTextAndItsPicture) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string source_dir = std::string(ZELK_SOURCE_DIR) + "/examples/lcd";
  const std::string source = source_dir + "/lcd." + GetParam();
  const zasm::Result app =
      std::string(GetParam()) == "zl" ? zlang::compile_file(source).image : zasm::assemble_file(source);
  ASSERT_TRUE(app.ok()) << app.error_text();
  TempDir wd, root, out;
  write_virtual_board_root(root.path());
  ASSERT_TRUE(write_flash_file(wd.path(), zasm::flash_image(app.image)));
  ZelkProcess zelk(virtual_board_run(wd.path(), root.path()));
  ASSERT_TRUE(zelk.started());
  ASSERT_TRUE(zelk.wait_for_log("[lcd] 320x240 (V 320x240) 16bpp")) << zelk.log();

  // The picture is drawn last: its centre tells the drawing is done.
  const std::string logo = read_file(source_dir + "/logo.bmp");
  ASSERT_EQ(logo.size(), 118u + 64 * 48);
  const auto entry = static_cast<uint8_t>(logo[118 + 64 * (47 - 24) + 32]);
  const board::Rgb logo_centre{static_cast<uint8_t>(logo[54 + 4 * entry + 2]), static_cast<uint8_t>(logo[54 + 4 * entry + 1]),
                               static_cast<uint8_t>(logo[54 + 4 * entry])};
  const std::string zelkctl = std::string(ZELK_TOOLS_DIR) + "/zelkctl -C " + wd.path() + " board screen ";
  Ppm screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run(zelkctl + out / "screen.ppm" + " > /dev/null") == 0 && parse_ppm(read_file(out / "screen.ppm"), &screen) &&
        near(screen.at(20 + 32, 60 + 24), logo_centre)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // The centre shows while the picture's last rows are still being drawn:
  // wait until two pictures in turn are the same.
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Ppm again;
    if (run(zelkctl + out / "again.ppm" + " > /dev/null") != 0 || !parse_ppm(read_file(out / "again.ppm"), &again))
      continue;
    const bool still = again.pixels == screen.pixels;
    screen = again;
    if (still) break;
  }
  ASSERT_EQ(screen.width, 320u);
  ASSERT_EQ(screen.height, 240u);
  ASSERT_TRUE(near(screen.at(52, 84), logo_centre)) << print(screen.at(52, 84)) << zelk.log();

  const board::Rgb white{255, 255, 255}, dark_blue{0, 0, 132}, red{255, 0, 0}, green{0, 255, 0}, yellow{255, 255, 0};
  const struct {
    unsigned x, y;
    board::Rgb colour;
  } points[] = {
      {12, 200, dark_blue}, {160, 150, dark_blue},  // background
      {3, 100, white},      {5, 100, white},      {160, 236, white},  // the 3-pixel frame
      {6, 100, dark_blue},  {20, 120, yellow},    {140, 220, yellow},  // the line's ends
      {220, 185, green},    {260, 150, green},    {260, 185, red},  // the box
      {20, 60, dark_blue},  // the picture's corner: entry 0 is the background colour
  };
  for (const auto& p : points) {
    EXPECT_TRUE(near(screen.at(p.x, p.y), p.colour)) << p.x << "," << p.y << ": " << print(screen.at(p.x, p.y));
  }
  // White text in the title box and after the greeting's point.
  auto white_in = [&](unsigned x0, unsigned y0, unsigned x1, unsigned y1) {
    int n = 0;
    for (unsigned y = y0; y <= y1; ++y) {
      for (unsigned x = x0; x <= x1; ++x) n += screen.at(x, y) == white;
    }
    return n;
  };
  EXPECT_GT(white_in(60, 12, 260, 48), 100);
  EXPECT_EQ(white_in(8, 12, 40, 48), 0);  // centred: nothing at the box's left
  EXPECT_GT(white_in(160, 90, 310, 125), 100);

  // The PNG decodes to the same pixels as the PPM, and is compressed.
  ASSERT_EQ(run(zelkctl + out / "screen.png" + " > /dev/null"), 0);
  const std::string png_pixels = decode_png(out / "screen.png");
  EXPECT_EQ(png_pixels.size(), screen.pixels.size());
  EXPECT_TRUE(png_pixels == screen.pixels) << "the PNG's pixels differ from the PPM's";
  EXPECT_LT(std::filesystem::file_size(out / "screen.png"), 20000u);
  EXPECT_NE(run(std::string(ZELK_TOOLS_DIR) + "/zelkctl -C " + wd.path() + " board screen /nonexistent/dir/x.png 2> /dev/null"), 0);

  EXPECT_TRUE(log_lines_with(zelk.log(), "<3> [lcd]").empty()) << zelk.log();
  EXPECT_EQ(zelk.log().find("Sanitizer"), std::string::npos) << zelk.log();
}

INSTANTIATE_TEST_SUITE_P(Source, LcdProcessTest, ::testing::Values("zs", "zl"));

}  // namespace
}  // namespace zelk::test
