// Display throughput on the virtual panel (320 x 240): pixels per second of
// full-screen fills at 16 and 32 bits per pixel, of wide lines, of text
// drawn through FreeType with DejaVu Sans, and of an 8-bit bitmap.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "src/lcd.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_lcd_bmp.h"
#include "zelk/OS_API/src/os_api_lcd_text.h"

namespace {

using zelk::test::VirtualPanel;

constexpr uint16_t W = 320, H = 240;

void BM_Fill(benchmark::State& state) {
  // The benchmark argument is the panel's bits per pixel, 16 or 32.
  VirtualPanel panel({W, H, static_cast<unsigned>(state.range(0))});
  lcd_proc2_defaults();
  for (auto _ : state) {
    lcd_set_forecolor(static_cast<uint16_t>(state.iterations()));
    p2_lcd_fill(0, 0, W, H);
  }
  // kIsRate divides the total by the elapsed time; one fill counts as 320 x 240 = 76800 pixels.
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * W * H, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Fill)->Arg(16)->Arg(32);

void BM_WideLine(benchmark::State& state) {
  VirtualPanel panel({W, H, 16});
  lcd_proc2_defaults();
  // The width is set after the defaults call so that it holds whatever that call sets.
  lcd_state.lcd_linewidth = 5;
  // The line spans 290 by 190 pixels, a length of about 347, so at width 5 it covers roughly 1730
  // pixels.
  for (auto _ : state) p2_lcd_line(10, 10, 300, 200);
  // About (length x width) pixels each.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WideLine);

void BM_Text(benchmark::State& state) {
  VirtualPanel panel({W, H, 16});
  lcd_proc2_defaults();
  initFrameBuffer();
  linux_reset_font("dejavu/DejaVuSans.ttf", static_cast<uint16_t>(state.range(0)));
  const std::string text = "The quick brown fox jumps";
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // The length is passed as one byte, so a longer sample text must stay within 255 characters;
  // this one has 25.
  const auto len = static_cast<uint8_t>(text.size());
  p2_print_init();
  // The same text is printed at the same place each time, so the lit pixels after the loop are
  // those of a single print and can be multiplied by the iterations.
  for (auto _ : state) benchmark::DoNotOptimize(p2_lcd_print(0, 1, bytes, len, 2, 100));
  const size_t lit = panel.lit().size();  // the glyph pixels one print stores
  state.counters["chars/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * len, benchmark::Counter::kIsRate);
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(lit), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Text)->Arg(12)->Arg(24)->Arg(48);

void BM_Bitmap(benchmark::State& state) {
  VirtualPanel panel({W, H, 16});
  lcd_proc2_defaults();
  lcd_state.lcd_width = W;
  lcd_state.lcd_height = H;
  // A 320 x 240 picture of 8 bits per pixel with a 256-entry table.
  const uint32_t data = 54 + 1024, at = 0x10000;
  // The pixels start at 54 header bytes + 256 x 4 table bytes = 1078. The vector starts zeroed, so
  // the colour table stays all zero. Rows of 320 bytes are already a multiple of 4 and need no
  // padding.
  std::vector<uint8_t> f(data + W * H);
  f[0] = 'B';
  f[1] = 'M';
  // BMP fields are little-endian: 1078 is 0x436, stored as 0x36, 0x04.
  f[10] = data & 0xFF;
  f[11] = data >> 8;
  f[18] = W & 0xFF;
  f[19] = W >> 8;
  // The height of 240 fits in one byte; a panel higher than 255 would need the next byte too, as
  // the width does.
  f[22] = H;
  f[28] = 8;
  for (uint32_t i = 0; i < W * H; ++i) f[data + i] = static_cast<uint8_t>(i * 7);
  std::memcpy(os_api_flash + FLASH_APP_BASE + at, f.data(), f.size());
  bmp_state.bmp_mode = BMP_FROM_IMAGE;
  // The address is relative to FLASH_APP_BASE, which the copy above adds and this field leaves
  // out.
  bmp_state.bmp_address = at;
  for (auto _ : state) {
    // A nonzero result marks the run as failed, so a picture that was not drawn is not reported as
    // a speed.
    if (p2_sc_lcd_bmp_gen(BmpRequest{0, 0, 0, 0, W, H}) != 0) state.SkipWithError("not drawn");
  }
  state.counters["pixels/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * W * H, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Bitmap);

}  // namespace

BENCHMARK_MAIN();
