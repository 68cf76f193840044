// The lcd object's portable side. The display is driven as a panel
// controller written through a rectangular write window: a window is opened
// and pixel colours are streamed into it, each stored at once into the
// framebuffer (src/lcd.h). Colours are 16-bit words: red in bits 0-4, green
// in 5-10, blue in 11-15. Everything here runs on the VM thread.
#pragma once

#include <cstdint>

inline constexpr uint8_t LCD_MAX_IO_LINES = 16;
inline constexpr uint16_t LCD_MAX_WIDTH = 864;
inline constexpr uint16_t LCD_MAX_HEIGHT = 480;

struct LcdState {
  uint8_t lcd_enabled = 0;
  uint8_t lcd_error = 0;
  uint16_t lcd_width = 0;  // declared panel size; only the bitmaps clip to it
  uint16_t lcd_height = 0;
  uint8_t lcd_rotated = 0;
  uint8_t lcd_inverted = 0;
  uint8_t lcd_io_mapping_array[LCD_MAX_IO_LINES] = {};
  uint8_t lcd_io_mapping_len = 0;
  uint16_t lcd_forecolor = 0xFFFF;
  uint16_t lcd_backcolor = 0;
  uint8_t lcd_forecolor_red = 255, lcd_forecolor_green = 255, lcd_forecolor_blue = 255;
  uint8_t lcd_backcolor_red = 0, lcd_backcolor_green = 0, lcd_backcolor_blue = 0;
  uint8_t lcd_linewidth = 1;
  uint8_t lcd_lock_ctr = 0;
  // Text
  uint8_t lcd_textorientation = 0;  // 0 left to right, 1 bottom to top, 2 upside down, 3 top to bottom
  uint8_t lcd_textalignment = 0;    // vertical x 3 + horizontal
  uint8_t lcd_texthorizontalspacing = 1;
  uint8_t lcd_textverticalspacing = 1;
  uint8_t lcd_font_height = 0;
  uint8_t lcd_font_pixelpacking = 0;
  uint32_t lcd_font_handle = 0;
};
extern LcdState lcd_state;
// The display driver's report of the text size of each face it loads
// (zelk_api_lcd_report_font_height): it becomes the font height.
void os_api_lcd_font_loaded(uint8_t height);

// The controller's write window, held in software.
struct LcdWindow {
  uint16_t x_start = 0;
  uint16_t x_end = 0;
  int32_t cur_x = 0;
  int32_t cur_y = 0;
  int32_t end_row = 0;
  int32_t step = 1;
};
extern LcdWindow lcd_window;

// Controller commands; ignored on this platform (there is no controller).
enum LcmWrite : uint8_t { LCM_COMMAND = 0, LCM_DATA = 1 };
void lcm_write(uint8_t kind, uint8_t byte);

// The 8-bit channels of a colour word.
void lcd_transform_color(uint16_t color, uint8_t* red, uint8_t* green, uint8_t* blue);
void lcd_set_forecolor(uint16_t color);
void lcd_set_backcolor(uint16_t color);

// Direction 0: rows top to bottom; 1: bottom to top. Sums modulo 65536.
void lcd_set_output_range(uint8_t direction, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
void os_api_lcd_set_pixel(uint8_t red, uint8_t green, uint8_t blue);
void lcd_set_pixel(uint16_t color, uint16_t x, uint16_t y);
// data: pixel count (capped at 8) in the high byte, the pixels' bits in the
// low byte; 1 draws the foreground, 0 the background.
void lcd_set_8pixels_ver(uint16_t data, uint16_t x, uint16_t y);
void lcd_set_8pixels_hor(uint16_t data, uint16_t x, uint16_t y);
uint8_t lcd_hs_fill(uint16_t color, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
// Streams count colour words, each stored high byte first, into the window.
void lcd_output_xram_data(const uint8_t* data, uint32_t count);
uint16_t lcd_get_pixel(uint16_t x, uint16_t y);
void os_api_lcd_update();  // a refresh unless the lock level is nonzero

void lcd_lock();
void lcd_unlock();

// Shapes in the foreground colour, each ending with a refresh.
void p2_lcd_fill(uint16_t x, uint16_t y, uint16_t width, uint16_t height);
void p2_lcd_horline(uint16_t x1, uint16_t x2, uint16_t y);
void p2_lcd_verline(uint16_t x, uint16_t y1, uint16_t y2);
// filled: the inside in the background colour.
void p2_lcd_rectangle(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, bool filled);
void p2_lcd_line(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2);
