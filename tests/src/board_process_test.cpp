// End to end on the virtual board: zelk runs an application that drives an
// I/O line, plays a pattern on the status LEDs and answers the button and a
// keypad, and `zelkctl board` reads and presses them from outside.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

namespace zelk::test {
namespace {

constexpr uint32_t STR = 0x40;     // a string variable
constexpr uint32_t RESULT = 0x20;  // a result word

// Stores `text` as a string variable at STR.
void string_var(PcodeAsm& a, const std::string& text) { a.store_string(STR, text, 200); }

void call(PcodeAsm& a, const char* name) { a.sys(*syscall_number(name)); }

// A property setter with an 8-bit value.
void set8(PcodeAsm& a, const char* name, uint8_t v) {
  a.ldi(v).mem("sta.8", 0);
  call(a, name);
}

void append_line(PcodeAsm& a, const std::string& word, const std::string& file) {
  string_var(a, "echo " + word + " >> " + file);
  a.ldi(STR).mem("sta.32", 0).ldi(RESULT).mem("sta.32", 4);
  call(a, "p2_sc_sys_exec_with_result");
  a.op("ret");
}

std::vector<uint8_t> application() {
  TestProject p;
  PcodeAsm a;
  // Three pages for socket 0's receive buffer.
  a.ldi(3).mem("sta.16", 0).ldi(RESULT).mem("sta.32", 2);
  call(a, "p2_sc_sock_rxbuffrq");
  call(a, "p2_sc_sys_buffalloc");
  set8(a, "p2_sc_io_num_set", 5);
  set8(a, "p2_sc_io_enabled_set", 1);
  set8(a, "p2_sc_io_state_set", 0);
  string_var(a, "R~");
  a.ldi(STR).mem("sta.32", 0).ldi(1).mem("sta.8", 4);
  call(a, "p2_sc_pat_play");
  // A keypad of one key on line 6 (no scan lines), delivering VM events.
  string_var(a, "6");
  a.ldi(STR).mem("sta.32", 0);
  call(a, "p2_sc_kp_returnlinesmapping_set");
  set8(a, "p2_sc_kp_enabled_set", 1);
  a.op("ret");
  const uint32_t on_pressed = a.here();
  append_line(a, "pressed", "button.txt");
  const uint32_t on_released = a.here();
  append_line(a, "released", "button.txt");
  const uint32_t on_key = a.here();
  append_line(a, "key", "keys.txt");
  p.code = a.code;
  p.var_size = 0x100;
  p.handlers = {{31, on_pressed, 0}, {16, on_released, 0}, {20, on_key, 0x80}};
  std::vector<uint8_t> flash(FLASH_SIZE, 0xFF);
  const std::vector<uint8_t> image = build_image(p);
  std::copy(image.begin(), image.end(), flash.begin() + FLASH_APP_BASE);
  return flash;
}

struct Reply {
  int status;
  std::string out;
};

Reply zelkctl(const std::string& dir, const std::string& request) {
  const std::string command = std::string(ZELK_TOOLS_DIR) + "/zelkctl -C " + dir + " board " + request + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  Reply r{-1, ""};
  if (pipe == nullptr) return r;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) r.out += buf;
  const int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

// Polls `request` until it answers `expected` (bounded).
bool wait_reply(const std::string& dir, const std::string& request, const std::string& expected) {
  for (int i = 0; i < 300; ++i) {
    if (zelkctl(dir, request).out == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool wait_file(const std::string& path, const std::string& expected) {
  for (int i = 0; i < 300; ++i) {
    if (read_file(path) == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(BoardProcessTest, ZelkctlDrivesTheVirtualBoardOfARunningApplication) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir wd, root;
  write_virtual_board_root(root.path());
  ASSERT_TRUE(write_flash_file(wd.path(), application()));
  ZelkProcess zelk(virtual_board_run(wd.path(), root.path()));
  ASSERT_TRUE(zelk.started());
  ASSERT_TRUE(zelk.wait_for_log("[board] virtual board")) << zelk.log();

  // The application made line 5 an output and drove it low, and plays a
  // looping red pattern.
  EXPECT_TRUE(wait_reply(wd.path(), "line 5", "chip=gpiochip0 offset=5 dir=out level=0 consumer=LZelk")) << zelk.log();
  EXPECT_TRUE(wait_reply(wd.path(), "leds", "red=on green=off")) << zelk.log();
  EXPECT_EQ(zelkctl(wd.path(), "buzzer").out, "off beeps=0");
  const std::string pages = zelkctl(wd.path(), "buffers").out;
  EXPECT_TRUE(pages.starts_with("pool=") && pages.ends_with(" used=3 io=0")) << pages;
  // The same answers as JSON: NAME=VALUE words as members, the rest as "result".
  EXPECT_EQ(zelkctl(wd.path(), "leds --json").out, R"({"ok":true,"red":"on","green":"off"})");
  EXPECT_EQ(zelkctl(wd.path(), "--json buzzer").out, R"({"ok":true,"beeps":0,"result":"off"})");

  // The release that the start-up's timer pass sees goes with the OS queue
  // that the loop clears at its start; then a press and a release.
  EXPECT_EQ(zelkctl(wd.path(), "button press").status, 0);
  ASSERT_TRUE(wait_file(wd / "button.txt", "pressed\n")) << zelk.log();
  EXPECT_EQ(zelkctl(wd.path(), "button release").status, 0);
  EXPECT_TRUE(wait_file(wd / "button.txt", "pressed\nreleased\n")) << zelk.log();

  // Pressed, then released and (a second later) long released.
  EXPECT_EQ(zelkctl(wd.path(), "key press 6").status, 0);
  ASSERT_TRUE(wait_file(wd / "keys.txt", "key\n")) << zelk.log();
  EXPECT_EQ(zelkctl(wd.path(), "key release 6").status, 0);
  EXPECT_TRUE(wait_file(wd / "keys.txt", "key\nkey\nkey\n")) << zelk.log();

  const Reply bad = zelkctl(wd.path(), "get 99");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "zelkctl: line 99 is not mapped");
  const Reply bad_json = zelkctl(wd.path(), "get 99 --json");
  EXPECT_EQ(bad_json.status, 1);
  EXPECT_EQ(bad_json.out, R"({"ok":false,"error":"line 99 is not mapped"})");
  EXPECT_EQ(zelk.log().find("Sanitizer"), std::string::npos) << zelk.log();
}

}  // namespace
}  // namespace zelk::test
