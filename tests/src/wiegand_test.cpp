// The Wiegand driver on the virtual board's model of the reader's sysfs
// attributes, and the model's control request.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "src/device.h"
#include "src/virtual_board.h"
#include "src/wiegand.h"
#include "tests/support/serial_line.h"

namespace board = zelk::board;

namespace {

// Every test gets a board configured anew from the default chips, with the driver's device access
// routed to its model. The tests queue cards on the model and read them back through the driver.
// All ports are closed before the model is removed, whichever of them a test opened.
class Wiegand : public ::testing::Test {
 protected:
  void SetUp() override {
    board::configure(board::default_chips());
    zelk::dev::set_backend(&board::backend());
  }
  void TearDown() override {
    for (uint8_t p = 0; p < WIEGAND_PORTS; ++p) zelk_api_wiegand_close(p);
    zelk::dev::set_backend(nullptr);
  }
};

TEST_F(Wiegand, OpenWritesTheReaderMode) {
  ASSERT_EQ(zelk_api_wiegand_open(0, false), 1);
  // The flag passed to the open ends up inverted in the mode: false writes 1 and true writes 0. A
  // port that was not opened keeps -1.
  EXPECT_EQ(board::wiegand(0).mode, 1);
  ASSERT_EQ(zelk_api_wiegand_open(3, true), 1);
  EXPECT_EQ(board::wiegand(3).mode, 0);
  EXPECT_EQ(board::wiegand(1).mode, -1);
  EXPECT_EQ(zelk_api_wiegand_open(WIEGAND_PORTS, false), 0);
}

TEST_F(Wiegand, EachReadTakesOneRecordFromItsStart) {
  ASSERT_EQ(zelk_api_wiegand_open(1, false), 1);
  // 26 bits are three full bytes and two more bits, which sit at the top of the fourth: 0xC0 is
  // binary 11 followed by zeros.
  ASSERT_TRUE(board::wiegand_card(1, 26, {0xAB, 0xCD, 0xEF, 0xC0}));
  ASSERT_TRUE(board::wiegand_card(1, 8, {0x5A}));
  std::array<uint8_t, WIEGAND_DATA_BYTES> buf{};
  EXPECT_EQ(zelk_api_wiegand_read(1, buf.data(), buf.size()), 26u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0xC0, 0}));
  EXPECT_EQ(zelk_api_wiegand_read(1, buf.data(), buf.size()), 8u);
  EXPECT_EQ(buf[0], 0x5A);
  // No card: a record of 0 bits; the file is opened again all the same, so
  // the next card is read from its start.
  EXPECT_EQ(zelk_api_wiegand_read(1, buf.data(), buf.size()), 0u);
  // Four bits, 1001, fill the upper half of the byte and give 0x90.
  ASSERT_TRUE(board::wiegand_card(1, 4, {0x90}));
  EXPECT_EQ(zelk_api_wiegand_read(1, buf.data(), buf.size()), 4u);
  EXPECT_EQ(buf[0], 0x90);
}

TEST_F(Wiegand, ShortBufferGetsItsBytesAndTheFullCount) {
  ASSERT_EQ(zelk_api_wiegand_open(0, true), 1);
  std::vector<uint8_t> data(WIEGAND_DATA_BYTES);
  // Each byte holds its position plus one, so 10 in buf[9] proves that the tenth byte arrived in
  // its place.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i + 1);
  ASSERT_TRUE(board::wiegand_card(0, 600, data));  // announces more than a record carries
  uint8_t buf[12];
  std::memset(buf, 0xEE, sizeof buf);
  // The result is the announced number of bits, not what was stored: 600 comes back although 10
  // bytes hold only 80 bits. A caller has to limit it to its own buffer.
  EXPECT_EQ(zelk_api_wiegand_read(0, buf, 10), 600u);
  EXPECT_EQ(buf[9], 10);
  EXPECT_EQ(buf[10], 0xEE);
}

TEST_F(Wiegand, ClearDropsThePendingCardAndCloseStopsReading) {
  ASSERT_EQ(zelk_api_wiegand_open(2, false), 1);
  ASSERT_TRUE(board::wiegand_card(2, 26, {1, 2, 3, 4}));
  ASSERT_TRUE(board::wiegand_card(2, 26, {5, 6, 7, 8}));
  // One clear takes one record, so one of the two queued cards is left. The read after the close
  // returns 0 and leaves that card queued.
  zelk_api_wiegand_clear_input_buffer(2);
  EXPECT_EQ(board::wiegand(2).pending, 1u);
  zelk_api_wiegand_close(2);
  uint8_t buf[4];
  EXPECT_EQ(zelk_api_wiegand_read(2, buf, sizeof buf), 0u);
  EXPECT_EQ(board::wiegand(2).pending, 1u);
}

TEST(WiegandKernel, ReaderWithoutItsDriverDoesNotOpen) {
  zelk::test::SerialRoot root;  // an empty host root: no such attributes
  EXPECT_EQ(zelk_api_wiegand_open(0, false), 0);
  uint8_t buf[4];
  EXPECT_EQ(zelk_api_wiegand_read(0, buf, sizeof buf), 0u);
}

TEST(WiegandControl, QueuesCardsFromBitText) {
  board::configure(board::default_chips());
  // The mode is still none because no one has opened the port; cards can be queued before that.
  EXPECT_EQ(board::control_command("wiegand 1 101100001"), "ok mode=none pending=1");
  // Without bits the request only reports, so the count stays at 1.
  EXPECT_EQ(board::control_command("wiegand 1"), "ok mode=none pending=1");
  EXPECT_EQ(board::control_command("wiegand 1 1021").substr(0, 6), "error:");
  EXPECT_EQ(board::control_command("wiegand 4 1").substr(0, 6), "error:");
  EXPECT_EQ(board::control_command("wiegand " + std::string("1") + " " + std::string(513, '1')).substr(0, 6), "error:");

  zelk::dev::set_backend(&board::backend());
  ASSERT_EQ(zelk_api_wiegand_open(1, false), 1);
  uint8_t buf[WIEGAND_DATA_BYTES] = {};
  EXPECT_EQ(zelk_api_wiegand_read(1, buf, sizeof buf), 9u);
  // The text fills bytes from the top bit: 10110000 is 0xB0, and the ninth bit, 1, becomes 0x80.
  EXPECT_EQ(buf[0], 0xB0);
  EXPECT_EQ(buf[1], 0x80);
  zelk_api_wiegand_close(1);
  zelk::dev::set_backend(nullptr);
}

}  // namespace
