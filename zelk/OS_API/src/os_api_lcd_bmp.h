// Windows bitmaps (BMP) drawn onto the display, streamed from the project
// image or from the selected flash-disk file through two small buffers; no
// picture is ever held whole. Accepted: 1, 4 and 8 bits per pixel without
// compression, rows bottom first.
#pragma once

#include <cstdint>

inline constexpr uint32_t BMP_HEADER_SIZE = 54;
inline constexpr uint32_t BMP_BUFFER_SIZE = 254;

enum BmpSource : uint8_t { BMP_FROM_IMAGE = 0, BMP_FROM_FILE = 1 };

struct BmpState {
  uint8_t bmp_mode = BMP_FROM_IMAGE;
  uint32_t bmp_address = 0;  // application address of an image picture
  uint16_t file_pos = 0;     // with file_pos2: the 24-bit position past the last byte read
  uint8_t file_pos2 = 0;
  // Colour words of the picture; entries it does not supply keep what an
  // earlier picture left.
  uint16_t palette[256] = {};
  uint8_t input_buffer[BMP_BUFFER_SIZE] = {};
  uint8_t output_buffer[BMP_BUFFER_SIZE] = {};
};
extern BmpState bmp_state;

struct BmpRequest {
  uint16_t x, y;    // screen position of the top-left drawn pixel
  uint16_t ox, oy;  // top-left pixel of the part drawn, from the picture's top-left
  uint16_t max_width, max_height;
};

// Reads count (at most 255) bytes at `position` from the picture's start;
// false when not all of them could be read.
bool p2_fl_get(uint32_t position, uint8_t count, uint8_t* buffer);
// Draws the part of the picture the request names, clipped to the declared
// panel size: 0 (also when nothing is to be drawn), 1 when the data is not
// an accepted bitmap.
uint8_t p2_sc_lcd_bmp_gen(const BmpRequest& request);
