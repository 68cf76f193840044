; lcd: draws on the display at start: a dark blue screen with a white
; frame, a yellow line, a green box filled with red, a title centred in a
; box and a greeting in a TrueType face, and a picture stored in the
; project as a ROM file (logo.bmp, 64 x 48, 8 bits per pixel).
.project "lcd"

.var addr, 4               ; application address of the picture
.var width, 2              ; width of the printed greeting
.var result, 1
.string font, 40
.string title, 32
.string greeting, 32
.string picture, 16

.event on_sys_init, on_init

.file "logo.bmp", "logo.bmp"

.const WHITE = 0xFFFF      ; colour words: red bits 0-4, green 5-10, blue 11-15
.const RED = 0x001F
.const GREEN = 0x07E0
.const YELLOW = RED | GREEN
.const DARK_BLUE = 0x8000

start:
        init_strings
        ret

on_init:
        ; The panel's size is set while the display is disabled; the
        ; picture is clipped to it.
        sys p2_sc_lcd_width_s(u16 320)
        sys p2_sc_lcd_height_s(u16 240)
        sys p2_sc_lcd_enabled_s(u8 1)
        sys p2_sc_lcd_lock
        sys p2_sc_lcd_forecolor_set(u16 DARK_BLUE)
        sys p2_sc_lcd_fill(u16 0, u16 0, u16 320, u16 240)
        sys p2_sc_lcd_forecolor_set(u16 WHITE)
        sys p2_sc_lcd_linewidth_set(u8 3)
        sys p2_sc_lcd_rectangle(u16 4, u16 4, u16 315, u16 235)
        sys p2_sc_lcd_linewidth_set(u8 1)
        sys p2_sc_lcd_forecolor_set(u16 YELLOW)
        sys p2_sc_lcd_line(u16 20, u16 120, u16 140, u16 220)
        sys p2_sc_lcd_forecolor_set(u16 GREEN)
        sys p2_sc_lcd_backcolor_set(u16 RED)
        sys p2_sc_lcd_filledrectangle(u16 220, u16 150, u16 300, u16 220)

        ; Text in white: the title centred in the top box, the greeting
        ; printed at a point.
        strset font, "dejavu/DejaVuSans.ttf"
        sys p2_sc_lcd_set_ttf(font, u16 24)
        sys p2_sc_lcd_forecolor_set(u16 WHITE)
        sys p2_sc_lcd_textalignment_set(u8 4)
        strset title, "Zelk display"
        sys p2_sc_lcd_printaligned(title, u16 10, u16 10, u16 300, u16 40, &result)
        strset greeting, "Hello, world"
        sys p2_sc_lcd_print(greeting, u16 160, u16 90, &width)

        strset picture, "logo.bmp"
        sys p2_sc_romfile_open(picture)
        sys p2_sc_romfile_offset_get(&addr)
        sys p2_sc_lcd_bmp(addr, u16 20, u16 60, u16 0, u16 0, u16 64, u16 48, &result)
        sys p2_sc_lcd_unlock
        ret
