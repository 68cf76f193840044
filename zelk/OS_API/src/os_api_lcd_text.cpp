// Text on the display: strings printed and measured byte by byte through
// the TrueType driver (src/lcd.h), and the word-wrapped, aligned print into
// a box. Positions and widths are 16-bit and wrap.
#include "zelk/OS_API/src/os_api_lcd_text.h"

#include "src/lcd.h"
#include "zelk/OS_API/src/os_api_lcd.h"

namespace {

constexpr uint8_t LINE_BREAK = '`';

bool letter_or_digit(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Moves a position by d along the text orientation.
void advance(uint16_t* x, uint16_t* y, uint16_t d) {
  switch (lcd_state.lcd_textorientation) {
    case 0: *x = static_cast<uint16_t>(*x + d); break;
    case 1: *y = static_cast<uint16_t>(*y - d); break;
    case 2: *x = static_cast<uint16_t>(*x - d); break;
    default: *y = static_cast<uint16_t>(*y + d); break;
  }
}

struct TextLine {
  uint8_t start;
  uint8_t count;
  uint16_t width;
};

// The lines of the text within line length `along` and depth `depth`, and
// the height they take.
struct Layout {
  TextLine lines[LCD_TEXT_MAX_LINES];
  uint8_t count = 0;
  uint32_t height = 0;

  bool store(uint32_t start, uint32_t n, uint32_t width) {
    if (count == LCD_TEXT_MAX_LINES) return false;
    lines[count++] = TextLine{static_cast<uint8_t>(start), static_cast<uint8_t>(n), static_cast<uint16_t>(width)};
    return true;
  }
};

void break_lines(const uint8_t* text, uint32_t n, uint32_t along, uint32_t depth, Layout* out) {
  const uint32_t f = lcd_state.lcd_font_height;
  const uint32_t hs = lcd_state.lcd_texthorizontalspacing;
  const uint32_t vs = lcd_state.lcd_textverticalspacing;
  uint32_t i = 0, start = 0, k = 0, lw = 0;
  bool has_break = false;
  uint32_t break_next = 0, break_len = 0, break_width = 0;
  bool remeasure = true;
  uint32_t w = 0;
  while (i < n) {
    if (remeasure) w = p2_lcd_printchar(1, text[i], 0, 0);
    remeasure = true;
    const uint32_t c = k == 0 ? lw + w : lw + ((w + hs) & 0xFF);
    if (c > along) {
      if (has_break) {
        if (!out->store(start, break_len, break_width)) return;
        i = start = break_next;
        k = lw = 0;
        has_break = false;
        continue;
      }
      if (i == start) return;  // wider than a whole line: the layout ends here
      if (!out->store(start, i - start, lw)) return;
      start = i;
      k = lw = 0;
      remeasure = false;  // the same byte again, first of the new line
      continue;
    }
    if (text[i] == LINE_BREAK) {
      if (!out->store(start, i - start, lw)) return;
      start = ++i;
      k = lw = 0;
      has_break = false;
      continue;
    }
    if (!letter_or_digit(text[i])) {
      has_break = true;
      break_next = i + 1;
      const bool space = text[i] == ' ';
      break_len = space ? i - start : i + 1 - start;  // a space is dropped at the break
      break_width = space ? lw : c;
    }
    if (++k == 1) {
      const uint32_t h = out->height + f + (out->count > 0 ? vs : 0);
      // This line and the rest do not fit into the depth or the table.
      if (h > depth || out->count == LCD_TEXT_MAX_LINES) return;
      out->height = h;
    }
    lw = c;
    ++i;
  }
  if (k > 0) out->store(start, i - start, lw);
}

// Centred (1) or far-side (2) offset of `used` within `room`, in direction s.
int32_t placement(uint32_t position, uint32_t room, uint32_t used, int32_t s) {
  if (position == 1) return static_cast<int32_t>((room >> 1) - (used >> 1)) * s;
  if (position == 2) return static_cast<int32_t>(room - used) * s;
  return 0;
}

}  // namespace

void p2_print_init() { zelk_api_lcd_set_font_sz(lcd_state.lcd_font_height); }

uint16_t p2_lcd_printchar(uint8_t measure, uint8_t byte, uint16_t x, uint16_t y) {
  uint16_t width = 0, height = 0;
  const LcdState& s = lcd_state;
  const LcdGlyphStyle style{s.lcd_textorientation, s.lcd_font_height, s.lcd_forecolor_red, s.lcd_forecolor_green,
                            s.lcd_forecolor_blue};
  linux_font_print_char(measure, byte, x, static_cast<int32_t>(y) + s.lcd_font_height, style, &width, &height);
  return width;
}

uint16_t p2_lcd_print(uint8_t measure, uint8_t internal, const uint8_t* text, uint8_t length, uint16_t x, uint16_t y) {
  utf8_reset();
  uint16_t total = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const uint16_t w = p2_lcd_printchar(measure, text[i], x, y);
    total = static_cast<uint16_t>(total + w);
    advance(&x, &y, w);
    if (i + 1 < length) {
      const uint8_t hs = lcd_state.lcd_texthorizontalspacing;
      total = static_cast<uint16_t>(total + hs);
      advance(&x, &y, hs);
    }
  }
  if (internal == 0) os_api_lcd_update();
  return total;
}

uint8_t p2_lcd_printaligned(const uint8_t* text, uint8_t n, uint16_t x, uint16_t y, uint16_t width, uint16_t height) {
  p2_print_init();
  if (width == 0 || height == 0) return 0;
  const uint8_t o = lcd_state.lcd_textorientation;
  const bool turned = o == 1 || o == 3;
  const uint32_t along = turned ? height : width;
  const uint32_t depth = turned ? width : height;
  const uint16_t ox = (o == 2 || o == 3) ? static_cast<uint16_t>(x + width - 1) : x;
  const uint16_t oy = (o == 1 || o == 2) ? static_cast<uint16_t>(y + height - 1) : y;
  const int32_t sa = (o == 1 || o == 2) ? -1 : 1;
  const int32_t sd = (o == 2 || o == 3) ? -1 : 1;
  const uint32_t f = lcd_state.lcd_font_height;
  if (f > depth) return 0;
  utf8_reset();
  if (n == 0) {
    os_api_lcd_update();
    return 0;
  }
  Layout layout;
  break_lines(text, n, along, depth, &layout);
  const uint8_t a = lcd_state.lcd_textalignment;
  int32_t across = placement(a / 3, depth, layout.height, sd);
  utf8_reset();
  for (uint8_t i = 0; i < layout.count; ++i) {
    const TextLine& line = layout.lines[i];
    const int32_t on_line = placement(a % 3, along, line.width, sa);
    const uint16_t px = static_cast<uint16_t>(ox + (turned ? across : on_line));
    const uint16_t py = static_cast<uint16_t>(oy + (turned ? on_line : across));
    p2_lcd_print(0, 1, text + line.start, line.count, px, py);
    across += static_cast<int32_t>((f + lcd_state.lcd_textverticalspacing)) * sd;
  }
  os_api_lcd_update();
  return static_cast<uint8_t>(layout.height);
}
