// Fixed-width texts and parsers of the monitor protocol's messages.
#include "zelk/OS_API/src/os_api_monitor_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

template <typename Writer, typename Value>
std::string written(Writer writer, Value v, size_t width) {
  std::string out(width + 1, '#');
  writer(v, out.data());
  EXPECT_EQ(out[width], '#') << "wrote past its width";
  return out.substr(0, width);
}

TEST(MonitorText, FixedWidthWriters) {
  EXPECT_EQ(written(char_to_str, uint8_t{7}, 3), "007");
  EXPECT_EQ(written(char_to_str, uint8_t{255}, 3), "255");
  EXPECT_EQ(written(char_to_hstr, uint8_t{0xA}, 2), "0A");
  EXPECT_EQ(written(int_to_str, uint16_t{42}, 5), "00042");
  EXPECT_EQ(written(int_to_str, uint16_t{65535}, 5), "65535");
  EXPECT_EQ(written(int_to_hstr, uint16_t{0xBEEF}, 4), "BEEF");
  EXPECT_EQ(written(u32_to_hstr, uint32_t{0x1F}, 8), "0000001F");
  EXPECT_EQ(written(u32_to_hstr, uint32_t{0xDEADBEEF}, 8), "DEADBEEF");
}

TEST(MonitorText, Parsers) {
  EXPECT_EQ(str_to_int("123", 3), 123);
  EXPECT_EQ(str_to_int("12345", 2), 12);
  EXPECT_EQ(str_to_int("12x4", 4), 12);
  EXPECT_EQ(str_to_int("70000", 5), 4464);
  EXPECT_EQ(str_to_int("", 0), 0);
  EXPECT_EQ(str_to_int("9", 0), 0);
  EXPECT_EQ(hstr_to_int("fF1g", 4), 0xFF1);
  EXPECT_EQ(hstr_to_int("ABCDE", 4), 0xABCD);
  EXPECT_EQ(hstr_to_int("12345", 5), 0x2345);
  EXPECT_EQ(hstr_to_u32("deadBEEF1", 9), 0xEADBEEF1u);
  EXPECT_EQ(hstr_to_u32("1f,", 8), 0x1Fu);
}

TEST(MonitorText, FindAndCopy) {
  const char text[] = "ab,cd,ef";
  EXPECT_EQ(str_find_char(text, ',', 8, 1), 3u);
  EXPECT_EQ(str_find_char(text, ',', 8, 3), 3u);
  EXPECT_EQ(str_find_char(text, ',', 8, 4), 6u);
  EXPECT_EQ(str_find_char(text, ',', 5, 4), 0u);  // beyond the length looked at
  EXPECT_EQ(str_find_char(text, ',', 8, 0), 0u);
  EXPECT_EQ(str_find_char(text, ',', 8, 9), 0u);
  EXPECT_EQ(str_find_char(text, 'f', 8, 8), 8u);

  char dst[8] = "#######";
  EXPECT_EQ(copy_code_pram("hello", dst, 3), 3u);
  EXPECT_EQ(std::string(dst), "hel####");
  EXPECT_EQ(copy_code_pram("hi", dst, 7), 2u);
  EXPECT_EQ(copy_code_pram("", dst, 7), 0u);
  EXPECT_EQ(copy_code_pram("hi", dst, 0), 0u);
}

TEST(MonitorText, ThreeByteArithmeticAndCompare) {
  uint8_t hi = 0x01;
  uint16_t lo = 0xFFFF;
  sum_3b(&hi, &lo, 0, 1);
  EXPECT_EQ(hi, 0x02);
  EXPECT_EQ(lo, 0x0000);
  sub_3b(&hi, &lo, 0, 2);
  EXPECT_EQ(hi, 0x01);
  EXPECT_EQ(lo, 0xFFFE);
  sum_3b(&hi, &lo, 0xFF, 0x0002);  // wraps at 24 bits
  EXPECT_EQ(hi, 0x01);
  EXPECT_EQ(lo, 0x0000);

  EXPECT_EQ(comp_long_values(5, 5), 0);
  EXPECT_EQ(comp_long_values(0xFFFFFFFFu, 1), 1);
  EXPECT_EQ(comp_long_values(1, 0xFFFFFFFFu), 2);
}

}  // namespace
