// End to end: zelk started with --baudrate serves the monitor protocol on
// its debug line, a socat pseudo-terminal linked at ROOT/dev/ttyS0, and
// comes back on it after a restart asked for over the line.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process_runner.h"
#include "tests/support/serial_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"

namespace zelk::test {
namespace {

// Sends a framed request until a framed reply comes (the runtime may still
// be starting); the reply without its framing bytes.
std::string ask(const SerialLine& line, const std::string& message) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    line.send("\x02" + message + "\r");
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.find('\r') == std::string::npos && std::chrono::steady_clock::now() < until) {
      got += line.receive(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const size_t start = got.find('\x02');
    const size_t end = got.find('\r');
    if (start != std::string::npos && end != std::string::npos && end > start) {
      return got.substr(start + 1, end - start - 1);
    }
  }
  return "";
}

TEST(DbgCommProcessTest, DebugLineAnswersAndSurvivesARestart) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir wd, root;
  write_virtual_board_root(root.path());
  std::filesystem::create_directories(root / "dev");
  SerialLine line(root.path(), std::string("ttyS0"));
  ASSERT_TRUE(line.ready());

  RunOptions options;
  options.args = {"--working-dir", wd.path(), "--baudrate", "57600"};
  options.env = virtual_board_env(root.path());
  ZelkProcess zelk(options);
  ASSERT_TRUE(zelk.started());
  ASSERT_TRUE(zelk.wait_for_log("[dbg_tty] /dev/ttyS0 opened at 57600")) << zelk.log();

  const std::string version = ask(line, "_X|1");
  EXPECT_NE(version.find("A<KVRB3-3.72.01>/"), std::string::npos) << version << zelk.log();
  EXPECT_EQ(version.substr(version.size() - 2), "|1");

  EXPECT_EQ(ask(line, "_E|2").substr(25, 1), "A") << zelk.log();
  ASSERT_TRUE(zelk.wait_for_log("[zelk] Restarting...")) << zelk.log();
  EXPECT_NE(ask(line, "_X|3").find("A<KVRB3-3.72.01>/"), std::string::npos) << zelk.log();
  EXPECT_EQ(log_lines_with(zelk.log(), "[dbg_tty] /dev/ttyS0 opened").size(), 2u) << zelk.log();
  EXPECT_EQ(zelk.log().find("Sanitizer"), std::string::npos) << zelk.log();
}

// The line does not exist at first: the runtime tries it once a second,
// logs the failure once, and serves the line as soon as it appears.
TEST(DbgCommProcessTest, LineThatAppearsLaterIsTakenIntoService) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir wd, root;
  write_virtual_board_root(root.path());
  std::filesystem::create_directories(root / "dev");
  RunOptions options;
  options.args = {"--baudrate", "12345"};
  options.cwd = wd.path();
  options.env = virtual_board_env(root.path());
  ZelkProcess zelk(options);
  ASSERT_TRUE(zelk.started());
  ASSERT_TRUE(zelk.wait_for_log("[dbg_tty] /dev/ttyS0 open: ")) << zelk.log();
  EXPECT_NE(zelk.log().find("[dbg_tty] /dev/ttyS0 speed 12345 is unsupported, def:115200"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(log_lines_with(zelk.log(), "[dbg_tty] /dev/ttyS0 open: ").size(), 1u) << zelk.log();

  SerialLine line(root.path(), std::string("ttyS0"));
  ASSERT_TRUE(line.ready());
  ASSERT_TRUE(zelk.wait_for_log("[dbg_tty] /dev/ttyS0 opened at 115200")) << zelk.log();
  EXPECT_EQ(ask(line, "_?|late").substr(25), "A|late") << zelk.log();
}

}  // namespace
}  // namespace zelk::test
