// The lcd object's text properties, font selection and prints.
#include "src/lcd.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_lcd.h"
#include "zelk/OS_API/src/os_api_lcd_text.h"
#include "zelk/ST_ZELK/syscalls_romfile.h"

namespace {

constexpr uint8_t LCD_MAX_ORIENTATION = 3;
constexpr uint8_t LCD_MAX_ALIGNMENT = 8;

}  // namespace

void p2_sc_lcd_fontheight() { p2_get_param8(lcd_state.lcd_font_height); }
void p2_sc_lcd_fontpixelpacking_get() { p2_get_param8(lcd_state.lcd_font_pixelpacking); }
void p2_sc_lcd_textorientation_get() { p2_get_param8(lcd_state.lcd_textorientation); }
void p2_sc_lcd_textorientation_set() { p2_set_param8(&lcd_state.lcd_textorientation, LCD_MAX_ORIENTATION); }
void p2_sc_lcd_textalignment_get() { p2_get_param8(lcd_state.lcd_textalignment); }
void p2_sc_lcd_textalignment_set() { p2_set_param8(&lcd_state.lcd_textalignment, LCD_MAX_ALIGNMENT); }
void p2_sc_lcd_texthorspacing_get() { p2_get_param8(lcd_state.lcd_texthorizontalspacing); }
void p2_sc_lcd_texthorspacing_set() { p2_set_param8(&lcd_state.lcd_texthorizontalspacing, 255); }
void p2_sc_lcd_textverspacing_get() { p2_get_param8(lcd_state.lcd_textverticalspacing); }
void p2_sc_lcd_textverspacing_set() { p2_set_param8(&lcd_state.lcd_textverticalspacing, 255); }

// string, x, y -> width
void p2_sc_lcd_print() {
  p2_print_init();
  uint8_t text[255];
  const uint8_t n = os_api_user_buffer_get_string(0, text);
  os_api_user_buffer_set_u16(8, p2_lcd_print(0, 0, text, n, os_api_user_buffer_get_u16(4), os_api_user_buffer_get_u16(6)));
}

// string -> width
void p2_sc_lcd_getprintwidth() {
  p2_print_init();
  uint8_t text[255];
  const uint8_t n = os_api_user_buffer_get_string(0, text);
  os_api_user_buffer_set_u16(4, p2_lcd_print(1, 0, text, n, 0, 0));
}

// string, x, y, width, height -> height of the text
void p2_sc_lcd_printaligned() {
  uint8_t text[255];
  const uint8_t n = os_api_user_buffer_get_string(0, text);
  os_api_user_buffer_set_u8(12, p2_lcd_printaligned(text, n, os_api_user_buffer_get_u16(4), os_api_user_buffer_get_u16(6),
                                                    os_api_user_buffer_get_u16(8), os_api_user_buffer_get_u16(10)));
}

// file name, size: the TrueType face of all later text.
void p2_sc_lcd_set_ttf() {
  char name[256] = {};
  os_api_user_buffer_get_string(0, reinterpret_cast<uint8_t*>(name));
  linux_reset_font(name, os_api_user_buffer_get_u16(4));
}

// The font of the ROM file most recently opened: only its height (header
// byte 4) and pixel packing (byte 3); the glyphs stay the current face's.
void p2_lcd_setfont() {
  uint8_t header[2] = {lcd_state.lcd_font_pixelpacking, lcd_state.lcd_font_height};
  fl_get_new(romfile.r_flofs + 3, sizeof header, header);
  lcd_state.lcd_font_handle = romfile.r_flofs;
  lcd_state.lcd_font_pixelpacking = header[0];
  lcd_state.lcd_font_height = header[1];
}
