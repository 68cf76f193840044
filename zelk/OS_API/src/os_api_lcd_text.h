// The lcd object's text: printing, measuring and the word-wrapped print
// into a box, in the foreground colour and the current TrueType face.
#pragma once

#include <cstdint>

inline constexpr uint8_t LCD_TEXT_MAX_LINES = 32;  // lines of one aligned print

// Sets the face's size to the font height; before every print.
void p2_print_init();
// One byte's character at (x, y) (its top-left reference), or with measure
// only its width; 0 for bytes inside a UTF-8 sequence and empty glyphs.
uint16_t p2_lcd_printchar(uint8_t measure, uint8_t byte, uint16_t x, uint16_t y);
// Prints (or measures) `length` bytes from (x, y) along the text
// orientation; the total width, spacing included. The UTF-8 decoder starts
// afresh; `internal` (a line of an aligned print) skips the refresh.
uint16_t p2_lcd_print(uint8_t measure, uint8_t internal, const uint8_t* text, uint8_t length, uint16_t x,
                      uint16_t y);
// Word-wraps and aligns the text in the box; the laid-out height modulo 256.
uint8_t p2_lcd_printaligned(const uint8_t* text, uint8_t n, uint16_t x, uint16_t y, uint16_t width, uint16_t height);
