// The UART driver on socat pseudo-terminals: defaults at open, the termios
// bits of every line setting, data both ways; the RS-485 flag handling on a
// terminal whose driver answers the RS-485 requests (a device layer that
// adds them to the pseudo-terminal).
#include <gtest/gtest.h>
#include <linux/serial.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/device.h"
#include "src/uart.h"
#include "src/zelk_api.h"
#include "tests/support/serial_line.h"

using zelk::test::SerialLine;
using zelk::test::SerialRoot;

namespace {

// Each test starts with an empty port list and a pseudo-terminal standing in as port 0. The tests
// drive the port through the uart calls and look at the result from the other end, through the
// terminal's settings, its queue and the bytes that arrive. TearDown closes the ports while the
// line and its root still exist, since members are destroyed only after it.
class Uart : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk_api_uart_reset_list();
    ASSERT_TRUE(line.ready());
  }
  void TearDown() override { zelk_api_uart_close_all(); }

  // Polls the non-blocking read until `n` bytes came (bounded).
  static std::string read_port(uint8_t port, size_t n) {
    // At most 5000 passes with a sleep of 1 ms each, so missing data ends the wait after some
    // seconds. The caller then gets the shorter string and its comparison fails instead of
    // hanging.
    std::string got;
    for (int i = 0; i < 5000 && got.size() < n; ++i) {
      uint8_t buf[100];
      // The return value is the number of bytes read. A pass without data returns 0 and appends
      // nothing.
      got.append(reinterpret_cast<char*>(buf), zelk_api_uart_read(port, buf, sizeof buf));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  }

  // Declared before the line because members are built in this order and the line takes its path
  // from the root.
  SerialRoot root;
  SerialLine line{root.path(), 0};
};

TEST_F(Uart, OpensRawAt9600EightNoParityAndMovesDataBothWays) {
  // The terminal is first given the opposite of what is expected: echo, line mode, parity and
  // 115200. The checks after the open therefore show what the open itself changed, not what the
  // terminal happened to have.
  termios cooked = line.settings();
  cooked.c_lflag |= ECHO | ICANON;
  cooked.c_cflag |= PARENB;
  cfsetspeed(&cooked, B115200);
  ASSERT_TRUE(line.set_settings(cooked));

  // A pseudo-terminal has no RS-485 support: the port opens all the same.
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  const termios t = line.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON), 0u);

  // Nine bytes with a zero, 0xff, CR and LF. A terminal in line mode or with CR translation would
  // hold back or alter some of them.
  const std::string in("hello\0\xff\r\n", 9);
  line.send(in);
  EXPECT_EQ(read_port(0, in.size()), in);
  // 0x11 and 0x13 are the XON and XOFF characters. Without flow control they have to pass as plain
  // data, like the leading zero.
  const std::string out("\x00\x11world\x13", 8);
  EXPECT_EQ(zelk_api_uart_send(0, reinterpret_cast<const uint8_t*>(out.data()), out.size()), out.size());
  EXPECT_EQ(line.receive(out.size()), out);

  zelk_api_uart_close(0);
  // A closed port reports no descriptor, and reading or sending moves 0 bytes.
  EXPECT_EQ(zelk_api_uart_fd(0), -1);
  uint8_t b;
  EXPECT_EQ(zelk_api_uart_read(0, &b, 1), 0u);
  EXPECT_EQ(zelk_api_uart_send(0, &b, 1), 0u);
}

// Character size and parity are checked on the model: a pseudo-terminal is
// always 8 bits without parity.
TEST_F(Uart, FlowControlReachesTheTerminal) {
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  EXPECT_EQ(zelk_api_uart_set_flow_control(0, 1), 1);
  EXPECT_NE(line.settings().c_cflag & CRTSCTS, 0u);
  // The two kinds of flow control exclude each other: mode 2 turns on XON/XOFF and also clears the
  // CRTSCTS bit that mode 1 has just set.
  EXPECT_EQ(zelk_api_uart_set_flow_control(0, 2), 1);
  EXPECT_EQ(line.settings().c_iflag & (IXON | IXOFF), static_cast<tcflag_t>(IXON | IXOFF));
  EXPECT_EQ(line.settings().c_cflag & CRTSCTS, 0u);
}

TEST_F(Uart, BaudRatesFromTheTable) {
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  struct Case {
    uint8_t index;
    int result;
    speed_t speed;  // what the terminal has afterwards
  };
  // The order matters, because a refused index must leave the speed alone. Indexes 30 and 255
  // return 0 and the terminal still has the 1000000 baud set by index 22 before them.
  const Case cases[] = {{29, 1, B4000000}, {0, 1, B50}, {16, 1, B115200}, {22, 1, B1000000}, {30, 0, B1000000},
                        {255, 0, B1000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.index));
    EXPECT_EQ(zelk_api_uart_set_baudrate(0, c.index), c.result);
    const termios t = line.settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
  }
  ASSERT_NE(dvc_tty_speedbyV(115200), nullptr);
  // Both lookups return the same table entry, not just equal ones: 115200 sits at index 16. A rate
  // outside the table, such as 9601, and index 30, one past the last, give null.
  EXPECT_EQ(dvc_tty_speedbyV(115200), dvc_tty_speedbyI(16));
  EXPECT_EQ(dvc_tty_speedbyV(9601), nullptr);
  EXPECT_EQ(dvc_tty_speedbyI(30), nullptr);
}

TEST_F(Uart, MissingDeviceAndClosedPortFail) {
  EXPECT_EQ(zelk_api_uart_open(1), 0);  // no /dev/ttyS2 under the root
  EXPECT_EQ(zelk_api_uart_fd(1), -1);
  // Ports count from 0, so UART_PORTS itself is the first number out of range.
  EXPECT_EQ(zelk_api_uart_open(UART_PORTS), 0);
  EXPECT_EQ(zelk_api_uart_set_bits(1, 1), 0);
  EXPECT_EQ(zelk_api_uart_set_baudrate(1, 12), 0);
  EXPECT_EQ(zelk_api_uart_clear_input_buffer(1), 0);
}

TEST_F(Uart, ClearInputDropsWhatWaits) {
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  line.send("stale");
  // The bytes cross the pseudo-terminal on their own time. Clearing before all five are queued
  // could let the rest arrive later and mix with "new".
  ASSERT_TRUE(line.wait_queued(5));
  EXPECT_EQ(zelk_api_uart_clear_input_buffer(0), 1);
  EXPECT_EQ(line.queued(), 0u);
  line.send("new");
  EXPECT_EQ(read_port(0, 3), "new");
}

// Runs the same port against a device layer whose state the test can set and inspect. The model is
// installed after the base set-up and before the test opens a port. On the way down the ports are
// closed first, while the model is still in place, and the pointer to it is dropped before the
// member is destroyed.
class UartOnModel : public Uart {
 protected:
  void SetUp() override {
    Uart::SetUp();
    zelk::dev::set_backend(&backend);
  }
  void TearDown() override {
    Uart::TearDown();
    zelk::dev::set_backend(nullptr);
  }
  zelk::test::UartDriverModel backend;
};

TEST_F(UartOnModel, OpenSetsPlainRtsOnSendAndKeepsDelays) {
  // Flags left over from an earlier user of the port. The open clears all of them, including the
  // enable bit, and leaves only RTS on send, while the delay of 7 survives.
  backend.rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | SER_RS485_TERMINATE_BUS;
  backend.rs.delay_rts_before_send = 7;
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  EXPECT_EQ(backend.rs.flags, static_cast<uint32_t>(SER_RS485_RTS_ON_SEND));
  EXPECT_EQ(backend.rs.delay_rts_before_send, 7u);
}

TEST_F(UartOnModel, InterfaceAndDirectionControl) {
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  const uint32_t before = backend.rs.flags;
  // RS-232: direction control succeeds and changes nothing.
  EXPECT_EQ(zelk_api_uart_set_direction_control(0, 1), 1);
  EXPECT_EQ(backend.rs.flags, before);

  // Two flags are planted to see which one the switch to RS-485 keeps. Termination stays and
  // receiving during transmission goes. The exact comparison also shows that neither RTS bit is
  // set until direction control chooses one.
  backend.rs.flags |= SER_RS485_TERMINATE_BUS | SER_RS485_RX_DURING_TX;
  EXPECT_EQ(zelk_api_uart_set_rs_mode(0, 1), 1);
  EXPECT_EQ(backend.rs.flags, static_cast<uint32_t>(SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS));

  // Value 1 selects RTS after send and value 0 RTS on send. The mask covers both bits, so each
  // check also proves that the other one was cleared.
  EXPECT_EQ(zelk_api_uart_set_direction_control(0, 1), 1);
  EXPECT_EQ(backend.rs.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND),
            static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND));
  EXPECT_EQ(zelk_api_uart_set_direction_control(0, 0), 1);
  EXPECT_EQ(backend.rs.flags & (SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND),
            static_cast<uint32_t>(SER_RS485_RTS_ON_SEND));

  // Going back to RS-232 takes away the enable and termination bits but leaves RTS on send set,
  // the same plain state that an open produces.
  EXPECT_EQ(zelk_api_uart_set_rs_mode(0, 0), 1);
  EXPECT_EQ(backend.rs.flags & (SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS), 0u);
  EXPECT_NE(backend.rs.flags & SER_RS485_RTS_ON_SEND, 0u);
}

TEST_F(UartOnModel, WithoutDriverSupportOnlyRs232Succeeds) {
  // With RS-485 requests refused, the open and mode 0 still succeed, since RS-232 needs nothing
  // from the driver. Direction control fails here, although in RS-232 mode with a supporting
  // driver it returns 1.
  backend.supported = false;
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  EXPECT_EQ(zelk_api_uart_set_rs_mode(0, 1), 0);
  EXPECT_EQ(zelk_api_uart_set_rs_mode(0, 0), 1);
  EXPECT_EQ(zelk_api_uart_set_direction_control(0, 0), 0);
}

TEST_F(UartOnModel, LineSettingsChangeOnlyTheirTermiosBits) {
  ASSERT_EQ(zelk_api_uart_open(0), 1);
  struct Case {
    const char* what;
    int (*set)(uint8_t, uint8_t);
    uint8_t value;
    int result;
    // Selects the termios word to look at, so one table can cover both control and input flags.
    // Only the bits in mask are compared with expect.
    tcflag_t termios::*flags;
    tcflag_t mask, expect;
  };
  const tcflag_t parity_bits = PARENB | PARODD | CMSPAR;
  // The rows run in order on one open port and build on each other. "invalid parity keeps space"
  // expects PARENB | CMSPAR because the row before it set space parity, and the refused value 5
  // must not disturb that. A new row belongs where the state it leaves does not upset the next
  // one.
  const Case cases[] = {
      {"7 bits", zelk_api_uart_set_bits, 0, 1, &termios::c_cflag, CSIZE, CS7},
      {"8 bits", zelk_api_uart_set_bits, 9, 1, &termios::c_cflag, CSIZE, CS8},
      {"even", zelk_api_uart_set_parity, 1, 1, &termios::c_cflag, parity_bits, PARENB},
      {"even checks input", zelk_api_uart_set_parity, 1, 1, &termios::c_iflag, INPCK | IGNPAR, INPCK},
      {"odd", zelk_api_uart_set_parity, 2, 1, &termios::c_cflag, parity_bits, PARENB | PARODD},
      {"mark", zelk_api_uart_set_parity, 3, 1, &termios::c_cflag, parity_bits, PARENB | PARODD | CMSPAR},
      {"space", zelk_api_uart_set_parity, 4, 1, &termios::c_cflag, parity_bits, PARENB | CMSPAR},
      {"invalid parity keeps space", zelk_api_uart_set_parity, 5, 0, &termios::c_cflag, parity_bits,
       PARENB | CMSPAR},
      {"no parity", zelk_api_uart_set_parity, 0, 1, &termios::c_cflag, PARENB | CMSPAR, 0},
      {"no input check", zelk_api_uart_set_parity, 0, 1, &termios::c_iflag, INPCK, 0},
      {"hardware flow", zelk_api_uart_set_flow_control, 1, 1, &termios::c_cflag, CRTSCTS, CRTSCTS},
      {"hardware flow, no XON/XOFF", zelk_api_uart_set_flow_control, 1, 1, &termios::c_iflag, IXON | IXOFF, 0},
      {"software flow", zelk_api_uart_set_flow_control, 2, 1, &termios::c_iflag, IXON | IXOFF | IXANY,
       IXON | IXOFF},
      {"software flow, no RTS/CTS", zelk_api_uart_set_flow_control, 2, 1, &termios::c_cflag, CRTSCTS, 0},
      {"invalid flow keeps software", zelk_api_uart_set_flow_control, 3, 0, &termios::c_iflag, IXON | IXOFF,
       IXON | IXOFF},
      {"no flow", zelk_api_uart_set_flow_control, 0, 1, &termios::c_iflag, IXON | IXOFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.set(0, c.value), c.result);
    EXPECT_EQ(backend.tty.*c.flags & c.mask, c.expect);
  }
}

}  // namespace
