// The lcd object's bitmaps: from the project image or from the selected
// flash-disk file, at its current pointer.
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_lcd_bmp.h"

namespace {

// [0] address (24 bits), [4] x, [6] y, [8] x offset, [10] y offset,
// [12] maximum width, [14] maximum height, [16] -> result.
void draw_bitmap(uint8_t source) {
  bmp_state.bmp_mode = source;
  bmp_state.bmp_address = os_api_user_buffer_get_u32(0) & 0xFFFFFF;
  const BmpRequest r{os_api_user_buffer_get_u16(4),  os_api_user_buffer_get_u16(6),  os_api_user_buffer_get_u16(8),
                     os_api_user_buffer_get_u16(10), os_api_user_buffer_get_u16(12), os_api_user_buffer_get_u16(14)};
  os_api_user_buffer_set_u8(16, p2_sc_lcd_bmp_gen(r));
}

}  // namespace

void p2_sc_lcd_bmp() { draw_bitmap(BMP_FROM_IMAGE); }
void p2_sc_lcd_bmpfromfile() { draw_bitmap(BMP_FROM_FILE); }
