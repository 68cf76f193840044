// End to end: zelk runs the serial-echo example with serial port 0 on a
// socat pseudo-terminal; the test is the device at the other end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/process_runner.h"
#include "tests/support/serial_line.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_board_fixture.h"
#include "tools/zasm/zasm.h"
#include "tools/zlang/zlang.h"

namespace zelk::test {
namespace {

// The example as assembled (.zs) and as compiled from the language (.zl).
class SerialProcessTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SerialProcessTest, EchoApplicationAnswersAndReopensAfterTheEscape) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string source = std::string(ZELK_SOURCE_DIR) + "/examples/serial-echo/serial-echo." + GetParam();
  const zasm::Result app =
      std::string(GetParam()) == "zl" ? zlang::compile_file(source).image : zasm::assemble_file(source);
  ASSERT_TRUE(app.ok()) << app.error_text();
  TempDir wd, root;
  write_virtual_board_root(root.path());
  std::filesystem::create_directories(root / "dev");
  ASSERT_TRUE(write_flash_file(wd.path(), zasm::flash_image(app.image)));
  SerialLine line(root.path(), 0);
  ASSERT_TRUE(line.ready());

  ZelkProcess zelk(virtual_board_run(wd.path(), root.path()));
  ASSERT_TRUE(zelk.started());
  ASSERT_TRUE(zelk.wait_for_log("[serial] port 0 opened")) << zelk.log();
  const termios t = line.settings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));

  const std::string text("hello, serial\r\n\x00\xff", 17);
  line.send(text);
  EXPECT_EQ(line.receive(text.size()), text) << zelk.log();

  // Each "+" a chunk of its own, after silence.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    line.send("+");
  }
  EXPECT_EQ(line.receive(8), "[escape]") << zelk.log();
  line.send("again");
  EXPECT_EQ(line.receive(5), "again") << zelk.log();
  EXPECT_EQ(log_lines_with(zelk.log(), "[serial] port 0 opened").size(), 2u) << zelk.log();
  EXPECT_EQ(zelk.log().find("Sanitizer"), std::string::npos) << zelk.log();
}

INSTANTIATE_TEST_SUITE_P(Source, SerialProcessTest, ::testing::Values("zs", "zl"));

}  // namespace
}  // namespace zelk::test
