// BMP decoding: the input is a drawing request (12 bytes: x, y, offsets and
// the largest size) and a picture stored in the project image, drawn onto a
// 160 x 120 panel.
#include <algorithm>

#include "tests/fuzz/fuzz.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_lcd_bmp.h"

namespace zelk::fuzz {
namespace {

constexpr uint32_t PICTURE = 0x20000;  // application address
constexpr size_t MAX_PICTURE = 0x10000;

Bytes bmp(uint16_t width, uint16_t height, uint8_t bits, uint32_t colours) {
  const uint32_t row = (width * bits + 31u) / 32 * 4;
  const uint32_t data = 54 + 4 * colours;
  Bytes f(data + row * height, 0);
  auto put = [&f](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> 8 * i);
  };
  f[0] = 'B';
  f[1] = 'M';
  put(2, static_cast<uint32_t>(f.size()), 4);
  put(10, data, 4);
  put(14, 40, 4);
  put(18, width, 4);
  put(22, height, 4);
  put(26, 1, 2);
  put(28, bits, 2);
  for (size_t i = 54; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 37);
  return f;
}

}  // namespace

void fuzz_init() {}

void fuzz_one(const uint8_t* data, size_t size) {
  Input in(data, size);
  BmpRequest r{};
  for (uint16_t* v : {&r.x, &r.y, &r.ox, &r.oy, &r.max_width, &r.max_height}) *v = in.u16();
  const Bytes picture = in.bytes(MAX_PICTURE);
  uint8_t* at = os_api_flash + FLASH_APP_BASE + PICTURE;
  std::fill(at, at + MAX_PICTURE + BMP_BUFFER_SIZE, 0xFF);
  std::copy(picture.begin(), picture.end(), at);
  lcd_proc2_defaults();
  lcd_state.lcd_width = 160;
  lcd_state.lcd_height = 120;
  bmp_state.bmp_mode = BMP_FROM_IMAGE;
  bmp_state.bmp_address = PICTURE;
  p2_sc_lcd_bmp_gen(r);
}

std::vector<Bytes> fuzz_seeds() {
  std::vector<Bytes> seeds;
  const Bytes whole = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  const Bytes clipped = {0, 150, 0, 110, 0, 3, 0, 2, 0, 20, 0, 20};
  struct Shape {
    uint16_t width, height;
    uint8_t bits;
    uint32_t colours;
  };
  for (const Shape& p : {Shape{8, 8, 1, 2}, {13, 7, 4, 16}, {33, 5, 8, 256}, {200, 3, 8, 0}}) {
    for (const Bytes& request : {whole, clipped}) seeds.push_back(request + bmp(p.width, p.height, p.bits, p.colours));
  }
  return seeds;
}

}  // namespace zelk::fuzz
