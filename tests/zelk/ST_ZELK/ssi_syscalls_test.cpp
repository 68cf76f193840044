// The ssi object's system calls against the virtual board's I2C and SPI
// buses: socket s01 has its I2C adapter on bus 1 (a register device at
// 0x50) and its SPI controller on bus 2.
#include <gtest/gtest.h>
#include <linux/i2c.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/ssi.h"
#include "src/virtual_board_ssi.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_ssi.h"

namespace {

using zelk::test::SyscallCall;
using zelk::test::get_value;
using zelk::test::set_u8;
namespace board = zelk::board;
using Bytes = std::vector<uint8_t>;

// Opens ssi channels by property writes, exchanges bytes through str or value, and checks both the
// returned data and the transfers the simulated bus recorded. The three line numbers decide which
// bus is used and whether the exchange is I2C or SPI. Property calls act on the currently selected
// channel, and its settings are frozen while it is enabled, so the lines come first and enabling
// last. An I2C channel also remembers address, register and read mode in ssi_devices from one
// exchange to the next, so the order of the str calls inside a test matters.
constexpr unsigned I2C_BUS = 1;
constexpr unsigned SPI_BUS = 2;
// Seven-bit address. The byte streams carry it shifted left with the read bit at the bottom: 0x50
// gives 0xA0 for writing and 0xA1 for reading.
constexpr uint8_t SLAVE = 0x50;

class SsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board::add_i2c_bus(I2C_BUS, "s01");
    board::add_i2c_device(I2C_BUS, SLAVE);
    board::add_spi_bus("s01", SPI_BUS);
    ssi_proc2_defaults();
  }
  // The channels are closed before ssi_devices is replaced, because the open descriptors are kept
  // there and would be lost with it. Both are global and would otherwise reach the next test.
  void TearDown() override {
    for (uint8_t ch = 0; ch < SSI_CHANNELS; ++ch) os_api_ssi_close(ch);
    ssi_devices = SsiDevices{};
  }

  static void open_channel(uint8_t clk, uint8_t di, uint8_t dout, uint8_t direction = 0) {
    set_u8("p2_sc_ssi_clkmap_s", clk);
    set_u8("p2_sc_ssi_dimap_s", di);
    set_u8("p2_sc_ssi_domap_s", dout);
    set_u8("p2_sc_ssi_direction_s", direction);
    set_u8("p2_sc_ssi_enabled_s", 1);
  }
  static void open_i2c(uint8_t direction = 0) { open_channel(9, 8, 8, direction); }
  static void open_spi(uint8_t direction = 0) { open_channel(8, 0, 16, direction); }

  // ssi.str(S) with a result string of `capacity`.
  static Bytes str(const Bytes& s, uint8_t capacity = 255) {
    SyscallCall c;
    c.str(0, std::string(s.begin(), s.end()));
    c.u8(4, 0);
    // The old text tells a call that empties R from one that leaves it alone.
    const uint32_t r = c.str(5, "old", capacity);
    c.call("p2_sc_ssi_str");
    const std::string t = SyscallCall::text(r);
    return Bytes(t.begin(), t.end());
  }
  // The data word is at offset 0, the bit count at 2 and the result pointer at 3.
  static uint16_t value(uint16_t data, uint8_t bits) {
    SyscallCall c;
    c.u16(0, data);
    c.u8(2, bits);
    const uint32_t r = c.var(3, 2, 0xAA);
    c.call("p2_sc_ssi_value");
    return static_cast<uint16_t>(SyscallCall::load(r, 2));
  }
  // Reads the simulated device directly, without an ssi call. The range first to first + n must
  // lie within the register vector; nothing here checks it.
  static Bytes registers(uint8_t first, size_t n) {
    const Bytes all = board::i2c_registers(I2C_BUS, SLAVE);
    return Bytes(all.begin() + first, all.begin() + first + n);
  }

  // As a member the board exists before SetUp adds buses to it and lasts until TearDown has closed
  // the channels.
  zelk::test::VirtualBoard board_;
};

TEST_F(SsiTest, PropertiesAreLimitedAndFixedWhileEnabled) {
  EXPECT_EQ(get_value("p2_sc_ssi_baudrate_g"), 1);
  EXPECT_EQ(get_value("p2_sc_ssi_clkmap_g"), SSI_NO_LINE);
  struct Case {
    const char *setter, *getter;
    uint8_t value, stored;
  };
  const Case cases[] = {
      {"p2_sc_ssi_mode_s", "p2_sc_ssi_mode_g", 9, 3},           {"p2_sc_ssi_zmode_s", "p2_sc_ssi_zmode_g", 2, 1},
      {"p2_sc_ssi_baudrate_s", "p2_sc_ssi_baudrate_g", 200, 200}, {"p2_sc_ssi_clkmap_s", "p2_sc_ssi_clkmap_g", 60, 59},
      {"p2_sc_ssi_dimap_s", "p2_sc_ssi_dimap_g", 77, 59},         {"p2_sc_ssi_domap_s", "p2_sc_ssi_domap_g", 12, 12},
      {"p2_sc_ssi_direction_s", "p2_sc_ssi_direction_g", 5, 1},
  };
  for (const Case& c : cases) {
    set_u8(c.setter, c.value);
    EXPECT_EQ(get_value(c.getter), c.stored) << c.setter;
  }
  set_u8("p2_sc_ssi_channel_s", 9);
  EXPECT_EQ(get_value("p2_sc_ssi_channel_g"), 3);
  EXPECT_EQ(get_value("p2_sc_ssi_mode_g"), 0) << "each channel has its own settings";
  set_u8("p2_sc_ssi_enabled_s", 4);
  EXPECT_EQ(get_value("p2_sc_ssi_enabled_g"), 1);
  for (const Case& c : cases) {
    const uint8_t before = get_value(c.getter);
    set_u8(c.setter, static_cast<uint8_t>(before == 0 ? 1 : 0));
    EXPECT_EQ(get_value(c.getter), before) << c.setter << " is ignored while the channel is enabled";
  }
  set_u8("p2_sc_ssi_channel_s", 0);
  EXPECT_EQ(get_value("p2_sc_ssi_mode_g"), 3);
  ssi_proc2_defaults();
  EXPECT_EQ(get_value("p2_sc_ssi_mode_g"), 0);
  EXPECT_EQ(ssi_state.ssi_enabled[3], 0);
}

TEST_F(SsiTest, LinesNameASocketAndItsBus) {
  board::add_i2c_bus(7, "S03");  // compared without regard to case
  board::add_spi_bus("s25", 9);
  struct Case {
    uint8_t clk, di, dout;
    int bus;
  };
  // The lookup gives -1 alike for swapped lines, a socket without the matching adapter, and
  // numbers that belong to no socket. The bus type follows from the lines: s01 gives bus 1 or bus
  // 2 depending on which set is asked for.
  const Case cases[] = {
      {9, 8, 8, 1},      // s01 I2C
      {8, 0, 16, 2},     // s01 SPI
      {8, 16, 0, -1},    // data lines swapped
      {32, 33, 33, 7},   // s03 I2C
      {33, 4, 20, -1},   // s03 has no SPI controller
      {44, 58, 58, -1},  // s25's I2C adapter is not there
      {9, 8, 60, -1},    // no line
      {1, 2, 3, -1},     // no socket
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zelk_api_ssi_find_bus(c.clk, c.di, c.dout), c.bus)
        << static_cast<int>(c.clk) << "," << static_cast<int>(c.di) << "," << static_cast<int>(c.dout);
  }
}

TEST_F(SsiTest, AnI2cAdapterLabelledWithTheNextSocketServesTheSocket) {
  // No adapter carries the label s05, so the lookup has to go on to the following socket to find
  // bus 5.
  board::add_i2c_bus(5, "s06");  // s05's lines 11/10
  EXPECT_EQ(zelk_api_ssi_find_bus(11, 10, 10), 5);
  EXPECT_EQ(zelk_api_ssi_find_bus(13, 12, 12), -1) << "s09 and s10 have no adapter";
}

TEST_F(SsiTest, SpiCommandBytesBeforeTheFirstFfHaveTheirAnswerDropped) {
  set_u8("p2_sc_ssi_baudrate_s", 100);
  open_spi();
  board::spi_respond(SPI_BUS, {0xA1, 0xA2, 0xA3, 0xA4});
  EXPECT_EQ(str({0x03, 0x10, 0xFF, 0xFF}), (Bytes{0, 0, 0xA3, 0xA4}));
  const std::vector<board::SpiTransfer> t = board::spi_transfers(SPI_BUS);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].tx, (Bytes{0x03, 0x10, 0x00, 0x00}));
  EXPECT_TRUE(t[0].has_tx && t[0].has_rx);
  EXPECT_EQ(t[0].speed_hz, 196000u);
  EXPECT_EQ(t[0].delay_usecs, 2);
  EXPECT_EQ(t[0].bits_per_word, 8);
  EXPECT_EQ(t[0].cs_change, 0);
  // The device stays open across exchanges.
  board::spi_respond(SPI_BUS, {0x77});
  EXPECT_EQ(str({0xFF}), Bytes{0x77});
  EXPECT_EQ(board::spi_bus(SPI_BUS).opens, 1u);
}

TEST_F(SsiTest, FailedSpiTransferIsRetriedOnceOnAReopenedDevice) {
  open_spi();
  // One failure uses up the first attempt only. The queued answer survives it and is returned by
  // the retry, which explains two opens with one device still open.
  board::spi_fail_next(SPI_BUS, 1);
  board::spi_respond(SPI_BUS, {0x11, 0x22});
  EXPECT_EQ(str({0xFF, 0xFF}), (Bytes{0x11, 0x22}));
  EXPECT_EQ(board::spi_bus(SPI_BUS).opens, 2u);
  EXPECT_EQ(board::spi_bus(SPI_BUS).open_now, 1u);
  // Two failures cover the attempt and its retry, so the caller gets zeros of the right length and
  // no error.
  board::spi_fail_next(SPI_BUS, 2);
  EXPECT_EQ(str({0xFF, 0xFF}), (Bytes{0, 0})) << "the second failure is not reported";
}

TEST_F(SsiTest, DirectionReversesTheBytesSentAndTheWordSizedBytesReceived) {
  // Reversing 0xFF 0x0B 0x0C gives 0x0C 0x0B 0xFF, so the first 0xFF is now at index 2 and the
  // first two answers are dropped. Three received bytes are not turned round again.
  open_spi(1);
  board::spi_respond(SPI_BUS, {1, 2, 3});
  EXPECT_EQ(str({0xFF, 0x0B, 0x0C}), (Bytes{0, 0, 3})) << "three bytes come back in the order received";
  EXPECT_EQ(board::spi_transfers(SPI_BUS).back().tx, (Bytes{0x0C, 0x0B, 0x00}));
  board::spi_respond(SPI_BUS, {1, 2, 3, 4});
  // The four bytes go out as 0x0C 0x0B and two fillers, so the answers 1 and 2 are dropped. The
  // remaining 0 0 3 4 is then reversed to 4 3 0 0.
  EXPECT_EQ(str({0xFF, 0xFF, 0x0B, 0x0C}), (Bytes{4, 3, 0, 0}));
  EXPECT_EQ(board::spi_transfers(SPI_BUS).back().tx, (Bytes{0x0C, 0x0B, 0x00, 0x00}));
}

TEST_F(SsiTest, ValueSendsTheHighByteFirstAndReturnsTheBitsReceived) {
  open_spi();
  struct Case {
    uint16_t data;
    uint8_t bits;
    uint16_t result;
    Bytes sent;
  };
  // The device answers 0xAB 0xCD; the bytes before the first 0xFF are a
  // command whose answer is dropped.
  const Case cases[] = {
      {0xFFFF, 16, 0xABCD, {0, 0}}, {0xFFFF, 12, 0x0ABC, {0, 0}},   {0xFF00, 8, 0x00AB, {0}},
      {0xFF00, 4, 0x000A, {0}},     {0xFF00, 0, 0, {0}},             {0xFFFF, 30, 0xABCD, {0, 0}},
      {0x12FF, 16, 0x00CD, {0x12, 0}}, {0x1234, 16, 0, {0x12, 0x34}}, {0x0012, 8, 0, {0}},
  };
  for (const Case& c : cases) {
    board::spi_respond(SPI_BUS, {0xAB, 0xCD});
    EXPECT_EQ(value(c.data, c.bits), c.result) << std::hex << c.data << " " << std::dec << static_cast<int>(c.bits);
    EXPECT_EQ(board::spi_transfers(SPI_BUS).back().tx, c.sent) << static_cast<int>(c.bits);
  }
  set_u8("p2_sc_ssi_enabled_s", 0);
  EXPECT_EQ(value(0xFFFF, 16), 0) << "a disabled channel";
  EXPECT_EQ(board::spi_transfers(SPI_BUS).size(), std::size(cases));
}

TEST_F(SsiTest, I2cRegisterReadTakesTwoExchangesAndStaysPending) {
  board::set_i2c_registers(I2C_BUS, SLAVE, 0x10, {0x5A, 0xC3});
  open_i2c();
  EXPECT_EQ(str({0xA0, 0x10}), (Bytes{0, 0}));
  EXPECT_TRUE(board::i2c_transfers(I2C_BUS).empty()) << "address and register only";
  EXPECT_EQ(ssi_devices.i2c_buf[0].address, -1);
  EXPECT_EQ(ssi_devices.i2c_buf[0].reg, 0x10);
  EXPECT_EQ(str({0xA1, 0xFF, 0xFF}), (Bytes{0x5A, 0xC3, 0})) << "the channel's first read comes back as received";
  // Every later read repeats the first byte in the second place.
  EXPECT_EQ(str({0xA0, 0x10}), (Bytes{0x5A, 0x5A})) << "address 0x50, read mode and register 0x10 stay";
  EXPECT_EQ(str({0xFF, 0xFF, 0xFF}), (Bytes{0x5A, 0x5A, 0}));
  EXPECT_EQ(ssi_devices.i2c_buf[0].reads, 3);
  const std::vector<board::I2cTransfer> t = board::i2c_transfers(I2C_BUS);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_TRUE(t[0].read);
  EXPECT_EQ(t[0].address, SLAVE);
  EXPECT_EQ(t[0].command, 0x10);
  EXPECT_EQ(t[0].size, static_cast<uint32_t>(I2C_SMBUS_WORD_DATA));
  EXPECT_EQ(board::i2c_bus(I2C_BUS).opens, 1u) << "the second read reuses the device";
  // The count is the channel's own: another channel's first read is whole.
  set_u8("p2_sc_ssi_channel_s", 1);
  open_i2c();
  str({0xA0, 0x10});
  EXPECT_EQ(str({0xA1, 0xFF, 0xFF}), (Bytes{0x5A, 0xC3, 0}));
  EXPECT_EQ(str({0xFF, 0xFF}), (Bytes{0x5A, 0x5A}));
}

TEST_F(SsiTest, I2cWritesByteWordAndBlockData) {
  open_i2c();
  // Address, register and data in one exchange are written at once as a single byte.
  str({0xA0, 0x10, 0x55});
  str({0x11, 0x66});  // the address stays after a write
  EXPECT_EQ(registers(0x10, 2), (Bytes{0x55, 0x66}));
  str({0x20});  // a register byte alone: register 0x20 pending, the address dropped
  // Register 0x20 is already pending, so after the address both remaining bytes are data and go
  // out as one word to 0x20 and 0x21.
  str({0xA0, 0x77, 0x88});
  EXPECT_EQ(registers(0x20, 2), (Bytes{0x77, 0x88}));
  Bytes long_write = {0x30};
  for (uint8_t i = 0; i < 40; ++i) long_write.push_back(static_cast<uint8_t>(0x80 + i));
  str(long_write);
  Bytes first_32(long_write.begin() + 1, long_write.begin() + 33);
  // The register after the 32 written ones must still be 0, which shows that the other 8 of the 40
  // bytes went nowhere.
  first_32.push_back(0);
  EXPECT_EQ(registers(0x30, 33), first_32) << "a write sends at most 32 bytes";
  const std::vector<board::I2cTransfer> t = board::i2c_transfers(I2C_BUS);
  // Five exchanges gave four transfers, because the lone register byte caused none.
  ASSERT_EQ(t.size(), 4u);
  const uint32_t sizes[] = {I2C_SMBUS_BYTE_DATA, I2C_SMBUS_BYTE_DATA, I2C_SMBUS_WORD_DATA, I2C_SMBUS_BLOCK_DATA};
  const uint8_t regs[] = {0x10, 0x11, 0x20, 0x30};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_FALSE(t[i].read);
    EXPECT_EQ(t[i].size, sizes[i]) << i;
    EXPECT_EQ(t[i].command, regs[i]) << i;
  }
  EXPECT_EQ(t[3].bytes.size(), 32u);
}

TEST_F(SsiTest, I2cDeviceThatDoesNotAnswerLeavesTheResultZero) {
  board::set_i2c_registers(I2C_BUS, SLAVE, 0, {0x42});
  board::set_i2c_nack(I2C_BUS, SLAVE, true);
  open_i2c();
  str({0xA0, 0x00});
  EXPECT_EQ(str({0xA1, 0xFF}), (Bytes{0, 0}));
  str({0xA4, 0x00, 0x99});  // read mode stays: another (refused) read of register 0
  board::set_i2c_nack(I2C_BUS, SLAVE, false);
  EXPECT_EQ(str({0xA1, 0xFF}), (Bytes{0x42, 0x42})) << "the stream went on after the failures (a later read)";
}

TEST_F(SsiTest, ExchangesWithoutABusGiveZeros) {
  EXPECT_EQ(str({1, 2, 3}), Bytes{}) << "disabled: R is emptied";
  set_u8("p2_sc_ssi_enabled_s", 1);
  EXPECT_EQ(str({1, 2, 3}), (Bytes{0, 0, 0})) << "lines not configured";
  set_u8("p2_sc_ssi_enabled_s", 0);
  open_channel(1, 2, 3);
  EXPECT_EQ(str({1, 2, 3}), (Bytes{0, 0, 0})) << "no socket";
  EXPECT_EQ(value(0x1234, 16), 0);
  set_u8("p2_sc_ssi_enabled_s", 0);
  open_spi();
  board::spi_respond(SPI_BUS, {9});
  EXPECT_EQ(str({0xFF, 0xFF}, 1), Bytes{9}) << "R keeps to its capacity";
}

TEST_F(SsiTest, WritingEnabledClosesTheDevicesEvenWithoutAChange) {
  open_i2c();
  str({0xA0, 0x00, 0x01});
  EXPECT_EQ(board::i2c_bus(I2C_BUS).open_now, 1u);
  set_u8("p2_sc_ssi_enabled_s", 1);
  EXPECT_EQ(board::i2c_bus(I2C_BUS).open_now, 0u);
  EXPECT_EQ(ssi_devices.i2c_fd[0], -1);
  EXPECT_EQ(ssi_devices.i2c_buf[0].address, SLAVE) << "the stream state stays";
  str({0x01, 0x02});
  EXPECT_EQ(registers(0x00, 2), (Bytes{0x01, 0x02}));
}

TEST_F(SsiTest, BoardDescriptionAndControlRequestsReachTheBuses) {
  zelk::test::TempDir dir;
  std::ofstream(dir / "board.ini") << "[i2c-3]\nsocket=s03\ndevices=0x20,72\n[spidev4]\nsocket=s03\n"
                                   << "[i2c-5]\ndevices=0x80\n[i2c-4]\nsocket=s05\n";
  board::ssi_model::describe((dir / "board.ini").c_str());
  EXPECT_EQ(zelk_api_ssi_find_bus(32, 33, 33), 3);
  EXPECT_EQ(zelk_api_ssi_find_bus(33, 4, 20), 4);
  EXPECT_FALSE(board::i2c_bus(5).exists) << "an address past 0x7F";
  EXPECT_EQ(zelk_api_ssi_find_bus(11, 10, 10), -1) << "bus 4 is the EEPROM's";
  EXPECT_FALSE(board::i2c_registers(3, 72).empty());

  using board::control_command;
  EXPECT_EQ(control_command("i2c 3 0x20 set 0x10 0x5a 195"), "ok");
  EXPECT_EQ(control_command("i2c 3 0x20 get 0x10 3"), "ok 5a c3 00");
  EXPECT_EQ(control_command("i2c 3 0x21 get 0"), "error: no device 0x21 on bus 3");
  EXPECT_EQ(control_command("i2c 3 0x20 get 0x10 x").substr(0, 12), "error: usage");
  set_u8("p2_sc_ssi_channel_s", 1);
  open_channel(32, 33, 33);
  str({0x40, 0x10});
  EXPECT_EQ(str({0x41, 0xFF, 0xFF}), (Bytes{0x5A, 0xC3, 0}));
  EXPECT_EQ(control_command("i2c 3 0x20 nack"), "ok");
  EXPECT_EQ(str({0x41, 0xFF, 0xFF}), (Bytes{0, 0, 0}));

  EXPECT_EQ(control_command("spi 4 0x11 0x22"), "ok transfers=0");
  set_u8("p2_sc_ssi_channel_s", 2);
  open_channel(33, 4, 20);
  EXPECT_EQ(str({0x03, 0xFF}), (Bytes{0, 0x22}));
  EXPECT_EQ(control_command("spi 4"), "ok transfers=1 last=03 00");
  EXPECT_EQ(control_command("spi 9"), "error: no SPI bus 9");
}

}  // namespace
