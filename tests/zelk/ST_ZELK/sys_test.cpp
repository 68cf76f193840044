// The sys object and the rtc, tpram and adc objects.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "src/device.h"
#include "src/exec.h"
#include "src/virtual_board.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_timer.h"
#include "zelk/ST_ZELK/syscalls_sys.h"

using zelk::test::SyscallCall;
using zelk::test::get_value;
using zelk::test::set_u32;

namespace {



TEST(Sys, PriorityWatchdogAndTimerProperties) {
  zelk::test::fresh_runtime();
  EXPECT_EQ(get_value("p2_sc_sys_priority_g", 1), 1u) << "the first read after start";
  for (auto [value, stored] : {std::pair{2u, SYS_PRIORITY_HIGH}, {7u, 7u}, {0u, 0u}, {2u, SYS_PRIORITY_HIGH}}) {
    set_u32("p2_sc_sys_priority_s", value);
    EXPECT_EQ(sys_state.sys_priority_var, stored);
    EXPECT_EQ(get_value("p2_sc_sys_priority_g", 1), value);
  }
  for (auto [value, read] : {std::pair{5000u, 3000u}, {100u, 100u}, {3000u, 3000u}}) {
    set_u32("p2_sc_sys_wdperiod_s", value);
    EXPECT_EQ(get_value("p2_sc_sys_wdperiod_g", 2), read);
  }
  for (auto [value, read] : {std::pair{9u, 1u}, {0u, 0u}, {1u, 1u}}) {
    set_u32("p2_sc_sys_wdautoreset_s", value);
    EXPECT_EQ(get_value("p2_sc_sys_wdautoreset_g", 1), read);
  }

  os_state.sys_timercount = 0x12345;
  EXPECT_EQ(get_value("p2_sc_sys_timercount_get", 4, 0), 0x2345u) << "a 16-bit result";
  EXPECT_EQ(get_value("p2_sc_sys_timercount32_g", 4), 0x12345u);
  set_u32("p2_sc_sys_timercountms_s", 0xDEADBEEF);
  EXPECT_EQ(timer_state.sys_timercountms.load(), 0xDEADBEEFu);
  EXPECT_EQ(get_value("p2_sc_sys_timercountms_g", 4), 0xDEADBEEFu);
  const uint8_t period = timer_state.ev2_tmr_period;
  set_u32("p2_sc_on_sys_timer_period_set", 0x107);
  EXPECT_EQ(get_value("p2_sc_on_sys_timer_period_get", 4, 0), 7u);
  timer_state.ev2_tmr_period = period;
}

TEST(Sys, FixedValuesAndStubs) {
  SyscallCall c;
  std::vector<uint32_t> words;
  for (uint32_t k = 0; k < 20; k += 4) words.push_back(c.var(k, 4, 0xAA));
  c.call("p2_sc_sys_getexceptioninfo");
  for (uint32_t w : words) EXPECT_EQ(SyscallCall::load(w, 4), 0u);
  EXPECT_EQ(get_value("p2_sc_tpram_nvramcapacity_g", 4, 0), 80u);
  EXPECT_EQ(get_value("p2_sc_rtc_running", 4, 0), 1u);
  for (const char* stub : {"p2_sc_sys_resetcause", "p2_sc_sys_wdenabled_g", "p2_sc_rtc_clock512_g",
                           "p2_sc_tpram_getdata", "p2_sc_adc_getdata", "p2_sc_sys_monver_g"}) {
    EXPECT_EQ(get_value(stub, 4, 123), 0x7B7B7B7Bu) << stub;
  }
}

TEST(Sys, RunModeAndDebugPrint) {
  // The virtual board keeps every print, in debug mode or not.
  zelk::dev::set_backend(&zelk::board::backend());
  const uint64_t first = zelk::board::traffic_next();
  pcode.pdm = 0;
  EXPECT_EQ(get_value("p2_sc_sys_runmode_get", 4, 0), 0u);
  project.var_size = 0x2000;
  {
    SyscallCall c;
    c.str(0, "trace");
    EXPECT_EQ(c.call("p2_sc_sys_debugprint"), 0);
    EXPECT_EQ(user_buffer[0x2000], 0) << "outside debug mode nothing changes";
    EXPECT_EQ(pcode.debug_print_needed.load(), 0);
  }
  pcode.pdm = 1;
  EXPECT_EQ(get_value("p2_sc_sys_runmode_get", 4, 0), 1u);
  SyscallCall c;
  c.str(0, "trace");
  c.call("p2_sc_sys_debugprint");
  EXPECT_EQ(SyscallCall::text(0x2000), "trace");
  EXPECT_EQ(SyscallCall::capacity(0x2000), 255);
  EXPECT_EQ(pcode.debug_print_needed.load(), 1);
  pcode.debug_print_needed = 0;
  pcode.pdm = 0;
  const std::vector<zelk::board::TrafficEntry> kept = zelk::board::traffic_since(first, 1024);
  zelk::dev::set_backend(nullptr);
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& e : kept) {
    EXPECT_EQ(e.kind, zelk::board::TrafficKind::print);
    EXPECT_EQ(e.bytes, "trace");
  }
}

TEST(Sys, VersionCutToCapacity) {
  for (auto [capacity, text] : {std::pair<uint8_t, std::string>{255, "<KVRB3-3.72.01>"}, {5, "<KVRB"}, {0, ""}}) {
    SyscallCall c;
    const uint32_t s = c.str(0, "", capacity);
    c.call("p2_sc_sys_version_g");
    EXPECT_EQ(SyscallCall::text(s), text);
  }
}

TEST(Sys, ExecVectors) {
  using V = std::vector<std::string>;
  // Runs of spaces separate words, and a backslash before a space keeps the space in the word. A
  // final backslash stays, and a tab doesn't separate. The path is joined to the arguments by a
  // space before splitting, so "/opt/my\" and "prog x" give "/opt/my prog" and "x".
  struct Case {
    std::string path, args;
    V argv;
  } cases[] = {
      {"/bin/p", "a  b c", {"/bin/p", "a", "b", "c"}},
      {"/bin/p", "  lead trail  ", {"/bin/p", "lead", "trail"}},
      {"/bin/p", "", {"/bin/p"}},
      {"/bin/p", "my\\ file x", {"/bin/p", "my file", "x"}},
      {"/bin/p", "a\\ b\\ c d", {"/bin/p", "a b c", "d"}},
      {"/bin/p", "end\\", {"/bin/p", "end\\"}},
      {"/opt/my\\", "prog x", {"/opt/my prog", "x"}},
      {"/bin/p", "tab\there", {"/bin/p", "tab\there"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(p2_exec_vectors(tc.path, tc.args, "").argv, tc.argv) << tc.args;

  std::string words;
  for (int i = 0; i < 40; ++i) words += "w" + std::to_string(i) + " ";
  const ExecVectors many = p2_exec_vectors("/bin/p", words, words);
  // Each vector stops at 31 entries. In argv the path takes one, so the last word is w29; the
  // environment holds 31 words.
  ASSERT_EQ(many.argv.size(), 31u);
  EXPECT_EQ(many.argv.back(), "w29");
  EXPECT_EQ(many.envp.size(), 31u);
  // In the environment text a backslash has no special meaning, so the space after it still
  // separates.
  EXPECT_EQ(p2_exec_vectors("/bin/p", "", " A=1  B=2\\ x").envp, (V{"A=1", "B=2\\", "x"}));
  EXPECT_TRUE(p2_exec_vectors("/bin/p", "", "").envp.empty());
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A real program run: the script writes its arguments and one variable of
// its environment into a file.
TEST(Sys, ExecRunsTheProgramWithItsVectors) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char dir[] = "/tmp/zelk_exec_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/args.sh", out = std::string(dir) + "/out";
  // The stream is a temporary that closes at the end of this statement, so the script is complete
  // before it is run. The first printf repeats its format for each argument, which marks where
  // each one ends.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"$OUT\"\nprintf '%s' \"$ZELK_MARK\" >> \"$OUT\"\n";
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);

  SyscallCall c;
  c.str(0, script);
  c.str(4, "a  my\\ file x");
  c.str(8, "OUT=" + out + " ZELK_MARK=given");
  c.call("p2_cs_sys_exec");
  // The file is read straight after the call, so this also requires the call to return only when
  // the program has finished.
  EXPECT_EQ(slurp(out), "a|my file|x|given");

  setenv("OUT", out.c_str(), 1);
  setenv("ZELK_MARK", "inherited", 1);
  SyscallCall inherit;
  inherit.str(0, script);
  inherit.str(4, "");
  inherit.str(8, "");
  inherit.call("p2_cs_sys_exec");
  // Without arguments printf still prints its format once, which gives the single "|"; the
  // script's ">" has replaced the first run's output.
  EXPECT_EQ(slurp(out), "|inherited") << "an empty environment text inherits the runtime's";
  // Later tests in this process, and programs they start, would otherwise see these variables.
  unsetenv("OUT");
  unsetenv("ZELK_MARK");
  unlink(out.c_str());
  unlink(script.c_str());
  rmdir(dir);
}

TEST(Sys, CommandOutputLines) {
  ASSERT_EQ(zelk_api_exec_table_alloc(), 1);  // done at start-up
  SyscallCall c;
  // The doubled backslashes leave \n for the shell's printf to turn into line ends.
  c.str(0, "printf 'one\\ntwo\\n'");
  const uint32_t count = c.var(4, 1);
  c.call("p2_sc_sys_exec_with_result");
  EXPECT_EQ(SyscallCall::load(count, 1), 2u);
  // A line keeps its line end, is cut to the capacity of the target string, and an index past the
  // last line empties the string instead of leaving "stale".
  for (auto [index, capacity, text] : {std::tuple<uint8_t, uint8_t, std::string>{0, 255, "one\n"},
                                       {1, 255, "two\n"}, {1, 2, "tw"}, {2, 255, ""}}) {
    SyscallCall r;
    r.u8(0, index);
    const uint32_t line = r.str(1, "stale", capacity);
    r.call("p2_sc_sys_exec_result");
    EXPECT_EQ(SyscallCall::text(line), text) << int{index};
  }
  zelk_api_exec_table_free();
}

TEST(Sys, SerialNumberAndRandomStringsAreCut) {
  // The full serial number has 12 upper-case hex digits; a smaller capacity cuts it.
  for (auto [capacity, len] : {std::pair<uint8_t, size_t>{255, 12}, {4, 4}, {0, 0}}) {
    SyscallCall c;
    const uint32_t s = c.str(0, "", capacity);
    c.call("p2_sc_sys_serialnum_g");
    EXPECT_EQ(SyscallCall::text(s).size(), len);
    EXPECT_EQ(SyscallCall::text(s).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  }
  // The length is the smaller of the one asked for and the string's capacity, and asking for 0
  // clears the old text.
  for (auto [want, capacity, len] : {std::tuple<uint8_t, uint8_t, size_t>{10, 4, 4}, {10, 255, 10}, {0, 255, 0}}) {
    SyscallCall c;
    c.u8(0, want);
    const uint32_t s = c.str(1, "stale", capacity);
    c.call("p2_sc_random");
    const std::string text = SyscallCall::text(s);
    EXPECT_EQ(text.size(), len);
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
              std::string::npos);
  }
}

TEST(Rtc, CalendarFromLocalStandardTime) {
  // A fixed zone five hours behind UTC without summer time: a reading taken in UTC would give 301
  // minutes below instead of 1.
  setenv("TZ", "EST5", 1);
  tzset();
  struct tm t = {};
  t.tm_year = 100, t.tm_mon = 0, t.tm_mday = 2, t.tm_min = 1, t.tm_sec = 5;
  const RtcReading r = p2_rtc_reading(mktime(&t));
  EXPECT_EQ(r.days, 1);
  EXPECT_EQ(r.minutes, 1);
  EXPECT_EQ(r.seconds, 5);
  t.tm_year = 124, t.tm_mon = 1, t.tm_mday = 29, t.tm_hour = 23, t.tm_min = 59, t.tm_sec = 59;
  const RtcReading leap = p2_rtc_reading(mktime(&t));
  // Day 0 is 2000-01-01: 24 years give 8760 + 6 leap days, and January and 28 days of February add
  // 59. The minute is 23 * 60 + 59 = 1439.
  EXPECT_EQ(leap.days, 8825);  // 2024-02-29
  EXPECT_EQ(leap.minutes, 1439);
  EXPECT_EQ(leap.seconds, 59);
  // A time before 2000 gives zero for all three values.
  t.tm_year = 99;
  const RtcReading before = p2_rtc_reading(mktime(&t));
  EXPECT_EQ(before.days + before.minutes + before.seconds, 0);
  unsetenv("TZ");
  tzset();

  SyscallCall c;
  const uint32_t d = c.var(0, 2, 0xAA), m = c.var(4, 2, 0xAA), s = c.var(8, 2, 0xAA);
  c.call("p2_sc_rtc_getdata");
  // This reads the host's real clock, so the test needs that clock to be set past day 9000.
  EXPECT_GT(SyscallCall::load(d, 2), 9000u);
  EXPECT_LT(SyscallCall::load(m, 2), 1440u);
  EXPECT_LT(SyscallCall::load(s, 1), 60u);
  EXPECT_EQ(user_buffer[s + 1], 0xAA) << "the second is 8-bit";
}

}  // namespace
