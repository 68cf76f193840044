// The parameter area's accessors: property getters and setters, loads, stores and strings.
#include <gtest/gtest.h>

#include <cstring>

#include "vm/syscall_params.h"

namespace {

class Params : public ::testing::Test {
 protected:
  void SetUp() override { std::memset(user_buffer, 0, USER_BUFF_SIZE); }
};

TEST_F(Params, PropertyGettersStoreIntoTheVariableAtOffsetZero) {
  user_buffer_store(0, 4, 0x300);
  // The first argument supplies bits 16 to 23, so 0x12 and 0x3456 make 0x123456.
  p2_get_param24(0x12, 0x3456);
  EXPECT_EQ(user_buffer_load(0x300, 4), 0x00123456u);
  p2_get_param8(0xAB);
  EXPECT_EQ(user_buffer_load(0x300, 4), 0x001234ABu) << "only the low byte is written";
  p2_get_param16(0xBEEF);
  EXPECT_EQ(user_buffer_load(0x300, 2), 0xBEEFu);
}

TEST_F(Params, PropertySettersLimitTheValue) {
  uint8_t dst8 = 0;
  user_buffer[0] = 7;
  // The second argument is the highest value allowed: 7 is cut to 3, while 2 below passes
  // unchanged.
  p2_set_param8(&dst8, 3);
  EXPECT_EQ(dst8, 3);
  user_buffer[0] = 2;
  p2_set_param8(&dst8, 3);
  EXPECT_EQ(dst8, 2);
  uint32_t dst32 = 0;
  user_buffer_store(0, 4, 0xFFFFFFFF);
  p2_set_param32(&dst32, 1000);
  EXPECT_EQ(dst32, 1000u);
}

TEST_F(Params, LoadsAndStoresStayInsideDataMemory) {
  for (uint32_t size : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(size);
    const uint32_t last = USER_BUFF_SIZE - size;
    user_buffer_store(last, size, 0x04030201);
    EXPECT_EQ(user_buffer_load(last, size), 0x04030201u & (size == 4 ? 0xFFFFFFFF : (1u << 8 * size) - 1));
    EXPECT_EQ(user_buffer[last], 0x01);
    user_buffer_store(last + 1, size, 0xFFFFFFFF);  // dropped
    EXPECT_EQ(user_buffer_load(last + 1, size), 0u);
    // The refused store must not leave part of its bytes behind, so the last byte is still the top
    // one stored before: 0x03 for size 3.
    EXPECT_EQ(user_buffer[USER_BUFF_SIZE - 1], size == 1 ? 0x01 : (0x04030201u >> 8 * (size - 1)) & 0xFF);
  }
  // 0xFFFFFFFE + 4 wraps to 2, which must not pass as inside.
  EXPECT_EQ(user_buffer_load(0xFFFFFFFE, 4), 0u);
}

TEST_F(Params, StringsKeepTheirCapacityAndStayInside) {
  user_buffer_store(0, 4, 0x200);
  user_buffer[0x201] = 10;  // capacity
  const uint8_t text[] = {'a', 'b', 'c'};
  os_api_user_buffer_set_string(0, text, 3);
  EXPECT_EQ(user_buffer[0x200], 3);
  EXPECT_EQ(user_buffer[0x201], 10);
  uint8_t out[255];
  EXPECT_EQ(os_api_user_buffer_get_string(0, out), 3);
  EXPECT_EQ(std::memcmp(out, "abc", 3), 0);
  EXPECT_EQ(os_api_user_buffer_get_string_max_length(0), 10);

  // A string whose characters would run past the end reads as empty and
  // is not written; its capacity is cut to what lies inside.
  user_buffer_store(0, 4, USER_BUFF_SIZE - 4);
  user_buffer[USER_BUFF_SIZE - 4] = 200;
  user_buffer[USER_BUFF_SIZE - 3] = 255;
  EXPECT_EQ(os_api_user_buffer_get_string(0, out), 0);
  // Length and capacity use two of the four bytes left, so two characters fit.
  EXPECT_EQ(os_api_user_buffer_get_string_max_length(0), 2);
  os_api_user_buffer_set_string(0, text, 3);
  EXPECT_EQ(user_buffer[USER_BUFF_SIZE - 4], 200);
}

TEST(ParamUtils, AsciiBitAndLeadingWhitespace) {
  EXPECT_EQ(os_api_utils_get_ascii_bit(0x80000001, 0), '1');
  EXPECT_EQ(os_api_utils_get_ascii_bit(0x80000001, 1), '0');
  EXPECT_EQ(os_api_utils_get_ascii_bit(0x80000000, 40), '1') << "bit 31 for 32 or more";
  char s[] = " \t abc ";
  os_api_utils_trim_leading_whitespace(s);
  EXPECT_STREQ(s, "abc ");
}

}  // namespace
