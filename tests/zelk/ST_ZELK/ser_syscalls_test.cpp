// The ser object's system calls through the dispatch table, on socat
// pseudo-terminals (ports 0 and 1) and the virtual board's Wiegand readers;
// the OS loop's poll is called by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/device.h"
#include "src/uart.h"
#include "src/virtual_board.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/serial_line.h"
#include "tests/support/syscall_fixture.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/cbuff.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/OS_API/src/os_api_timer.h"

using zelk::test::SerialLine;
using zelk::test::SerialRoot;
using zelk::test::SyscallCall;
using zelk::test::call_plain;
using zelk::test::get_value;
using zelk::test::set_u8;

namespace {

// Event codes as they stand in the first byte of a queued record.
constexpr uint8_t DATA = 0x4A, SENT = 0x4B;

class SerSyscalls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line0.ready() && line1.ready());
    zelk::test::fresh_runtime();
    zelk_api_uart_reset_list();
    os_api_serial_init();
    ser_proc2_defaults();
    for (unsigned p = 0; p < EV_SERIAL_PORTS; ++p) {
      ev_state.en_ev2_ser_data[p].store(EV_ENABLED);
      ev_state.en_ev2_ser_sent[p].store(EV_DISABLED);
    }
    timer_state.sys_timercountms.store(1000);
    select(0);
  }
  void TearDown() override {
    os_api_serial_init();
    zelk_api_uart_close_all();
  }

  static void request(const char* name, uint16_t pages) {
    SyscallCall c;
    c.u16(0, pages);
    c.var(2, 2);
    c.call(name);
  }
  static void select(uint8_t p) { set_u8("p2_sc_ser_num_set", p); }
  // The sys object's allocation, as far as the serial ports take part.
  static void buffers(uint16_t rx_pages, uint16_t tx_pages) {
    request("p2_sc_ser_rxbuffrq", rx_pages);
    request("p2_sc_ser_txbuffrq", tx_pages);
    os_api_serial_allocate_buffer_pages();
  }
  static void setdata(const std::string& text) {
    SyscallCall c;
    c.str(0, text);
    c.call("p2_sc_ser_setdata");
  }
  static std::string getdata(const char* name = "p2_sc_ser_getdata", uint16_t max = 255) {
    SyscallCall c;
    c.u16(0, max);
    const uint32_t s = c.str(2, "", 255);
    c.call(name);
    return SyscallCall::text(s);
  }
  static std::vector<uint8_t> event_codes() {
    std::vector<uint8_t> got;
    uint8_t r[EV2_RECORD_MAX];
    while (ev2_fifo_out(r) == 0) got.push_back(r[0]);
    return got;
  }
  // Polls until the port's receive buffer holds n bytes (bounded).
  static bool poll_until_rx(uint32_t n) {
    for (int i = 0; i < 5000; ++i) {
      os_api_serial_check();
      if (get_value("p2_sc_ser_rxlen_g", 4) >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Polls until n bytes came out at the line's far end (bounded).
  static std::string poll_receive(const SerialLine& line, size_t n) {
    std::string got;
    for (int i = 0; i < 5000 && got.size() < n; ++i) {
      os_api_serial_check();
      got += line.receive(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }

  // The order matters: both lines are built from root's path, and members are destroyed in
  // reverse, so root goes last.
  SerialRoot root;
  SerialLine line0{root.path(), 0};
  SerialLine line1{root.path(), 1};
};

TEST_F(SerSyscalls, PropertiesAndTheirLimits) {
  struct Case {
    const char* setter;
    const char* getter;
    uint8_t value, stored;
  };
  const Case cases[] = {
      {"p2_sc_ser_num_set", "p2_sc_ser_num_get", 9, 3},
      {"p2_sc_lser_baud_s", "p2_sc_lser_baud_g", 30, 22},
      {"p2_sc_ser_mode_s", "p2_sc_ser_mode_g", 7, 2},
      {"p2_sc_ser_if_s", "p2_sc_ser_if_g", 5, 1},
      {"p2_sc_ser_dircontrol_s", "p2_sc_ser_dircontrol_g", 5, 1},
      {"p2_sc_parity_s", "p2_sc_par_g", 9, 9},  // refused by the driver when the port opens
      {"p2_sc_bits_s", "p2_sc_bb_g", 0, 0},
      {"p2_sc_ser_fc_s", "p2_sc_ser_fc_g", 2, 2},
      {"p2_sc_ser_esctype_s", "p2_sc_ser_esctype_g", 3, 2},
      {"p2_sc_ser_escchar_s", "p2_sc_ser_escchar_g", 27, 27},
      {"p2_sc_ser_icdel_s", "p2_sc_ser_icdel_g", 200, 200},
      {"p2_sc_ser_autoclose_s", "p2_sc_ser_autoclose_g", 77, 77},
      {"p2_sc_ser_rtsmap_s", "p2_sc_ser_rtsmap_g", 61, 60},
      {"p2_sc_ser_ctsmap_s", "p2_sc_ser_ctsmap_g", 5, 0},
      {"p2_ser_xonchar_s", "p2_ser_xonchar_g", 200, 200},
      {"p2_ser_xoffchar_s", "p2_ser_xoffchar_g", 201, 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setter);
    select(3);
    set_u8(c.setter, c.value);
    EXPECT_EQ(get_value(c.getter), c.stored);
  }
  select(2);
  EXPECT_EQ(get_value("p2_sc_ser_rtsmap_g"), 2u);
  EXPECT_EQ(get_value("p2_sc_ser_ctsmap_g"), 2u);
  EXPECT_EQ(get_value("p2_ser_xonchar_g"), 17u);
  EXPECT_EQ(get_value("p2_ser_xoffchar_g"), 19u);
  EXPECT_EQ(get_value("p2_sc_lser_baud_g"), 5u);
  EXPECT_EQ(get_value("p2_sc_bb_g"), 1u);
  EXPECT_EQ(get_value("p2_sc_ser_icdel_g"), 1u);
  EXPECT_EQ(get_value("p2_sc_ser_escchar_g"), 1u);
  EXPECT_EQ(get_value("p2_sc_ser_numofports_get"), 4u);
  // Slots without effect leave their result alone.
  EXPECT_EQ(get_value("p2_sc_brate_g"), 0xAAu);
  EXPECT_EQ(get_value("p2_sc_ser_div9600_get"), 0xAAu);
}

TEST_F(SerSyscalls, OpeningAppliesTheStoredLineSettings) {
  set_u8("p2_sc_lser_baud_s", 16);
  set_u8("p2_sc_ser_fc_s", 1);
  set_u8("p2_sc_parity_s", 9);  // the driver refuses it: the terminal keeps no parity
  set_u8("p2_sc_ser_enabled_s", 1);
  ASSERT_EQ(get_value("p2_ser_enabled_g"), 1u);
  const termios t = line0.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cflag & PARENB, 0u);

  select(2);  // no device behind it
  set_u8("p2_sc_ser_enabled_s", 1);
  EXPECT_EQ(get_value("p2_ser_enabled_g"), 0u);
}

TEST_F(SerSyscalls, OpenPortStoresOnlyWhatTheDriverApplied) {
  set_u8("p2_sc_ser_if_s", 1);
  set_u8("p2_sc_ser_enabled_s", 1);  // RS-485 is refused by the terminal; the port opens
  ASSERT_EQ(get_value("p2_ser_enabled_g"), 1u);
  EXPECT_EQ(get_value("p2_sc_ser_if_g"), 1u);

  set_u8("p2_sc_ser_if_s", 0);  // back to RS-232 is always done
  EXPECT_EQ(get_value("p2_sc_ser_if_g"), 0u);
  set_u8("p2_sc_ser_if_s", 1);
  EXPECT_EQ(get_value("p2_sc_ser_if_g"), 0u);
  set_u8("p2_sc_lser_baud_s", 29);  // limited to 22
  EXPECT_EQ(get_value("p2_sc_lser_baud_g"), 22u);
  const termios t = line0.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B1000000));
  set_u8("p2_sc_bits_s", 0);  // a pseudo-terminal has 8 bits only
  EXPECT_EQ(get_value("p2_sc_bb_g"), 1u);
  set_u8("p2_sc_ser_mode_s", 1);
  EXPECT_EQ(get_value("p2_sc_ser_mode_g"), 0u);
}

TEST_F(SerSyscalls, OpenPortWithRs485AppliesAndStoresTheNewInterface) {
  zelk::test::UartDriverModel model;
  zelk::dev::set_backend(&model);
  set_u8("p2_sc_parity_s", 2);
  set_u8("p2_sc_ser_enabled_s", 1);
  ASSERT_EQ(get_value("p2_ser_enabled_g"), 1u);
  EXPECT_EQ(model.tty.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD));
  set_u8("p2_sc_ser_if_s", 1);
  EXPECT_EQ(get_value("p2_sc_ser_if_g"), 1u);
  EXPECT_NE(model.rs.flags & SER_RS485_ENABLED, 0u);
  set_u8("p2_sc_ser_dircontrol_s", 1);
  EXPECT_EQ(get_value("p2_sc_ser_dircontrol_g"), 1u);
  EXPECT_NE(model.rs.flags & SER_RS485_RTS_AFTER_SEND, 0u);
  set_u8("p2_sc_parity_s", 7);  // refused by the driver: the old value stays
  EXPECT_EQ(get_value("p2_sc_par_g"), 2u);
  set_u8("p2_sc_ser_enabled_s", 0);
  zelk::dev::set_backend(nullptr);
}

TEST_F(SerSyscalls, DataBothWaysWithTheSentNotification) {
  buffers(1, 1);
  EXPECT_EQ(get_value("p2_sc_ser_rxbuffsize_g", 4), 256u);
  EXPECT_EQ(get_value("p2_sc_ser_txbuffsize_g", 4), 256u);
  set_u8("p2_sc_ser_enabled_s", 1);

  line0.send("ping");
  ASSERT_TRUE(poll_until_rx(4));
  EXPECT_EQ(getdata("p2_sc_ser_peekdata"), "ping");
  EXPECT_EQ(getdata("p2_sc_ser_getdata", 2), "pi");
  EXPECT_EQ(getdata(), "ng");

  setdata("pong");
  EXPECT_EQ(get_value("p2_sc_ser_newtxlen", 4), 4u);
  call_plain("p2_sc_ser_send");
  EXPECT_EQ(get_value("p2_sc_ser_txlen_g", 4), 4u);
  EXPECT_EQ(get_value("p2_sc_ser_txfree_get", 4), 252u);
  {
    SyscallCall c;
    c.u16(0, 253);
    c.call("p2_sc_ser_notifysent");
  }
  EXPECT_EQ(poll_receive(line0, 4), "pong");
  EXPECT_EQ(get_value("p2_sc_ser_txlen_g", 4), 0u);
  const std::vector<uint8_t> codes = event_codes();
  EXPECT_NE(std::find(codes.begin(), codes.end(), SENT), codes.end());
  os_api_serial_check();  // one notification per call
  EXPECT_TRUE(event_codes().empty());
}

TEST_F(SerSyscalls, ClosedOnlyAndOpenOnlyCalls) {
  buffers(1, 1);
  set_u8("p2_sc_ser_enabled_s", 1);
  line0.send("keep");
  ASSERT_TRUE(poll_until_rx(4));
  setdata("tx");
  call_plain("p2_sc_ser_txclear");  // open: nothing
  EXPECT_EQ(get_value("p2_sc_ser_newtxlen", 4), 2u);
  request("p2_sc_ser_rxbuffrq", 3);  // open: nothing
  os_api_serial_allocate_buffer_pages();  // open ports keep their buffers
  EXPECT_EQ(get_value("p2_sc_ser_rxbuffsize_g", 4), 256u);
  EXPECT_EQ(get_value("p2_sc_ser_rxlen_g", 4), 4u);

  line0.send("old");
  ASSERT_TRUE(line0.wait_queued(3));
  call_plain("p2_sc_ser_rxclear");  // open: the terminal's queue and the buffer
  EXPECT_EQ(line0.queued(), 0u);
  EXPECT_EQ(get_value("p2_sc_ser_rxlen_g", 4), 0u);

  line0.send("late");
  ASSERT_TRUE(poll_until_rx(4));
  set_u8("p2_sc_ser_escchar_s", 'a');  // esc settings change at any time
  set_u8("p2_sc_ser_esctype_s", 2);
  set_u8("p2_sc_ser_enabled_s", 0);  // the application's close clears rx
  EXPECT_EQ(get_value("p2_sc_ser_rxlen_g", 4), 0u);
  call_plain("p2_sc_ser_txclear");
  EXPECT_EQ(get_value("p2_sc_ser_newtxlen", 4), 0u);
  line0.send("more");
  call_plain("p2_sc_ser_rxclear");  // closed: nothing reaches the device
  ASSERT_TRUE(line0.wait_queued(4));
  EXPECT_EQ(line0.queued(), 4u);
}

TEST_F(SerSyscalls, NewInterCharacterDelayWaitsForTheNextByte) {
  buffers(1, 0);
  set_u8("p2_sc_ser_icdel_s", 5);
  set_u8("p2_sc_ser_enabled_s", 1);
  line0.send("a");
  ASSERT_TRUE(poll_until_rx(1));
  event_codes();
  set_u8("p2_sc_ser_icdel_s", 5);
  timer_state.sys_timercountms.store(9000);
  os_api_serial_check();
  EXPECT_TRUE(event_codes().empty());
  line0.send("b");
  ASSERT_TRUE(poll_until_rx(2));
  timer_state.sys_timercountms.store(9050);
  os_api_serial_check();
  EXPECT_EQ(event_codes(), std::vector<uint8_t>{DATA});
}

TEST_F(SerSyscalls, RedirectionSendsReceivedDataOutOfTheTargetPort) {
  select(1);
  buffers(0, 1);
  set_u8("p2_sc_ser_enabled_s", 1);
  select(0);
  buffers(0, 1);
  {
    SyscallCall c;
    c.u8(0, 2);  // serial port 1
    const uint32_t accepted = c.var(1, 1);
    c.call("p2_sc_ser_redir");
    EXPECT_EQ(SyscallCall::load(accepted, 1), 2u);
  }
  EXPECT_EQ(get_value("p2_sc_ser_rxbuffsize_g", 4), 256u);  // the target's transmit buffer
  set_u8("p2_sc_ser_enabled_s", 1);
  line0.send("relay me");
  EXPECT_EQ(poll_receive(line1, 8), "relay me");
}

TEST_F(SerSyscalls, ReaderPortIgnoresLineSettingsWhileOpen) {
  zelk::board::configure(zelk::board::default_chips());
  zelk::dev::set_backend(&zelk::board::backend());
  select(3);
  buffers(1, 0);
  set_u8("p2_sc_ser_mode_s", 1);
  set_u8("p2_sc_ser_enabled_s", 1);
  ASSERT_EQ(get_value("p2_ser_enabled_g"), 1u);
  set_u8("p2_sc_lser_baud_s", 12);
  EXPECT_EQ(get_value("p2_sc_lser_baud_g"), 5u);
  ASSERT_TRUE(zelk::board::wiegand_card(3, 4, {0xA0}));
  ASSERT_TRUE(zelk::board::wiegand_card(3, 4, {0x50}));
  call_plain("p2_sc_ser_rxclear");  // drops one record waiting in the reader
  EXPECT_EQ(zelk::board::wiegand(3).pending, 1u);
  os_api_serial_check();
  EXPECT_EQ(getdata(), "0101");
  set_u8("p2_sc_ser_enabled_s", 0);
  zelk::dev::set_backend(nullptr);
}

TEST_F(SerSyscalls, LegacyBuffersOnlyWhenTheyHavePages) {
  // Without pages the read gives an empty text, and the write that follows has nowhere to store
  // its data.
  EXPECT_EQ(getdata("p2_ser_gettxdata"), "");
  {
    SyscallCall c;
    c.str(0, "abc");
    c.call("p2_ser_setcommitrxdata");
  }
  // A port whose legacy buffers were given pages.
  SyscallCall c;
  // The memory may start anywhere, so the next page boundary is taken. Three pages are allocated
  // so that two whole ones fit after that rounding.
  const uint32_t page = c.alloc(3 * CBUFF_PAGE_SIZE) / CBUFF_PAGE_SIZE + 1;
  cbuff_init(page * CBUFF_PAGE_SIZE, CBUFF_PAGE_SIZE);
  cbuff_init((page + 1) * CBUFF_PAGE_SIZE, CBUFF_PAGE_SIZE);
  // The array holds page numbers, not addresses. For port 0, entry 0 is the receive buffer and
  // entry 1 the transmit buffer.
  buff_state.uart_buff_addr_arr[0] = static_cast<uint16_t>(page);
  buff_state.uart_buff_addr_arr[1] = static_cast<uint16_t>(page + 1);
  const uint8_t out[] = {'t', 'x', '!'};
  cbuff_store((page + 1) * CBUFF_PAGE_SIZE, out, sizeof out);
  cbuff_wt_commit((page + 1) * CBUFF_PAGE_SIZE);
  // The limit of 2 cuts the three stored bytes to "tx".
  c.u16(0, 2);
  const uint32_t s = c.str(2, "", 10);
  c.call("p2_ser_gettxdata");
  EXPECT_EQ(SyscallCall::text(s), "tx");
  // The same parameter area is used again; the string's address replaces the limit at offset 0.
  c.str(0, "rx");
  c.call("p2_ser_setcommitrxdata");
  EXPECT_EQ(cbuff_len(page * CBUFF_PAGE_SIZE), 2u);
  // buff_state is global and SetUp does not reset these entries, so later tests would otherwise
  // find buffers in memory that is no longer reserved for them.
  buff_state.uart_buff_addr_arr[0] = buff_state.uart_buff_addr_arr[1] = 0;
}

}  // namespace
