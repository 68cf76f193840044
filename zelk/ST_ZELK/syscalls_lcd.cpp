// The lcd object's panel properties and drawing calls. The setup
// properties (size, rotation, inversion, line list) change only while the
// display is disabled. All on the VM thread; the display is not shared.
#include <algorithm>

#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_line_list.h"

namespace {

// The panel this platform reports, whatever the framebuffer's depth.
constexpr uint8_t LCD_BITS_PER_PIXEL = 16;
constexpr uint8_t LCD_PIXEL_PACKING = 0;
constexpr uint8_t LCD_PANEL_TYPE = 1;
constexpr uint16_t LCD_RED_BITS = 0x0500;  // count in the high byte, first bit in the low
// Read as 6 bits starting at bit 5, directly above red's bits 0 to 4. Blue's 0x050B is 5 bits from
// bit 11, so the three fields fill the 16 bits of a pixel without a gap.
constexpr uint16_t LCD_GREEN_BITS = 0x0605;
constexpr uint16_t LCD_BLUE_BITS = 0x050B;
constexpr uint8_t LCD_IO_LINE_LIMIT = 60;

// k is a byte offset, so 16-bit parameters that follow one another are at 0, 2, 4 and 6.
uint16_t param16(uint32_t k) { return os_api_user_buffer_get_u16(k); }

// 0 becomes 1, values above max become max.
void set_size_while_disabled(uint16_t* field, uint16_t max) {
  // While the display is enabled the parameter is not even read, and the size keeps its value
  // without an error.
  if (lcd_state.lcd_enabled != 0) return;
  const uint16_t v = param16(0);
  *field = v == 0 ? 1 : std::min(v, max);
}

// The 8-bit flags share the rule of the sizes: a write while the display is enabled is dropped
// silently.
void set_flag_while_disabled(uint8_t* field) {
  if (lcd_state.lcd_enabled == 0) p2_set_param8(field, 1);
}

}  // namespace

void p2_sc_lcd_enabled_get() { p2_get_param8(lcd_state.lcd_enabled); }

void p2_sc_lcd_enabled_s() {
  p2_set_param8(&lcd_state.lcd_enabled, 1);
  // The lock count goes back to 0 on every write, whether it switches the display on, off or
  // repeats the current value, so locks left open earlier do not carry over.
  lcd_state.lcd_lock_ctr = 0;
}

void p2_sc_lcd_error_get() { p2_get_param8(lcd_state.lcd_error); }
void p2_sc_lcd_width_get() { p2_get_param16(lcd_state.lcd_width); }
void p2_sc_lcd_width_s() { set_size_while_disabled(&lcd_state.lcd_width, LCD_MAX_WIDTH); }
void p2_sc_lcd_height_get() { p2_get_param16(lcd_state.lcd_height); }
void p2_sc_lcd_height_s() { set_size_while_disabled(&lcd_state.lcd_height, LCD_MAX_HEIGHT); }
void p2_sc_lcd_rotated_get() { p2_get_param8(lcd_state.lcd_rotated); }
void p2_sc_lcd_rotated_set() { set_flag_while_disabled(&lcd_state.lcd_rotated); }
void p2_sc_lcd_inverted_get() { p2_get_param8(lcd_state.lcd_inverted); }
void p2_sc_lcd_inverted_set() { set_flag_while_disabled(&lcd_state.lcd_inverted); }

// Reading the list is allowed in either state; only the setter checks lcd_enabled. The text is
// built no longer than the receiving string can hold.
void p2_lcd_iomapping_get() {
  uint8_t text[255];
  const uint8_t len = os_api_line_list_format(lcd_state.lcd_io_mapping_array, lcd_state.lcd_io_mapping_len, text,
                                              os_api_user_buffer_get_string_max_length(0));
  os_api_user_buffer_set_string(0, text, len);
}

void p2_lcd_iomapping_set() {
  if (lcd_state.lcd_enabled != 0) return;
  uint8_t text[255];
  const uint8_t len = os_api_user_buffer_get_string(0, text);
  // The parser writes the entries straight into the state array and its return value becomes the
  // new length, so array and length must be changed together. LCD_MAX_IO_LINES bounds the number
  // of entries, LCD_IO_LINE_LIMIT their values.
  lcd_state.lcd_io_mapping_len =
      os_api_line_list_parse(text, len, lcd_state.lcd_io_mapping_array, LCD_MAX_IO_LINES, LCD_IO_LINE_LIMIT);
}

// The six panel properties from here on are constants without setters, so they answer the same
// whether or not the display is enabled.
void p2_sc_lcd_bitsperpixel_get() { p2_get_param8(LCD_BITS_PER_PIXEL); }
void p2_sc_lcd_pixelpacking_get() { p2_get_param8(LCD_PIXEL_PACKING); }
void p2_sc_lcd_paneltype_get() { p2_get_param8(LCD_PANEL_TYPE); }
void p2_sc_lcd_redbits_get() { p2_get_param16(LCD_RED_BITS); }
void p2_sc_lcd_greenbits_get() { p2_get_param16(LCD_GREEN_BITS); }
void p2_sc_lcd_bluebits_get() { p2_get_param16(LCD_BLUE_BITS); }

void p2_sc_lcd_forecolor_get() { p2_get_param16(lcd_state.lcd_forecolor); }
// Colours may change while the display is enabled. The setters go through the lcd functions
// instead of writing the fields that the getters read.
void p2_sc_lcd_forecolor_set() { lcd_set_forecolor(param16(0)); }
void p2_sc_lcd_backcolor_get() { p2_get_param16(lcd_state.lcd_backcolor); }
void p2_sc_lcd_backcolor_set() { lcd_set_backcolor(param16(0)); }

void p2_sc_lcd_linewidth_get() { p2_get_param8(lcd_state.lcd_linewidth); }

void p2_sc_lcd_linewidth_set() {
  const uint8_t v = os_api_user_buffer_get_u8(0);
  // A width of 0 is stored as 1, so the line width is never 0 after a write; 5 stays 5. There is
  // no check of lcd_enabled here.
  lcd_state.lcd_linewidth = v == 0 ? 1 : v;
}

void p2_sc_lcd_lock() { lcd_lock(); }
void p2_sc_lcd_unlock() { lcd_unlock(); }
void p2_sc_lcd_locklevel_get() { p2_get_param8(lcd_state.lcd_lock_ctr); }

// The drawing calls only unpack their parameters, 16 bits each and in order, and pass them on
// unchecked by this layer.
void p2_sc_lcd_setpixel() { lcd_set_pixel(param16(0), param16(2), param16(4)); }
void p2_sc_lcd_set8pixelsver() { lcd_set_8pixels_ver(param16(0), param16(2), param16(4)); }
void p2_sc_lcd_set8pixelshor() { lcd_set_8pixels_hor(param16(0), param16(2), param16(4)); }
void p2_sc_lcd_fill() { p2_lcd_fill(param16(0), param16(2), param16(4), param16(6)); }
void p2_sc_lcd_line() { p2_lcd_line(param16(0), param16(2), param16(4), param16(6)); }
void p2_sc_lcd_horline() { p2_lcd_horline(param16(0), param16(2), param16(4)); }
void p2_sc_lcd_verline() { p2_lcd_verline(param16(0), param16(2), param16(4)); }
// Outline and filled rectangle share one routine; the last argument tells them apart.
void p2_sc_lcd_rectangle() { p2_lcd_rectangle(param16(0), param16(2), param16(4), param16(6), false); }
void p2_sc_lcd_filledrectangle() { p2_lcd_rectangle(param16(0), param16(2), param16(4), param16(6), true); }
// The two input values take bytes 0 to 3, so the address of the result variable is at offset 4.
void p2_sc_lcd_getpixel() { os_api_user_buffer_set_u16(4, lcd_get_pixel(param16(0), param16(2))); }
