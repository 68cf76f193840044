// The display's host side: the framebuffer and FreeType glyphs.
#include "src/lcd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string_view>
#include <utility>

#include "src/device.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/zelk_api.h"

LcdDriver lcd_driver;

namespace {

constexpr const char* FRAMEBUFFER = "/dev/fb0";
constexpr int CLEAR_WAIT_TRIES = 1200;
constexpr uint32_t CLEAR_WAIT_MS = 5;
constexpr uint8_t GLYPH_THRESHOLD = 126;  // grey values above it are drawn

zelk::dev::Backend& fb_device() { return zelk::dev::early_backend(); }

bool depth_supported(uint32_t bpp) { return bpp == 16 || bpp == 32; }

// Byte offset of the pixel (x, y), or -1 when it would not lie inside the
// mapping (a driver reporting a row length the memory does not hold).
long pixel_offset(uint32_t x, uint32_t y) {
  const LcdDriver& d = lcd_driver;
  const uint64_t bytes = d.vinfo.bits_per_pixel / 8;
  // Rows are line_length bytes apart, which may be more than the visible pixels take: with 1024
  // bytes per row at 16 bpp, pixel (3, 2) is at 2048 + 6 = 2054.
  const uint64_t at = uint64_t{d.finfo.line_length} * y + uint64_t{x} * bytes;
  return at + bytes <= d.finfo.smem_len ? static_cast<long>(at) : -1;
}

bool usable(const fb_bitfield& f, uint32_t bpp) { return f.length > 0 && f.length <= 8 && f.offset + f.length <= bpp; }

// Keeps the top bits of the channel: 200 in a 5-bit field at offset 11 is 200 >> 3 = 25, then 25
// << 11 = 51200.
uint32_t field_value(uint8_t input, const fb_bitfield& f, uint32_t bpp) {
  return usable(f, bpp) ? static_cast<uint32_t>(input >> (8 - f.length)) << f.offset : 0;
}

// Reverses field_value; the cast to a byte drops the bits of higher fields. The low bits lost on
// writing come back as zeros, so 203 in a 5-bit field reads as 200.
uint8_t field_channel(uint32_t value, const fb_bitfield& f, uint32_t bpp) {
  if (f.length > 8 || f.offset >= bpp) return 0;
  return static_cast<uint8_t>((value >> f.offset) << (8 - f.length));
}

// Inside the bounds of an open framebuffer of a supported depth (the depth
// is logged otherwise); the pixel's byte offset.
bool locate_pixel(uint32_t x, uint32_t y, long* at) {
  if (initFrameBuffer() < 0) return false;
  const LcdDriver& d = lcd_driver;
  // Also rejects glyph pixels left of or above the screen: draw_glyph casts -1 to 4294967295.
  if (x >= d.xres || y >= d.yres) return false;
  if (!depth_supported(d.vinfo.bits_per_pixel)) {
    ZLOG_ERR("[lcd] %d bits per pixel not supported yet", d.vinfo.bits_per_pixel);
    return false;
  }
  *at = pixel_offset(x, y);
  return *at >= 0;
}

// "/usr/share/fonts/truetype/" + name must stay inside that folder (an
// empty name names the folder itself, which FreeType then refuses).
bool font_name_allowed(std::string_view name) {
  if (!name.empty() && name.front() == '/') return false;
  size_t at = 0;
  while (at <= name.size()) {
    // Only a whole component counts: "a/../b.ttf" is refused, "a..b.ttf" passes. The last round
    // sets at to size + 1, which ends the loop.
    const size_t slash = std::min(name.find('/', at), name.size());
    if (name.substr(at, slash - at) == "..") return false;
    at = slash + 1;
  }
  return true;
}

// Rotates glyphs counter-clockwise by quarter turns, with a matrix in 16.16 fixed point where
// 65536 is 1.0. The face keeps its transform between glyphs, so orientation 0 has to clear it.
void set_orientation_transform(uint8_t orientation) {
  if (orientation == 0 || orientation > 3) {
    FT_Set_Transform(lcd_driver.face, nullptr, nullptr);
    return;
  }
  const double angle = orientation * std::numbers::pi / 2;
  FT_Matrix m;
  m.xx = static_cast<FT_Fixed>(std::cos(angle) * 65536);
  m.xy = static_cast<FT_Fixed>(-std::sin(angle) * 65536);
  m.yx = static_cast<FT_Fixed>(std::sin(angle) * 65536);
  m.yy = static_cast<FT_Fixed>(std::cos(angle) * 65536);
  FT_Set_Transform(lcd_driver.face, &m, nullptr);
}

void draw_glyph(const FT_Bitmap& bitmap, int32_t col0, int32_t row0, const LcdGlyphStyle& s) {
  // The bitmap width is the row stride; a pitch below it would not hold the rows.
  if (bitmap.buffer == nullptr || static_cast<unsigned>(std::abs(bitmap.pitch)) < bitmap.width) return;
  for (unsigned r = 0; r < bitmap.rows; ++r) {
    for (unsigned c = 0; c < bitmap.width; ++c) {
      const uint8_t grey = bitmap.buffer[r * bitmap.width + c];
      if (grey > GLYPH_THRESHOLD) {
        zelk_api_lcd_draw_pixel(static_cast<uint32_t>(col0 + static_cast<int32_t>(c)),
                                static_cast<uint32_t>(row0 + static_cast<int32_t>(r)), grey, s.red, s.green,
                                s.blue);
      }
    }
  }
}

}  // namespace

int initFrameBuffer() {
  LcdDriver& d = lcd_driver;
  if (d.fd >= 0) return d.fd;
  d.fd = fb_device().open(FRAMEBUFFER, O_RDWR);
  if (d.fd < 0) {
    // Said once, not on every retry, until the reason changes.
    if (errno != d.open_errno) ZLOG_ERR("[lcd] Can not open framebuffer device: %s", std::strerror(errno));
    d.open_errno = errno;
    close_lcd();
    return -1;
  }
  d.open_errno = 0;
  if (fb_device().ioctl(d.fd, FBIOGET_VSCREENINFO, &d.vinfo) != 0) {
    ZLOG_ERR("[lcd] Error reading variable information: %s", std::strerror(errno));
    close_lcd();
    return -1;
  }
  if (fb_device().ioctl(d.fd, FBIOGET_FSCREENINFO, &d.finfo) != 0) {
    ZLOG_ERR("[lcd] Error reading fixed information: %s", std::strerror(errno));
    close_lcd();
    return -1;
  }
  d.xres = d.vinfo.xres;
  d.yres = d.vinfo.yres;
  void* mem = fb_device().mmap(d.fd, d.finfo.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
  if (mem == MAP_FAILED) {
    ZLOG_ERR("[lcd] Failed to map framebuffer device to memory: %s", std::strerror(errno));
    d.fbp = nullptr;
    close_lcd();
    return -1;
  }
  d.fbp = static_cast<uint8_t*>(mem);
  char id[sizeof d.finfo.id + 1] = {};
  std::memcpy(id, d.finfo.id, sizeof d.finfo.id);
  ZLOG_DEBUG("[lcd] '%s' (%dB)", id, d.finfo.smem_len);
  ZLOG_INFO("[lcd] %dx%d (V %dx%d) %dbpp", d.vinfo.xres, d.vinfo.yres, d.vinfo.xres_virtual, d.vinfo.yres_virtual,
            d.vinfo.bits_per_pixel);
  linux_reset_font(nullptr, 0);
  return d.fd;
}

// Works from any stage of a partial setup, as each resource is checked and reset. The face must go
// before the library, since FT_Done_FreeType also frees the faces that are left.
void close_lcd() {
  LcdDriver& d = lcd_driver;
  if (d.fbp != nullptr) fb_device().munmap(d.fbp, d.finfo.smem_len);
  d.fbp = nullptr;
  if (d.fd >= 0) fb_device().close(d.fd);
  d.fd = -1;
  d.xres = d.yres = 0;
  if (d.face != nullptr) FT_Done_Face(d.face);
  d.face = nullptr;
  if (d.library != nullptr) FT_Done_FreeType(d.library);
  d.library = nullptr;
}

void clear_lcd() {
  zelk_api_sleep(CLEAR_WAIT_MS);
  for (int i = 0; i < CLEAR_WAIT_TRIES; ++i) {
    if (initFrameBuffer() >= 0) break;
    zelk_api_sleep(CLEAR_WAIT_MS);
  }
  if (lcd_driver.xres == 0) return;
  for (uint32_t x = 0; x < lcd_driver.xres; ++x) {
    for (uint32_t y = 0; y < lcd_driver.yres; ++y) zelk_api_lcd_draw_pixel(x, y, 255, 0, 0, 0);
  }
}

void zelk_api_lcd_draw_pixel(uint32_t x, uint32_t y, uint8_t alpha, uint8_t red, uint8_t green, uint8_t blue) {
  long at;
  if (!locate_pixel(x, y, &at)) return;
  const fb_var_screeninfo& v = lcd_driver.vinfo;
  const uint32_t bpp = v.bits_per_pixel;
  const uint32_t value = field_value(red, v.red, bpp) | field_value(green, v.green, bpp) |
                         field_value(blue, v.blue, bpp) | field_value(alpha, v.transp, bpp);
  uint8_t* p = lcd_driver.fbp + at;
  // A 16-bit pixel must be written as two bytes; four would overwrite its right neighbour.
  if (bpp == 16) {
    const uint16_t v16 = static_cast<uint16_t>(value);
    std::memcpy(p, &v16, sizeof v16);
  } else {
    std::memcpy(p, &value, sizeof value);
  }
}

// The outputs keep the caller's values when the pixel is out of range or the framebuffer can't be
// opened.
void zelk_api_lcd_get_pixel(uint32_t x, uint32_t y, uint8_t* red, uint8_t* green, uint8_t* blue) {
  long at;
  if (!locate_pixel(x, y, &at)) return;
  const fb_var_screeninfo& v = lcd_driver.vinfo;
  const uint32_t bpp = v.bits_per_pixel;
  uint32_t value = 0;
  if (bpp == 16) {
    uint16_t v16;
    std::memcpy(&v16, lcd_driver.fbp + at, sizeof v16);
    value = v16;
  } else {
    std::memcpy(&value, lcd_driver.fbp + at, sizeof value);
  }
  *red = field_channel(value, v.red, bpp);
  *green = field_channel(value, v.green, bpp);
  *blue = field_channel(value, v.blue, bpp);
}

// Drawing writes straight into the shared mapping, so there is nothing left to flush.
void zelk_api_lcd_update() {}

int linux_reset_font(const char* name, uint16_t size) {
  LcdDriver& d = lcd_driver;
  if (name == nullptr && d.face != nullptr) return 1;
  char path[4096] = {};
  std::snprintf(path, sizeof path, "%s%s", name != nullptr ? LCD_FONT_DIR : "",
                name != nullptr ? name : LCD_DEFAULT_FONT);
  if (d.library == nullptr && FT_Init_FreeType(&d.library) != 0) {
    d.library = nullptr;
    ZLOG_ERR("[lcd] ERR FT_Init\n");
  }
  if (d.library != nullptr) {
    // A face that fails to load leaves the current one in place.
    FT_Face face = nullptr;
    if (name != nullptr && !font_name_allowed(name)) {
      ZLOG_ERR("[lcd] font name '%s' leads out of %s", name, LCD_FONT_DIR);
    } else if (FT_New_Face(d.library, zelk::host_path(path).c_str(), 0, &face) != 0) {
      ZLOG_ERR("[lcd] ERR FT_New_Face %s\n", path);
    } else {
      if (d.face != nullptr) FT_Done_Face(d.face);
      d.face = face;
    }
  }
  const uint16_t px = size != 0 ? size : LCD_DEFAULT_FONT_SIZE;
  zelk_api_lcd_set_font_sz(static_cast<uint8_t>(px));
  if (lcd_driver.report_font_height != nullptr) lcd_driver.report_font_height(static_cast<uint8_t>(px));
  ZLOG_DEBUG("[lcd] FT %s,%d", path, px);
  return 1;
}

void zelk_api_lcd_report_font_height(void (*report)(uint8_t height)) { lcd_driver.report_font_height = report; }

int zelk_api_lcd_set_font_sz(uint8_t size) {
  if (lcd_driver.face == nullptr) return -1;
  // FreeType takes sizes in 1/64 points, so 20 becomes 1280; with both resolutions 0 it assumes 72
  // dpi, where a point is one pixel.
  const FT_F26Dot6 sz = static_cast<FT_F26Dot6>(size) * 64;
  return FT_Set_Char_Size(lcd_driver.face, sz, sz, 0, 0) == 0 ? -1 : 1;
}

void utf8_reset() { lcd_driver.utf8 = Utf8Decoder{}; }

// Returns the code point once complete, or minus the number of bytes still to come. The bytes E2
// 82 AC give -2, -1 and then 0x20AC: 2 * 64 + 2 = 130, 130 * 64 + 44 = 8364.
int32_t utf8_next_b(uint8_t byte) {
  Utf8Decoder& u = lcd_driver.utf8;
  if (u.remaining == 0) {
    if (byte < 0x80) return byte;
    if (byte >= 0xF8) return byte & 0x3F;
    if (byte >= 0xF0) {
      u.remaining = 3;
      u.code = byte & 0x07;
    } else if (byte >= 0xE0) {
      u.remaining = 2;
      u.code = byte & 0x0F;
    } else {
      u.remaining = 1;
      u.code = byte & 0x1F;
    }
    u.taken = 1;
    return -u.remaining;
  }
  u.code = u.code * 64 + (byte & 0x3F);
  ++u.taken;
  if (--u.remaining > 0) return -u.remaining;
  u.taken = 0;
  return static_cast<int32_t>(u.code);
}

uint16_t linux_font_print_char(uint8_t measure, uint8_t byte, int32_t x, int32_t y, const LcdGlyphStyle& style,
                               uint16_t* width, uint16_t* height) {
  LcdDriver& d = lcd_driver;
  *width = 0;
  if (d.face == nullptr) return 0;
  const int32_t code = utf8_next_b(byte);
  if (code < 0) return 0;
  const FT_UInt index = FT_Get_Char_Index(d.face, static_cast<FT_ULong>(code));
  const uint8_t orientation = style.orientation;
  set_orientation_transform(orientation);
  if (FT_Load_Glyph(d.face, index, FT_LOAD_DEFAULT) != 0) {
    ZLOG_ERR("[lcd] FT_Load(%X)\n", byte);
    return 0;
  }
  FT_GlyphSlot slot = d.face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) {
    ZLOG_ERR("[lcd] FT_Render(%X)\n", byte);
    return 0;
  }
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) {
    ZLOG_ERR("[lcd] %s pixel mode == %d\n", "linux_font_print_char", bitmap.pixel_mode);
    return 0;
  }
  *width = static_cast<uint16_t>(bitmap.width);
  *height = static_cast<uint16_t>(bitmap.rows);
  if (orientation == 1 || orientation == 3) std::swap(*width, *height);
  if (measure == 0) {
    const int32_t fh = style.font_height;
    const int32_t left = slot->bitmap_left;
    const int32_t top = slot->bitmap_top;
    switch (orientation) {
      case 0: draw_glyph(bitmap, x, y - top, style); break;
      case 1: draw_glyph(bitmap, x + left, y + fh - top, style); break;
      case 2: draw_glyph(bitmap, x + left, y - 2 * fh, style); break;
      default: draw_glyph(bitmap, x - fh, y - top - fh, style); break;
    }
  }
  return *width;
}
