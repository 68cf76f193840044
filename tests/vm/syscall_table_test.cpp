// The system-call table's names and numbers agree.
#include "vm/syscall_table.h"
#include "vm/syscall_dispatch.h"

#include <gtest/gtest.h>

TEST(SyscallTable, NamesAndNumbersAgree) {
  EXPECT_STREQ(syscall_name(0), "p2_sc_fd_copyfirmware");
  EXPECT_STREQ(syscall_name(17), "empty");
  EXPECT_STREQ(syscall_name(827), "p2_sc_lcd_set_ttf");
  EXPECT_EQ(syscall_name(828), nullptr);
  EXPECT_EQ(syscall_number("p2_sc_strcpy"), 512);
  EXPECT_EQ(syscall_number("empty"), std::nullopt);
  EXPECT_EQ(syscall_number("no_such_call"), std::nullopt);
  for (uint16_t n = 0; n < SYSCALL_COUNT; ++n) ASSERT_NE(p2_syscall_jumper[n], nullptr) << n;
}
