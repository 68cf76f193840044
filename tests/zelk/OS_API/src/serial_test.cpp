// The serial port object's poll: UART input from a socat pseudo-terminal
// in chunks the test controls (each chunk is waiting whole in the port's
// input queue when the poll runs), escape sequences, the inter-character
// delay, autoclose, overrun; reader input from the virtual board's Wiegand
// model. Time is the millisecond counter, set by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "src/device.h"
#include "src/uart.h"
#include "src/virtual_board.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/serial_line.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_serial.h"
#include "zelk/OS_API/src/os_api_timer.h"

using zelk::test::SerialLine;
using zelk::test::SerialRoot;

namespace {

constexpr uint8_t ESC = 0x49, DATA = 0x4A, SENT = 0x4B, OVERRUN = 0x4C;
using Event = std::pair<uint8_t, uint8_t>;  // code byte, port

class SerialPoll : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    zelk_api_uart_reset_list();
    os_api_serial_init();
    for (unsigned p = 0; p < EV_SERIAL_PORTS; ++p) {
      ev_state.en_ev2_ser_data[p].store(EV_ENABLED);
      ev_state.en_ev2_ser_overrun[p].store(EV_ENABLED);
      ev_state.en_ev2_ser_esc[p].store(EV_ENABLED);
      ev_state.en_ev2_ser_sent[p].store(EV_DISABLED);
    }
    at(1000);
  }
  void TearDown() override {
    os_api_serial_init();
    zelk_api_uart_close_all();
  }

  static serial_port& port(uint8_t p = 0) { return ser_state.serial_ports[p]; }
  static IoBuffer* io(uint8_t p = 0) { return port(p).io_buffer; }
  static void at(uint32_t ms) { timer_state.sys_timercountms.store(ms); }

  // The page requests must be in place before the allocation call, which is what turns them into
  // buffers.
  static void buffers(uint8_t p, uint16_t rx_pages, uint16_t tx_pages) {
    io(p)->rx_pages_requested = rx_pages;
    io(p)->tx_pages_requested = tx_pages;
    os_api_serial_allocate_buffer_pages();
  }
  // The port is opened under the global lock, and success is read from the enabled field.
  static bool open(uint8_t p = 0) {
    GlobalLock lock;
    os_api_serial_open_port(p);
    return port(p).enabled != 0;
  }
  // Reads from the start of the receive area, which holds because no test takes data out of the
  // buffer.
  static std::string rx(uint8_t p = 0) {
    return std::string(reinterpret_cast<const char*>(io(p)->rx_area.get()), io(p)->rx_count);
  }
  // Empties the queue, so a second call returns only what was raised since the first. Of each
  // record only the code and the port are kept.
  static std::vector<Event> events() {
    std::vector<Event> got;
    uint8_t r[EV2_RECORD_MAX];
    while (ev2_fifo_out(r) == 0) got.emplace_back(r[0], r[1]);
    return got;
  }
  // One chunk: the poll at `ms` finds exactly these bytes waiting.
  void chunk(const std::string& bytes, uint32_t ms) {
    line.send(bytes);
    // Without this wait the poll could find only part of the bytes, and the chunk limits that the
    // escape tests depend on would be lost.
    ASSERT_TRUE(line.wait_queued(bytes.size()));
    at(ms);
    os_api_serial_check();
  }
  // Escapes are off by default, and the delay of 0 makes the arrival event come in the same poll
  // as the data.
  void open_uart(uint8_t esctype = SER_ESC_OFF, uint8_t escchar = 1) {
    buffers(0, 1, 1);
    port().esctype = esctype;
    port().escchar = escchar;
    port().interchardelay = 0;
    ASSERT_TRUE(open());
  }

  // Must stay declared before line, whose initializer uses the root's path.
  SerialRoot root;
  SerialLine line{root.path(), 0};
};

TEST_F(SerialPoll, OneEscapeCharacterClosesThePortKeepingWhatCameBefore) {
  open_uart(SER_ESC_ONE, 27);
  // The literal is split because a hex escape takes in every hex digit that follows: unsplit, c
  // and d would become part of it.
  chunk("ab\x1b" "cd", 1000);
  EXPECT_EQ(rx(), "ab");
  EXPECT_EQ(port().enabled, 0);
  EXPECT_EQ(zelk_api_uart_fd(0), -1);
  // The data stays for the application, and its arrival is still told.
  EXPECT_EQ(events(), (std::vector<Event>{{ESC, 0}, {DATA, 0}}));
}

// A data-sent or escape event that finds the VM queue full is raised at the
// next poll, though the threshold is one-shot and the escape closed the port.
TEST_F(SerialPoll, EventsRefusedByAFullQueueComeAtTheNextPoll) {
  auto fill_queue = [] {
    const uint8_t record[] = {0x01};
    while (ev2_fifo_in(record) == 0) {
    }
  };
  open_uart(SER_ESC_ONE, 27);
  io()->notify_sent_threshold = 1;  // passed at once: tx is empty
  fill_queue();
  os_api_serial_check();
  ev2_fifo_init();
  os_api_serial_check();
  EXPECT_EQ(events(), (std::vector<Event>{{SENT, 0}}));

  fill_queue();
  chunk("\x1b", 1000);
  EXPECT_EQ(port().enabled, 0);
  ev2_fifo_init();
  at(1010);
  os_api_serial_check();
  EXPECT_EQ(events(), (std::vector<Event>{{ESC, 0}}));
  os_api_serial_check();
  EXPECT_EQ(events(), std::vector<Event>{}) << "raised once";
}

TEST_F(SerialPoll, ThreeEscapeCharactersNeedSilenceAndAChunkEach) {
  struct Step {
    const char* bytes;
    uint32_t ms;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* stored;
    bool closed;
  };
  // In the closing case the three '+' come in separate polls 100 ms apart, and neither they nor
  // the x behind them are stored. A gap of 50 ms (1200 to 1250) breaks the sequence, and some of
  // the '+' then end up as data. The last case has gaps of 200 ms, but no ordinary input came
  // first.
  const Case cases[] = {
      {"a sequence over three chunks", {{"a", 1000}, {"b+", 1200}, {"+", 1300}, {"+x", 1400}}, "ab", true},
      {"all three in one chunk", {{"a", 1000}, {"+++", 1200}}, "a++", false},
      {"second too soon", {{"a", 1000}, {"b+", 1200}, {"+", 1250}, {"+x", 1400}}, "ab+x", false},
      {"not before the first input", {{"+", 5000}, {"+", 5200}, {"+", 5400}}, "+", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case from a fresh port, as the first one leaves it closed with data in the
    // buffer.
    os_api_serial_init();
    open_uart(SER_ESC_THREE_AFTER_SILENCE, '+');
    for (const Step& s : c.steps) chunk(s.bytes, s.ms);
    EXPECT_EQ(rx(), c.stored);
    EXPECT_EQ(port().enabled == 0, c.closed);
    const std::vector<Event> ev = events();
    // Looks for the escape event alone, because data arrivals are queued as well.
    EXPECT_EQ(std::find(ev.begin(), ev.end(), Event(ESC, 0)) != ev.end(), c.closed);
  }
}

TEST_F(SerialPoll, DataArrivalWaitsForTheInterCharacterDelay) {
  open_uart();
  chunk("now", 1000);
  EXPECT_EQ(events(), (std::vector<Event>{{DATA, 0}}));  // delay 0: at once
  EXPECT_EQ(port().arrival_fired, 1);

  ev_state.en_ev2_ser_data[0].store(EV_ENABLED);
  // The delay counts in units of 10 ms: 5 means 50 ms after the bytes of time 2000, so 2049 is
  // still too early and 2050 is enough.
  port().interchardelay = 5;
  chunk("later", 2000);
  at(2049);
  os_api_serial_check();
  EXPECT_TRUE(events().empty());
  at(2050);
  os_api_serial_check();
  EXPECT_EQ(events(), (std::vector<Event>{{DATA, 0}}));
}

TEST_F(SerialPoll, AutocloseAfterTheArrivalOnceTheDelayHasPassed) {
  open_uart();
  port().interchardelay = 5;
  port().autoclose = 1;
  chunk("card", 1000);
  at(1050);
  os_api_serial_check();
  EXPECT_EQ(events(), (std::vector<Event>{{DATA, 0}}));
  EXPECT_EQ(port().enabled, 1);
  // The arrival event comes at 1050 with the port still open, and a later poll closes it. The
  // receive buffer then reads empty, unlike after a close by escape characters.
  at(1060);
  os_api_serial_check();
  EXPECT_EQ(port().enabled, 0);
  EXPECT_EQ(rx(), "");
}

TEST_F(SerialPoll, InputBeyondTheBufferIsDroppedWithOneOverrun) {
  open_uart();
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>('A' + i % 26);
  line.send(data);
  ASSERT_TRUE(line.wait_queued(data.size()));
  // Three polls take the 300 bytes; the fourth shows that no second overrun follows.
  for (int i = 0; i < 4; ++i) os_api_serial_check();  // 100 bytes a poll
  EXPECT_EQ(rx(), data.substr(0, IO_PAGE_SIZE));
  // A full buffer does not stop the reading: the surplus is taken from the port and dropped.
  EXPECT_EQ(line.queued(), 0u);
  EXPECT_EQ(events(), (std::vector<Event>{{DATA, 0}, {OVERRUN, 0}}));
}

TEST_F(SerialPoll, WithoutAReceiveBufferInputIsDroppedSilently) {
  // No pages were requested, yet the port opens.
  ASSERT_TRUE(open());
  chunk("lost", 1000);
  EXPECT_EQ(line.queued(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(SerialPoll, SinkDataDropsEveryByteAndKeepsTheArrivalTime) {
  open_uart();
  // A marker: had the poll recorded an arrival, this would read 1000.
  port().last_byte_ms = 0;
  io()->sink_data = 1;
  chunk("gone", 1000);
  EXPECT_EQ(rx(), "");
  EXPECT_EQ(port().last_byte_ms, 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(SerialPoll, PortThatDoesNotOpenStaysClosed) {
  EXPECT_FALSE(open(1));  // no /dev/ttyS2 under the root
}

class ReaderPoll : public SerialPoll {
 protected:
  void SetUp() override {
    SerialPoll::SetUp();
    zelk::board::configure(zelk::board::default_chips());
    zelk::dev::set_backend(&zelk::board::backend());
  }
  void TearDown() override {
    // The ports are shut down while the board backend is still set; only then is it removed.
    SerialPoll::TearDown();
    zelk::dev::set_backend(nullptr);
  }
};

TEST_F(ReaderPoll, BitsBecomeCharactersMostSignificantFirst) {
  port(2).mode = SER_MODE_WIEGAND;
  buffers(2, 1, 0);
  ASSERT_TRUE(open(2));
  EXPECT_EQ(zelk::board::wiegand(2).mode, 1);
  // 26 bits are three whole bytes and the top two bits of 0xC0: 10101011 11001101 11101111 11.
  ASSERT_TRUE(zelk::board::wiegand_card(2, 26, {0xAB, 0xCD, 0xEF, 0xC0}));
  os_api_serial_check();
  EXPECT_EQ(rx(2), "10101011110011011110111111");
  EXPECT_TRUE(events().empty());  // the default delay: 10 ms
  at(1010);
  os_api_serial_check();
  EXPECT_EQ(events(), (std::vector<Event>{{DATA, 2}}));
}

TEST_F(ReaderPoll, RecordBeyondTheFreeSpaceIsCutWithAnOverrun) {
  port(1).mode = SER_MODE_CLOCK_DATA;
  buffers(1, 1, 0);
  ASSERT_TRUE(open(1));
  EXPECT_EQ(zelk::board::wiegand(1).mode, 0);
  // The fill level is set by hand. Of the 26 bits, the eight ones of 0xFF and two zeros of 0x00
  // fit, and the other 16 are dropped.
  io(1)->rx_count = IO_PAGE_SIZE - 10;  // room for 10
  ASSERT_TRUE(zelk::board::wiegand_card(1, 26, {0xFF, 0x00, 0xFF, 0xC0}));
  os_api_serial_check();
  EXPECT_EQ(rx(1).substr(IO_PAGE_SIZE - 10), "1111111100");
  EXPECT_EQ(events().front(), Event(OVERRUN, 1));
}

TEST_F(ReaderPoll, AnnouncedCountBeyondTheRecordGivesWhatItCarries) {
  port(0).mode = SER_MODE_WIEGAND;
  // Three pages, so that the record and not the buffer sets the limit.
  buffers(0, 3, 0);
  ASSERT_TRUE(open(0));
  ASSERT_TRUE(zelk::board::wiegand_card(0, 0xFFFF, std::vector<uint8_t>(64, 0x80)));
  os_api_serial_check();
  ASSERT_EQ(rx().size(), SER_MAX_READER_BITS);
  EXPECT_EQ(rx().substr(0, 16), "1000000010000000");
  // Anything read from outside the record's bits would have to show as '0' or '1' too; no other
  // character may appear.
  EXPECT_EQ(rx().find_first_not_of("10"), std::string::npos);
}

}  // namespace
