// The stor object on the virtual board's EEPROM.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "src/eeprom.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_eeprom.h"

namespace {

using zelk::test::SyscallCall;

// Exercises the stor calls for size, base, reading and writing, and compares them with the raw
// EEPROM content. The eeprom helper reads by absolute address, so a test can see where a stor
// address really lands. Stor addresses start at 1 and count from the access base, which is global;
// SetUp and TearDown both restore its default. The working directory is also process-wide, so it
// is saved before moving to the board's root and put back afterwards.
class StorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(board_.root());
    stor_proc2_defaults();
  }
  void TearDown() override {
    stor_proc2_defaults();
    std::filesystem::current_path(previous_);
  }
  static uint16_t size() {
    SyscallCall c;
    const uint32_t v = c.var(0, 2, 0xAA);
    c.call("p2_sc_stor_size");
    return static_cast<uint16_t>(SyscallCall::load(v, 2));
  }
  static void base(uint16_t b) {
    SyscallCall c;
    c.u16(0, b);
    c.call("p2_sc_eeprom_base_set");
  }
  static uint8_t setdata(const std::string& text, uint16_t address) {
    SyscallCall c;
    c.str(0, text);
    c.u16(4, address);
    const uint32_t result = c.var(6, 1, 0xAA);
    c.call("p2_sc_stor_setdata");
    return static_cast<uint8_t>(SyscallCall::load(result, 1));
  }
  static std::string getdata(uint16_t address, uint8_t count, uint8_t capacity = 255) {
    SyscallCall c;
    c.u16(0, address);
    c.u8(2, count);
    const uint32_t s = c.str(3, "", capacity);
    c.call("p2_sc_stor_getdata");
    return SyscallCall::text(s);
  }
  static std::string eeprom(uint32_t address, uint32_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(ee_get(address, n, reinterpret_cast<uint8_t*>(out.data())), 0);
    return out;
  }

  zelk::test::VirtualBoard board_;
  std::filesystem::path previous_;
};

TEST_F(StorTest, SizeFollowsTheBase) {
  // The size is 2048 - base + 1. The default base is therefore 29, since 2048 - 29 + 1 = 2020, and
  // the largest base, 2048, leaves one byte.
  EXPECT_EQ(size(), 2020);
  base(1);
  EXPECT_EQ(size(), 2048);
  base(0);
  EXPECT_EQ(stor_state.eeprom_access_base, 1) << "0 becomes 1";
  base(5000);
  EXPECT_EQ(stor_state.eeprom_access_base, EE_SIZE);
  EXPECT_EQ(size(), 1);
}

TEST_F(StorTest, DataGoesAfterTheSystemRecords) {
  const std::string text = "twenty bytes of text";
  EXPECT_EQ(setdata(text, 1), 20);
  // The zero-based EEPROM address is base - 1 + address - 1, here 29 - 1 + 1 - 1 = 28.
  EXPECT_EQ(eeprom(28, 20), text) << "stor address 1 is EEPROM address 28";
  EXPECT_EQ(getdata(0, 20), text) << "address 0 counts as 1";
  EXPECT_EQ(getdata(1, 20, 6), "twenty") << "cut to the capacity";
  EXPECT_EQ(setdata("z", 2020), 1);
  EXPECT_EQ(getdata(2020, 10), "z") << "the last address holds one byte";
  // Only addresses 2019 and 2020 remain, so two of the three characters are written and the count
  // says so.
  EXPECT_EQ(setdata("end", 2019), 2) << "cut at the end of the EEPROM";
  EXPECT_EQ(getdata(2021, 10), "");
  EXPECT_EQ(setdata("x", 2021), 0);
}

TEST_F(StorTest, BaseOneReachesTheSystemRecords) {
  base(1);
  EXPECT_EQ(setdata("\x06", 1), 1);
  // With base 1, stor address 1 is the very first EEPROM byte, which the default base keeps out of
  // reach.
  EXPECT_EQ(eeprom(0, 1), "\x06");
}

}  // namespace
