// End to end: a project with initialisation and timer handlers, written into
// the flash image file, runs when zelk starts. The handlers leave their
// trace in the working directory through the sys object's shell command
// call, so the test sees the application itself run.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/flash.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

using zelk::test::PcodeAsm;

constexpr uint32_t CMD = 0x40;     // string variable holding the command
constexpr uint32_t RESULT = 0x20;  // the call's line count

// Code that builds the string variable `text` at CMD (length, capacity,
// characters) and runs it through the shell.
void run_shell(PcodeAsm& a, const std::string& text) {
  a.store_string(CMD, text, 200).ldi(CMD).mem("sta.32", 0).ldi(RESULT).mem("sta.32", 4);
  a.sys(*syscall_number("p2_sc_sys_exec_with_result"));
}

int count_lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(VmThreadProcessTest, ProjectInFlashRunsInitAndTimerHandlers) {
  if (const std::string why = zelk::test::process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  zelk::test::TempDir dir;

  zelk::test::TestProject p;
  PcodeAsm a;
  run_shell(a, "echo init >> init.txt");
  a.op("ret");
  const uint32_t on_timer = a.here();
  run_shell(a, "echo tick >> ticks.txt");
  a.op("ret");
  p.code = a.code;
  p.var_size = 0x100;
  p.handlers = {{2, on_timer, 0}};

  std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
  const std::vector<uint8_t> image = zelk::test::build_image(p);
  std::copy(image.begin(), image.end(), flash.begin() + FLASH_APP_BASE);
  {
    std::ofstream out(dir.path() + "/flash", std::ios::binary);
    out.write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
  }

  zelk::test::TempDir root;
  zelk::test::write_virtual_board_root(root.path());  // the GPIO start-up needs a pin map
  zelk::test::RunOptions options;
  options.args = {"--working-dir", dir.path()};
  options.env = zelk::test::virtual_board_env(root.path());
  zelk::test::ZelkProcess zelk(options);
  ASSERT_TRUE(zelk.started());

  // The timer event comes every half second; allow far more.
  const std::string ticks = dir.path() + "/ticks.txt";
  for (int i = 0; i < 600 && count_lines(ticks) < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GE(count_lines(ticks), 3) << zelk.log();
  EXPECT_EQ(count_lines(dir.path() + "/init.txt"), 1) << zelk.log();
  // The sanitizer builds run the same test: the threads must not race.
  EXPECT_EQ(zelk.log().find("Sanitizer"), std::string::npos) << zelk.log();
}

}  // namespace
