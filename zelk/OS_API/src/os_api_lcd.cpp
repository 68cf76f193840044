// The lcd object's portable side: the write window, colours and drawing.
#include "zelk/OS_API/src/os_api_lcd.h"

#include <algorithm>
#include <utility>

#include "src/lcd.h"
#include "vm/object_defaults.h"

LcdState lcd_state;
LcdWindow lcd_window;

namespace {

// Panel controller commands (sent to the ignored panel-write hook).
constexpr uint8_t LCM_COLUMN_ADDRESS_SET = 0x2A;
constexpr uint8_t LCM_PAGE_ADDRESS_SET = 0x2B;
constexpr uint8_t LCM_MEMORY_WRITE = 0x2C;
constexpr uint8_t LCM_MEMORY_ACCESS_CONTROL = 0x36;
constexpr uint8_t LCM_DISPLAY_OFF = 0x28;
constexpr uint8_t LCM_DISPLAY_ON = 0x29;
constexpr uint8_t LCM_ROW_ORDER_BOTTOM_UP = 0x80;
constexpr uint8_t LCM_ROW_COLUMN_EXCHANGE = 0x20;

void lcm_command(uint8_t command, std::initializer_list<uint16_t> words) {
  lcm_write(LCM_COMMAND, command);
  for (uint16_t w : words) {
    // Each word goes out high byte first: 0x0140 as 0x01, then 0x40.
    lcm_write(LCM_DATA, static_cast<uint8_t>(w >> 8));
    lcm_write(LCM_DATA, static_cast<uint8_t>(w));
  }
}

// Whether the position sits on the window's last pixel, where every further
// pixel lands again.
bool window_at_end() {
  const LcdWindow& w = lcd_window;
  return w.cur_x >= w.x_end && w.cur_y == w.end_row;
}

}  // namespace

// Both arguments are dropped, so the command sequences do not affect what is drawn.
void lcm_write(uint8_t, uint8_t) {}

// Red is in the low 5 bits, green in the middle 6 and blue in the top 5. Each channel's top bits
// are repeated below it so that full scale reaches 255: 31 gives 248 + 7, and 63 gives 252 + 3.
void lcd_transform_color(uint16_t color, uint8_t* red, uint8_t* green, uint8_t* blue) {
  const uint8_t r5 = color & 0x1F;
  const uint8_t g6 = (color >> 5) & 0x3F;
  *red = static_cast<uint8_t>(r5 * 8 + (r5 >> 2));
  *green = static_cast<uint8_t>(g6 * 4 + (g6 >> 4));
  *blue = static_cast<uint8_t>(((color >> 8) & ~7u) + (color >> 13));
}

void lcd_set_forecolor(uint16_t color) {
  LcdState& s = lcd_state;
  s.lcd_forecolor = color;
  lcd_transform_color(color, &s.lcd_forecolor_red, &s.lcd_forecolor_green, &s.lcd_forecolor_blue);
}

void lcd_set_backcolor(uint16_t color) {
  LcdState& s = lcd_state;
  s.lcd_backcolor = color;
  lcd_transform_color(color, &s.lcd_backcolor_red, &s.lcd_backcolor_green, &s.lcd_backcolor_blue);
}

// The lock count is reset along with the colours; lcd_window keeps its position.
void lcd_proc2_defaults() { lcd_state = LcdState{}; }

void os_api_lcd_font_loaded(uint8_t height) { lcd_state.lcd_font_height = height; }

void lcd_set_output_range(uint8_t direction, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  // Both ends are inclusive: x = 10 with width 5 ends at 14. A size of 0 would put the end before
  // the start, so p2_lcd_fill filters empty sizes out.
  const uint16_t x_end = static_cast<uint16_t>(x + width - 1);
  const uint16_t y_end = static_cast<uint16_t>(y + height - 1);
  uint8_t access = direction == 1 ? LCM_ROW_ORDER_BOTTOM_UP : 0;
  if (lcd_state.lcd_rotated != 0) access |= LCM_ROW_COLUMN_EXCHANGE;
  lcm_command(LCM_MEMORY_ACCESS_CONTROL, {});
  lcm_write(LCM_DATA, access);
  lcm_command(LCM_COLUMN_ADDRESS_SET, {x, x_end});
  lcm_command(LCM_PAGE_ADDRESS_SET, {y, y_end});
  lcm_command(LCM_MEMORY_WRITE, {});
  LcdWindow& w = lcd_window;
  w.x_start = x;
  w.x_end = x_end;
  w.cur_x = x;
  // Direction 1 starts at the bottom row and moves up; columns run left to right either way.
  if (direction == 1) {
    w.cur_y = y_end;
    w.end_row = y;
    w.step = -1;
  } else {
    w.cur_y = y;
    w.end_row = y_end;
    w.step = 1;
  }
}

void os_api_lcd_set_pixel(uint8_t red, uint8_t green, uint8_t blue) {
  LcdWindow& w = lcd_window;
  zelk_api_lcd_draw_pixel(static_cast<uint32_t>(w.cur_x), static_cast<uint32_t>(w.cur_y), 255, red, green, blue);
  // A window of columns 10-11 and rows 5-6 gets (10,5), (11,5), (10,6), (11,6), and the position
  // then stays on the last. Testing the row for inequality serves both step directions.
  if (w.cur_x < w.x_end) {
    ++w.cur_x;
  } else if (w.cur_y != w.end_row) {
    w.cur_y += w.step;
    w.cur_x = w.x_start;
  }
}

void lcd_set_pixel(uint16_t color, uint16_t x, uint16_t y) {
  uint8_t r, g, b;
  lcd_transform_color(color, &r, &g, &b);
  lcd_set_output_range(0, x, y, 1, 1);
  os_api_lcd_set_pixel(r, g, b);
  os_api_lcd_update();
}

namespace {

void set_8pixels(uint16_t data, bool vertical, uint16_t x, uint16_t y) {
  // The high byte is the pixel count, capped at 8, and the low byte the pattern. The screen update
  // is left to the caller.
  const unsigned n = std::min(data >> 8, 8);
  if (n == 0) return;
  if (vertical) {
    lcd_set_output_range(0, x, y, 1, 8);
  } else {
    lcd_set_output_range(0, x, y, 8, 1);
  }
  const LcdState& s = lcd_state;
  for (unsigned i = 0; i < n; ++i) {
    // Horizontal output starts at bit 7, vertical at bit 0. 0x03A0 drawn horizontally gives
    // foreground, background, foreground; vertically, three background pixels.
    const bool on = ((data >> (vertical ? i : 7 - i)) & 1) != 0;
    if (on) {
      os_api_lcd_set_pixel(s.lcd_forecolor_red, s.lcd_forecolor_green, s.lcd_forecolor_blue);
    } else {
      os_api_lcd_set_pixel(s.lcd_backcolor_red, s.lcd_backcolor_green, s.lcd_backcolor_blue);
    }
  }
}

}  // namespace

void lcd_set_8pixels_ver(uint16_t data, uint16_t x, uint16_t y) { set_8pixels(data, true, x, y); }
void lcd_set_8pixels_hor(uint16_t data, uint16_t x, uint16_t y) { set_8pixels(data, false, x, y); }

uint8_t lcd_hs_fill(uint16_t color, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  uint8_t r, g, b;
  lcd_transform_color(color, &r, &g, &b);
  lcd_set_output_range(0, x, y, width, height);
  if (initFrameBuffer() < 0) return 0;
  // The pixels are streamed one by one; those that cannot reach the screen
  // are passed over with the same moves of the position.
  const int32_t xres = static_cast<int32_t>(lcd_driver.xres);
  const int32_t yres = static_cast<int32_t>(lcd_driver.yres);
  LcdWindow& w = lcd_window;
  // Widening first matters: 65535 x 65535 does not fit the int that the two factors would be
  // promoted to.
  uint64_t left = uint64_t{width} * height;
  while (left > 0 && w.cur_y < yres) {
    if (w.cur_x >= xres && w.cur_x < w.x_end) {
      // The jump stops on x_end, whose pixel still goes through os_api_lcd_set_pixel to change the
      // row. With xres 320 and columns 300-399, the position skips 79 pixels from 320 to 399.
      const uint64_t skip = std::min<uint64_t>(left, static_cast<uint64_t>(w.x_end - w.cur_x));
      w.cur_x += static_cast<int32_t>(skip);
      left -= skip;
      continue;
    }
    // Sampled before the draw, because the draw may step onto the last pixel and the loop would
    // then end without drawing it.
    const bool last = window_at_end();
    os_api_lcd_set_pixel(r, g, b);
    --left;
    if (last) break;
  }
  return 0;
}

// Continues from the current window position, so one image may arrive over several calls. count is
// in pixels, and data must hold twice as many bytes, high byte first.
void lcd_output_xram_data(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t r, g, b;
    lcd_transform_color(static_cast<uint16_t>(data[2 * i] << 8 | data[2 * i + 1]), &r, &g, &b);
    os_api_lcd_set_pixel(r, g, b);
  }
}

uint16_t lcd_get_pixel(uint16_t x, uint16_t y) {
  uint8_t r = 0, g = 0, b = 0;  // a point outside the framebuffer reads as black
  zelk_api_lcd_get_pixel(x, y, &r, &g, &b);
  // Inverts lcd_transform_color exactly, as the repeated low bits are shifted away.
  return static_cast<uint16_t>((r >> 3) | ((g >> 2) << 5) | ((b >> 3) << 11));
}

void os_api_lcd_update() {
  if (lcd_state.lcd_lock_ctr == 0) zelk_api_lcd_update();
}

void lcd_lock() {
  uint8_t& level = lcd_state.lcd_lock_ctr;
  if (level == 0) {
    level = 1;
    lcm_command(LCM_DISPLAY_OFF, {});
  } else if (level < 255) {
    // The count stops at 255, since wrapping to 0 would read as unlocked.
    ++level;
  }
}

void lcd_unlock() {
  uint8_t& level = lcd_state.lcd_lock_ctr;
  // An unlock without a lock is ignored. Otherwise the count must already be 0 when
  // os_api_lcd_update runs, or the update would be skipped.
  if (level == 0) return;
  if (--level == 0) {
    lcm_command(LCM_DISPLAY_ON, {});
    os_api_lcd_update();
  }
}

// --- Shapes

void p2_lcd_fill(uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  if (width != 0 && height != 0) lcd_hs_fill(lcd_state.lcd_forecolor, x, y, width, height);
  os_api_lcd_update();
}

void p2_lcd_horline(uint16_t x1, uint16_t x2, uint16_t y) {
  const uint8_t w = lcd_state.lcd_linewidth;
  // The width is centred on y, with the odd row below: width 3 covers y-1 to y+1, width 4 covers
  // y-1 to y+2. Width 0 draws nothing.
  p2_lcd_fill(std::min(x1, x2), static_cast<uint16_t>(y - (w - 1) / 2),
              static_cast<uint16_t>(std::max(x1, x2) - std::min(x1, x2) + 1), w);
  os_api_lcd_update();
}

void p2_lcd_verline(uint16_t x, uint16_t y1, uint16_t y2) {
  const uint8_t w = lcd_state.lcd_linewidth;
  p2_lcd_fill(static_cast<uint16_t>(x - (w - 1) / 2), std::min(y1, y2), w,
              static_cast<uint16_t>(std::max(y1, y2) - std::min(y1, y2) + 1));
  os_api_lcd_update();
}

// Draws the top and bottom bands at full span, then the sides between them, so that no border
// pixel is filled twice. Each fill requests its own update; hold the lock to get a single one.
void p2_lcd_rectangle(uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2, bool filled) {
  const uint16_t w = lcd_state.lcd_linewidth;
  const uint16_t h = static_cast<uint16_t>((w - 1) >> 1);
  const uint16_t xmin = std::min(x1, x2), xmax = std::max(x1, x2);
  const uint16_t ymin = std::min(y1, y2), ymax = std::max(y1, y2);
  const uint16_t left = static_cast<uint16_t>(xmin - h);
  const uint16_t top = static_cast<uint16_t>(ymin - h);
  // The span includes both border halves: width 3 with corners at 10 and 20 covers 9 to 21.
  const uint16_t span = static_cast<uint16_t>(xmax - xmin + w);
  p2_lcd_fill(left, top, span, w);
  const uint16_t ys = static_cast<uint16_t>(ymax - h);
  const uint16_t below_top = static_cast<uint16_t>(top + w);
  // When the bands meet or overlap, only the rows below the top band are added. With width 4 and y
  // from 10 to 12, the top covers 9-12 and this adds 13-14.
  if (ys <= below_top) {
    p2_lcd_fill(left, below_top, span, static_cast<uint16_t>(ys + w - below_top));
  } else {
    p2_lcd_fill(left, ys, span, w);
  }
  // Sides exist only if rows remain between the bands: width 3 with y from 10 to 20 leaves the 7
  // rows 12-18.
  if (static_cast<int32_t>(ymax - ymin) > w) {
    const uint16_t side_height = static_cast<uint16_t>(ymax - w - ymin);
    const uint16_t inside_left = static_cast<uint16_t>(left + w);
    p2_lcd_fill(left, below_top, w, side_height);
    const uint16_t xs = static_cast<uint16_t>(xmax - h);
    if (xs <= inside_left) {
      p2_lcd_fill(inside_left, below_top, static_cast<uint16_t>(xs + w - inside_left), side_height);
    } else {
      p2_lcd_fill(xs, below_top, w, side_height);
    }
    if (filled && w < xmax - xmin) {
      // p2_lcd_fill takes its colour from lcd_forecolor, so the background is swapped in for the
      // interior and the foreground restored afterwards. The separate red, green and blue fields
      // need no swap, as the fill derives its own.
      const uint16_t fore = std::exchange(lcd_state.lcd_forecolor, lcd_state.lcd_backcolor);
      p2_lcd_fill(inside_left, below_top, static_cast<uint16_t>(xmax - xmin - w), side_height);
      lcd_state.lcd_forecolor = fore;
    }
  }
  os_api_lcd_update();
}
