// The serial debug channel on a socat pseudo-terminal linked at
// ROOT/dev/ttyS0: the reader thread of the runtime frames and decodes the
// requests, a thread of the test plays the OS loop that runs them, and the
// test is the development environment at the other end of the line.
#include <gtest/gtest.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "src/dbg_comm.h"
#include "src/zelk_api.h"
#include "tests/support/serial_line.h"
#include "zelk/OS_API/src/os_api_dbg_comm.h"

using zelk::test::SerialLine;
using zelk::test::SerialRoot;
using namespace std::chrono_literals;

namespace {

const std::string VERSION = "A<KVRB3-3.72.01>/";

template <typename Done>
bool wait_until(Done done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string frame(const std::string& message) { return "\x02" + message + "\r"; }

class DbgComm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(line_.ready());
    initialize_ttys();
    dvc_tty_add(DBG_TTY_PATH, 115200, DBG_TTY_DEFAULT_RATE);
    dbg_comm_init();
    ASSERT_EQ(dbg_comm.started.load(), 1);
    os_loop_ = std::thread([this] {
      while (!stop_.load()) {
        os_api_dbg_comm_serve();
        zelk_api_idle();
      }
    });
    ASSERT_TRUE(wait_until([] { return line_open(); }));
  }
  void TearDown() override {
    dbg_comm.started.store(0);
    EXPECT_TRUE(wait_until([] { return dbg_comm.reader_running.load() == 0; }));
    stop_ = true;
    os_loop_.join();
    dvc_tty_destroy();
  }

  static bool line_open() {
    std::lock_guard<std::mutex> lock(dbg_ttys.mutex);
    return !dbg_ttys.ttys.empty() && dbg_ttys.ttys[0].fd >= 0;
  }
  // The next framed reply: from 0x02 to 0x0D, both excluded.
  std::string reply() {
    std::string got;
    wait_until([&] {
      got += line_.receive(0);
      return got.find('\r') != std::string::npos;
    });
    const size_t end = got.find('\r');
    EXPECT_FALSE(got.empty() || got[0] != '\x02') << got;
    if (end == std::string::npos || got.empty()) return got;
    EXPECT_EQ(end + 1, got.size()) << "one reply at a time: " << got;
    return got.substr(1, end - 1);
  }
  // The body of a reply: what follows the 25-character MAC prefix.
  std::string body() {
    const std::string r = reply();
    return r.size() >= 25 ? r.substr(25) : "(short) " + r;
  }

  SerialRoot root_;
  SerialLine line_{root_.path(), std::string("ttyS0")};
  std::thread os_loop_;
  std::atomic<bool> stop_{false};
};

TEST_F(DbgComm, VersionRequestIsAnsweredOnItsLineRawAndFramed) {
  const termios t = line_.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_EQ(t.c_cc[VTIME], 10);
  line_.send(frame("_X"));
  const std::string r = reply();
  EXPECT_EQ(r.substr(0, 1), "[");
  EXPECT_NE(r.find(VERSION), std::string::npos) << r;
}

TEST_F(DbgComm, EscapesTravelBothWays) {
  // The tag comes back as it arrived: 0x02, 0x0D and a backslash are
  // escaped in the request and again in the reply.
  line_.send(frame("_?|a\\sb\\rc\\\\d\\xe"));
  EXPECT_EQ(body(), "A|a\\sb\\rc\\\\dxe");
}

TEST_F(DbgComm, BadAndTruncatedFramesAreDroppedAndTheNextOneServed) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"no end", "\x02_X"},
      {"too long for the receive area", "\x02_X|" + std::string(300, 'a') + "\r"},
      {"the end taken by an escape", "\x02_X\\\r"},
  };
  for (const Case& c : cases) {
    line_.send(c.bytes);
    line_.send(frame("_?|ok"));
    EXPECT_EQ(body(), "A|ok") << c.what;
  }
  line_.send(frame(""));
  EXPECT_EQ(body(), "C") << "an empty request";
  line_.send(frame("X"));
  EXPECT_EQ(body(), "C") << "no lead-in";
  line_.send("_?|again\r");
  EXPECT_EQ(body(), "A|again") << "a request without its 0x02 runs once, alone";
}

TEST_F(DbgComm, LockFileKeepsTheLineClosedUntilItIsRemoved) {
  const std::filesystem::path lock = root_.path() + DBG_TTY_LOCK_FILE;
  std::filesystem::create_directories(lock.parent_path());
  std::ofstream(lock) << "1234\n";
  ASSERT_TRUE(wait_until([] { return !line_open(); }));
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(line_open()) << "closed while the file exists";
  std::filesystem::remove(lock);
  ASSERT_TRUE(wait_until([] { return line_open(); })) << "opened again once the file is gone";
  line_.send(frame("_?|back"));
  EXPECT_EQ(body(), "A|back");
}

TEST(DbgTtyList, UnsupportedRateFallsBackToTheDefault) {
  initialize_ttys();
  dvc_tty_add("/dev/ttyS0", 12345, 115200);
  dvc_tty_add("/dev/ttyS9", 9600, 115200);
  {
    std::lock_guard<std::mutex> lock(dbg_ttys.mutex);
    ASSERT_EQ(dbg_ttys.ttys.size(), 2u);
    EXPECT_EQ(dbg_ttys.ttys[0].rate, 115200u);
    EXPECT_EQ(dbg_ttys.ttys[1].rate, 9600u);
    EXPECT_EQ(dbg_ttys.ttys[1].fd, -1);
  }
  dvc_tty_destroy();
  EXPECT_FALSE(dvc_tty_configured());
}

}  // namespace
