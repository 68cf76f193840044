// BMP pictures streamed onto the display.
#include "zelk/OS_API/src/os_api_lcd_bmp.h"

#include <algorithm>

#include "zelk/OS_API/src/os_api_fd.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_lcd.h"

BmpState bmp_state;

namespace {

constexpr uint32_t POSITION_MASK = 0xFFFFFF;  // file positions are 24-bit
constexpr uint32_t PALETTE_OFFSET = 54;       // whatever the header size says
// 63 entries of 4 bytes make 252, which fits both the 254-byte input_buffer and the 8-bit read
// count.
constexpr uint32_t PALETTE_CHUNK = 63;        // entries per read
constexpr uint8_t STEP = 255;                 // largest read or skip

struct BmpHeader {
  uint32_t data_offset;
  uint16_t width, height;
  uint8_t bits;
  uint8_t compression;
  uint16_t colours_used;
};

// Little-endian: the bytes 36 04 00 give 0x000436, or 1078.
uint32_t le(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint32_t current_position() { return bmp_state.file_pos | uint32_t{bmp_state.file_pos2} << 16; }

void set_position(uint32_t p) {
  bmp_state.file_pos = static_cast<uint16_t>(p);
  bmp_state.file_pos2 = static_cast<uint8_t>(p >> 16);
}

// The sum is 64-bit so that it cannot wrap past the size check. The address is then split: for
// 0x12345 and a count of 54 the arguments are 0x2345 and 0x136, the count in the low byte of the
// second.
bool read_from_image(uint32_t position, uint8_t count, uint8_t* buffer) {
  const uint64_t at = uint64_t{bmp_state.bmp_address} + position;
  if (FLASH_APP_BASE + at + count > FLASH_SIZE) return false;
  fl_get(static_cast<uint16_t>(at), count | static_cast<uint32_t>(at >> 16) << 8, buffer);
  return true;
}

// The file is read forward only: bytes up to the wanted position are passed
// over, a position already passed reads on from where the file stands.
bool read_from_file(uint32_t position, uint8_t count, uint8_t* buffer) {
  uint32_t at = current_position();
  while (position > at) {
    const uint8_t step = static_cast<uint8_t>(std::min<uint32_t>(position - at, STEP));
    const uint8_t passed = p2_sc_fd_get_image(step, nullptr, 1);
    at += passed;
    if (passed < step) {
      // Keeps the position really reached, so that a later read still counts correctly.
      set_position(at);
      return false;
    }
  }
  const uint8_t got = p2_sc_fd_get_image(count, buffer, 0);
  set_position((at + got) & POSITION_MASK);
  return got == count;
}

BmpHeader parse_header(const uint8_t* h) {
  return BmpHeader{le(h + 10, 3), static_cast<uint16_t>(le(h + 18, 2)), static_cast<uint16_t>(le(h + 22, 2)),
                   h[28], h[30], static_cast<uint16_t>(le(h + 46, 2))};
}

// Palette bytes come as blue, green, red: pure red (0, 0, 255) becomes 0x001F and pure blue
// 0xF800.
uint16_t colour_word(const uint8_t* bgr) {
  return static_cast<uint16_t>((bgr[0] >> 3) << 11 | (bgr[1] >> 2) << 5 | (bgr[2] >> 3));
}

void load_palette(const BmpHeader& hd) {
  BmpState& s = bmp_state;
  // Two-colour pictures ignore their own palette and take the current background and foreground
  // colours.
  if (hd.bits == 1) {
    s.palette[0] = lcd_state.lcd_backcolor;
    s.palette[1] = lcd_state.lcd_forecolor;
    return;
  }
  // A zero count stands for the full table of the depth; the cap keeps a larger count inside
  // palette[].
  uint32_t entries = hd.colours_used != 0 ? hd.colours_used : (hd.bits == 4 ? 16u : 256u);
  entries = std::min<uint32_t>(entries, 256);
  for (uint32_t done = 0; done < entries;) {
    const uint32_t n = std::min(entries - done, PALETTE_CHUNK);
    p2_fl_get(PALETTE_OFFSET + 4 * done, static_cast<uint8_t>(4 * n), s.input_buffer);
    for (uint32_t i = 0; i < n; ++i) s.palette[done + i] = colour_word(s.input_buffer + 4 * i);
    done += n;
  }
}

uint8_t pixel_value(uint8_t byte, uint32_t index, uint8_t bits) {
  if (bits == 1) return (byte >> (7 - index)) & 1;
  if (bits == 4) return index == 0 ? byte >> 4 : byte & 0x0F;
  return byte;
}

// One row of the drawn part: `bytes` bytes from `position`, the first
// drawn pixel being pixel `start` of the first byte.
void draw_row(uint32_t position, uint32_t bytes, uint32_t start, uint32_t pixels, uint8_t bits) {
  BmpState& s = bmp_state;
  const uint32_t per_byte = 8 / bits;
  // Sized so that a chunk's pixels fit output_buffer at two bytes apiece: 15 bytes of 8 pixels
  // need 240, 63 of 2 need 252, 127 of 1 need 254.
  const uint32_t chunk = bits == 1 ? 15 : (bits == 4 ? 63 : 127);
  while (bytes > 0 && pixels > 0) {
    const uint32_t n = std::min(bytes, chunk);
    p2_fl_get(position & POSITION_MASK, static_cast<uint8_t>(n), s.input_buffer);
    uint32_t out = 0;
    for (uint32_t j = 0; j < n && pixels > 0; ++j) {
      for (uint32_t p = start; p < per_byte && pixels > 0; ++p, --pixels) {
        const uint16_t c = s.palette[pixel_value(s.input_buffer[j], p, bits)];
        s.output_buffer[2 * out] = static_cast<uint8_t>(c >> 8);
        s.output_buffer[2 * out + 1] = static_cast<uint8_t>(c);
        ++out;
      }
      start = 0;
    }
    lcd_output_xram_data(s.output_buffer, out);
    position += n;
    bytes -= n;
  }
}

uint8_t draw(const BmpRequest& r) {
  BmpState& s = bmp_state;
  set_position(0);
  if (!p2_fl_get(0, BMP_HEADER_SIZE, s.input_buffer) || s.input_buffer[0] != 'B' || s.input_buffer[1] != 'M') return 1;
  const BmpHeader hd = parse_header(s.input_buffer);
  const LcdState& l = lcd_state;
  // A part wholly outside the picture or panel counts as success; the test also keeps the
  // subtractions below from going under zero.
  if (r.oy >= hd.height || r.ox >= hd.width || r.x >= l.lcd_width || r.y >= l.lcd_height) return 0;
  uint32_t w = std::min<uint32_t>(r.max_width, hd.width - r.ox);
  if (r.x + w > l.lcd_width) w = l.lcd_width - r.x;
  uint32_t h = std::min<uint32_t>(r.max_height, hd.height - r.oy);
  if (r.y + h > l.lcd_height) h = l.lcd_height - r.y;
  if (w == 0 || h == 0) return 0;
  if ((hd.bits != 1 && hd.bits != 4 && hd.bits != 8) || hd.compression != 0) return 1;
  load_palette(hd);
  const uint32_t per_byte = 8 / hd.bits;
  const uint32_t first_byte = r.ox / per_byte;
  const uint32_t start = r.ox - first_byte * per_byte;
  // Ten 1-bit pixels from ox 3 give start 3 and (10 + 3 + 7) / 8 = 2 bytes.
  const uint32_t bytes = (w * hd.bits + start * hd.bits + 7) / 8;
  // Rows are padded to 4 bytes: 10 pixels of 4 bits take 8 bytes, not 5.
  const uint32_t row_size = (uint32_t{static_cast<uint16_t>(hd.width * hd.bits)} + 31) / 32 * 4;
  // The bottom row comes first, so the rows below the part are skipped: height 100, oy 10 and h 40
  // skip 50 rows.
  uint32_t row = hd.height > h + r.oy ? hd.data_offset + row_size * (hd.height - h - r.oy) : hd.data_offset;
  // The window runs bottom to top to match the order of the rows.
  lcd_set_output_range(1, r.x, r.y, static_cast<uint16_t>(w), static_cast<uint16_t>(h));
  for (uint32_t i = 0; i < h; ++i) {
    draw_row((row + first_byte) & POSITION_MASK, bytes, start, w, hd.bits);
    row = (row + row_size) & POSITION_MASK;
  }
  return 0;
}

}  // namespace

bool p2_fl_get(uint32_t position, uint8_t count, uint8_t* buffer) {
  return bmp_state.bmp_mode == BMP_FROM_FILE ? read_from_file(position, count, buffer)
                                            : read_from_image(position, count, buffer);
}

uint8_t p2_sc_lcd_bmp_gen(const BmpRequest& request) {
  FdState& fd = fd_state;
  // The file source reads the selected file through the disk's working copy.
  const bool file = bmp_state.bmp_mode == BMP_FROM_FILE;
  const bool file_ready = file && fd.fd_ready != 0 && fd.fd_file[fd.fd_file_num].opened != 0;
  uint8_t result = 1;
  if (!file || file_ready) {
    if (file) fd.fd_file_temp = fd.fd_file[fd.fd_file_num];
    result = draw(request);
    if (file && fd.fd_ready != 0) fd.fd_file[fd.fd_file_num] = fd.fd_file_temp;
  }
  os_api_lcd_update();
  return result;
}
