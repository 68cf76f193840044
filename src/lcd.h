// The display's host side: the Linux framebuffer "/dev/fb0" mapped into
// memory, single pixels stored and read in its own pixel format (16 and 32
// bits per pixel), the start-up clear, and TrueType glyphs rendered with
// FreeType. The framebuffer opens lazily on the first pixel operation (or
// the start-up clear) and stays open until close_lcd.
#pragma once

#include <linux/fb.h>

#include <cstdint>

#include <ft2build.h>
#include FT_FREETYPE_H

inline constexpr const char* LCD_FONT_DIR = "/usr/share/fonts/truetype/";
inline constexpr const char* LCD_DEFAULT_FONT = "/usr/share/fonts/truetype/ARIALUNI.TTF";
inline constexpr uint8_t LCD_DEFAULT_FONT_SIZE = 36;

struct Utf8Decoder {
  uint32_t code = 0;     // the code point being assembled
  int8_t remaining = 0;  // continuation bytes still expected
  uint8_t taken = 0;     // bytes of the current sequence so far
};

struct LcdDriver {
  int fd = -1;
  fb_var_screeninfo vinfo{};
  fb_fix_screeninfo finfo{};
  uint8_t* fbp = nullptr;  // smem_len bytes, mapped shared
  uint32_t xres = 0;       // drawing bounds, taken when the framebuffer opened
  uint32_t yres = 0;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  Utf8Decoder utf8;
  void (*report_font_height)(uint8_t height) = nullptr;
  int open_errno = 0;  // the last open failure logged (it is retried on every drawing call)
};
extern LcdDriver lcd_driver;

// The open descriptor, opening the framebuffer when needed; -1 on failure
// (logged, and the driver is closed again).
int initFrameBuffer();
// Unmaps and closes the framebuffer, releases the face and FreeType.
void close_lcd();
// Start-up: waits up to about 6 s for the framebuffer, then paints it black.
void clear_lcd();

// Points outside the bounds are ignored; depths other than 16 and 32 are
// logged on every call.
void zelk_api_lcd_draw_pixel(uint32_t x, uint32_t y, uint8_t alpha, uint8_t red, uint8_t green, uint8_t blue);
// Channels as stored, in the top bits (no replication); the outputs stay as
// they are for a point outside the bounds.
void zelk_api_lcd_get_pixel(uint32_t x, uint32_t y, uint8_t* red, uint8_t* green, uint8_t* blue);
void zelk_api_lcd_update();  // nothing to do: every store is visible at once

// Loads LCD_FONT_DIR + name (the default font when name is null) as the
// current face and sets the text size (36 for 0), which it reports to the
// function given to zelk_api_lcd_report_font_height (the display object's
// font height). Names that lead out of the font folder are refused. Returns 1.
int linux_reset_font(const char* name, uint16_t size);
// Where linux_reset_font reports the text size; null: nowhere.
void zelk_api_lcd_report_font_height(void (*report)(uint8_t height));
// -1 when the face took the size, 1 when FreeType refused it, -1 without a face.
int zelk_api_lcd_set_font_sz(uint8_t size);

void utf8_reset();
// The code point once a sequence is complete, else minus the bytes still needed.
int32_t utf8_next_b(uint8_t byte);

// What a character is drawn with: the display object's text settings.
struct LcdGlyphStyle {
  uint8_t orientation = 0;  // 0 left to right, 1 bottom to top, 2 upside down, 3 top to bottom
  uint8_t font_height = 0;
  uint8_t red = 255, green = 255, blue = 255;
};

// Renders (or with measure only sizes) the character that `byte` completes,
// y being the text row + font height; its bitmap width (the rows for the
// turned orientations 1 and 3), 0 when nothing can be drawn.
uint16_t linux_font_print_char(uint8_t measure, uint8_t byte, int32_t x, int32_t y, const LcdGlyphStyle& style,
                               uint16_t* width, uint16_t* height);
