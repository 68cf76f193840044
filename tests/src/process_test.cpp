// The runtime as a process: arguments, working directory, serial number,
// signals and the in-place restart. Every run is in a network namespace of
// its own (process_runner).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/process_runner.h"
#include "tests/support/virtual_board_fixture.h"

namespace zelk::test {
namespace {

// Runs the runtime as a separate process and judges it from outside, by its log, its exit status
// and the files it leaves. The fixture gives each test its own current directory and host root,
// and zelk() puts both into the run options. A test starts a process, waits for a log line or for
// the flash file to reach this size of 8 MiB, then mostly ends it with stop().
constexpr uintmax_t kFlashSize = 0x800000;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
    write_virtual_board_root(root_.path());  // GPIO start-up needs a pin map and its chips
  }

  RunOptions zelk(std::vector<std::string> args) const {
    RunOptions options;
    options.args = std::move(args);
    options.cwd = cwd_.path();
    options.env = virtual_board_env(root_.path());
    return options;
  }

  // Start-up is over once the OS loop's first step has stored the image.
  static bool wait_until_running(const std::string& working_dir) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    // file_size runs first and sets ec, which stays set while the file or its directory is
    // missing, so both that and a partly written file mean waiting on.
    while (std::filesystem::file_size(working_dir + "/flash", ec) != kFlashSize || ec) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // An empty status means the process did not end in time, and one killed by a signal fails the
  // second assert. ASSERT returns from this helper only; the test that called it goes on.
  static void expect_exit(ZelkProcess& process, int code) {
    const std::optional<int> status = process.wait_exit();
    ASSERT_TRUE(status.has_value()) << "still running; log:\n" << process.log();
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "; log:\n" << process.log();
    EXPECT_EQ(WEXITSTATUS(*status), code) << process.log();
  }

  // SIGUSR1 is the regular way to end the runtime and must give exit status 0.
  static void stop(ZelkProcess& process) {
    ASSERT_TRUE(process.signal(SIGUSR1));
    expect_exit(process, 0);
  }

  TempDir cwd_;
  TempDir root_;
};

TEST_F(ProcessTest, ArgumentsChooseTheWorkingDirectoryByPosition) {
  const std::string wd = cwd_ / "wd";
  struct Case {
    std::vector<std::string> args;
    std::string expected;
    std::string warning;  // the one line on standard error about ignored arguments
  };
  const std::string odd = "zelk: the arguments are ignored: the command line takes --working-dir DIR and --baudrate RATE in pairs\n";
  const Case cases[] = {
      {{"--working-dir", wd}, wd, ""},
      {{"--baudrate", "115200", "--working-dir", wd}, wd, ""},
      {{"--working-dir", wd, "--baudrate", "115200"}, wd, ""},
      {{"--working-dir=/x", wd}, wd, ""},  // the option is found by a substring test
      {{"--working-dir"}, cwd_.path(), odd},
      {{"--working-dir", wd, "extra"}, cwd_.path(), odd},
      {{"one", "two", "three"}, cwd_.path(), odd},
      {{"--frob", "x", "--working-dir", wd}, wd, "zelk: '--frob x' ignored: not --working-dir or --baudrate\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(wd);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    ZelkProcess process(zelk(c.args));
    ASSERT_TRUE(process.started());
    ASSERT_TRUE(process.wait_for_log("[zelk] WDir '")) << process.log();
    EXPECT_EQ(log_lines_with(process.log(), "[zelk] WDir").at(0), "<6> [zelk] WDir '" + c.expected + "'");
    EXPECT_EQ(std::filesystem::exists(wd), c.expected == wd);
    EXPECT_EQ(process.log().find("zelk: ") == std::string::npos ? "" : log_lines_with(process.log(), "zelk: ").at(0) + "\n",
              c.warning);
    stop(process);
  }
}

TEST_F(ProcessTest, HelpAndVersionAnswerAndExit) {
  for (const char* arg : {"--help", "--version"}) {
    ZelkProcess process(zelk({arg}));
    ASSERT_TRUE(process.started());
    expect_exit(process, 0);
    EXPECT_NE(process.stdout_text().find(std::string(arg) == "--help" ? "usage: zelk [--working-dir DIR] [--baudrate RATE]"
                                                                       : "zelk 0.3.17 (Linux Zelk, KVRB)"),
              std::string::npos)
        << process.stdout_text();
    EXPECT_FALSE(std::filesystem::exists(cwd_ / "flash")) << "nothing starts";
  }
}

TEST_F(ProcessTest, MissingWorkingDirectoryIsCreatedAndHoldsTheRuntimeFiles) {
  const std::string wd = cwd_ / "new";
  ZelkProcess process(zelk({"--working-dir", wd}));
  ASSERT_TRUE(wait_until_running(wd)) << process.log();
  EXPECT_TRUE(std::filesystem::is_directory(wd));
  // owner_all is mode 0700: no access for group or others.
  EXPECT_EQ(std::filesystem::status(wd).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(wd + "/fd", ec), 4096u * 264u);
  stop(process);
}

TEST_F(ProcessTest, WorkingDirectoryThatCannotBeCreatedStopsTheStart) {
  ASSERT_TRUE(write_file(cwd_ / "file", "not a directory"));
  const std::string wd = cwd_ / "file/wd";
  ZelkProcess process(zelk({"--working-dir", wd}));
  expect_exit(process, 1);
  EXPECT_NE(process.log().find("<3> [zelk] Create WDir '" + wd + "': Not a directory\n"), std::string::npos)
      << process.log();
  EXPECT_EQ(process.log().find("[zelk] Serial number"), std::string::npos) << "start-up went on";

  // Without ZELK_LOG_STDERR and without a journal to take it, the error
  // still reaches standard error (and only errors do).
  RunOptions quiet = zelk({"--working-dir", wd});
  quiet.env.emplace_back("ZELK_LOG_STDERR", "0");
  ZelkProcess unlogged(quiet);
  expect_exit(unlogged, 1);
  if (access("/run/systemd/journal/socket", F_OK) != 0) {
    EXPECT_NE(unlogged.log().find("<3> [zelk] Create WDir '" + wd + "': Not a directory\n"), std::string::npos)
        << unlogged.log();
    EXPECT_EQ(unlogged.log().find("<6>"), std::string::npos) << unlogged.log();
  }
}

// A line break in the directory name must show up as a blank, or one record would fill two lines
// and break readers that go by the <6> prefix.
TEST_F(ProcessTest, EachLogRecordIsOneLineOnStandardError) {
  const std::string wd = cwd_ / "two\nlines";
  ZelkProcess process(zelk({"--working-dir", wd}));
  ASSERT_TRUE(process.wait_for_log("[zelk] WDir")) << process.log();
  // / binds tighter than +, so the closing quote and the line end are appended as part of the
  // path.
  EXPECT_NE(process.log().find("<6> [zelk] WDir '" + cwd_ / "two lines'\n"), std::string::npos) << process.log();
  stop(process);
}

TEST_F(ProcessTest, MissingSerialNumberFileGivesZeroDigitsAndTheStartGoesOn) {
  ZelkProcess process(zelk({"--working-dir", cwd_ / "wd"}));
  ASSERT_TRUE(wait_until_running(cwd_ / "wd")) << process.log();
  const std::string log = process.log();
  EXPECT_NE(log.find("<3> [zelk] open '" + root_.path() + "/proc/kzpid': No such file or directory"),
            std::string::npos) << log;
  // Six bytes give twelve hex digits, zeros when the file cannot be read.
  EXPECT_NE(log.find("<6> [zelk] Serial number '000000000000'"), std::string::npos) << log;
  stop(process);
}

TEST_F(ProcessTest, SerialNumberIsReadUnderTheHostRoot) {
  std::filesystem::create_directories(root_ / "proc");
  // The length 6 is needed because the first byte is zero; without it the string would be empty.
  // The bytes print in file order as 001A2BFF1001.
  ASSERT_TRUE(write_file(root_ / "proc/kzpid", std::string("\x00\x1a\x2b\xff\x10\x01", 6)));
  ZelkProcess process(zelk({}));
  ASSERT_TRUE(process.wait_for_log("[zelk] Serial number")) << process.log();
  EXPECT_NE(process.log().find("[zelk] Serial number '001A2BFF1001'"), std::string::npos) << process.log();
  stop(process);
}

// A zone one hour ahead of UTC from `change` on: standard time is UTC, and
// summer time starts then and ends half a year later.
std::string zone_changing_at(time_t change) {
  tm start{};
  gmtime_r(&change, &start);
  char rule[96];
  std::snprintf(rule, sizeof rule, "ZST0ZDT,%d/%02d:%02d:%02d,%d/0", start.tm_yday, start.tm_hour, start.tm_min,
                start.tm_sec, (start.tm_yday + 180) % 365);
  return rule;
}

// "backtrace." + "%F-%H%M%S" of the local time + "-<pid>.log"
std::string backtrace_file_name(time_t local, pid_t pid) {
  tm t{};
  gmtime_r(&local, &t);
  char name[64];
  std::strftime(name, sizeof name, "backtrace.%F-%H%M%S", &t);
  return name + ("-" + std::to_string(pid) + ".log");
}

// "file(symbol+0x1f) [0x...] ", "file() [0x...] " or "[0x...] ".
bool is_backtrace_entry(const std::string& line) {
  size_t at = 0;
  if (!line.starts_with("[")) {
    const size_t open = line.find('('), close = line.find(") [");
    if (open == 0 || open == std::string::npos || close == std::string::npos || close < open) return false;
    at = close + 2;
  }
  if (line.compare(at, 3, "[0x") != 0 || !line.ends_with("] ") || line.size() < at + 6) return false;
  return line.find_first_not_of("0123456789abcdef", at + 3) == line.size() - 2;
}

// The summer time starts between the start-up and the signal, so the name
// shows that the handler follows the zone's changes without asking for them.
TEST_F(ProcessTest, FatalSignalWritesBacktraceFileAndExitsOne) {
  for (int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir wd;
    const time_t change = time(nullptr) + 1;
    RunOptions options = zelk({"--working-dir", wd.path()});
    options.env.emplace_back("TZ", zone_changing_at(change));
    ZelkProcess process(options);
    ASSERT_TRUE(wait_until_running(wd.path())) << process.log();
    while (time(nullptr) < change) std::this_thread::sleep_for(50ms);
    const time_t sent = time(nullptr);
    ASSERT_TRUE(process.signal(sig));
    expect_exit(process, 1);
    const time_t exited = time(nullptr);

    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(wd.path()))
      if (entry.path().filename().string().starts_with("backtrace.")) found.push_back(entry.path().filename());
    ASSERT_EQ(found.size(), 1u);
    bool named_in_summer_time = false;
    for (time_t t = sent; t <= exited; ++t)
      named_in_summer_time |= found[0] == backtrace_file_name(t + 3600, process.pid());
    EXPECT_TRUE(named_in_summer_time) << found[0];

    const std::filesystem::path file = wd / found[0];
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0644));
    const std::string text = read_file(file);
    const std::string head = std::string("Signal: ") + strsignal(sig) + "\n== Start backtrace ==\n";
    const std::string tail = "== End backtrace ==\n";
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail)) << text;
    // The signal reaches whichever thread the kernel picks: the entries are
    // that thread's frames, at least the point where the signal came in.
    const std::vector<std::string> entries = log_lines_with(text.substr(head.size(), text.size() - head.size() - tail.size()), "");
    EXPECT_FALSE(entries.empty());
    for (const std::string& line : entries) EXPECT_TRUE(is_backtrace_entry(line)) << line;
  }
}

TEST_F(ProcessTest, Sigusr1ExitsZeroAndNothingGoesToStandardOutput) {
  ZelkProcess process(zelk({}));
  ASSERT_TRUE(wait_until_running(cwd_.path())) << process.log();
  stop(process);
  EXPECT_NE(process.log().find("Exiting on SIGUSR1\n"), std::string::npos) << process.log();
  EXPECT_EQ(process.stdout_text(), "");
}

// The probe restarts in place twice, with a relative working directory and
// started by a relative name from its own directory, or by a bare name found
// on PATH: each must mean the same to the new image as to the first.
TEST_F(ProcessTest, TwoRestartsInARowReopenEverythingInTheSameProcess) {
  const std::string programs = ZELK_TEST_PROGRAMS_DIR;
  const char* path = std::getenv("PATH");
  for (const char* argv0 : {"./restart_probe", "restart_probe"}) {
    SCOPED_TRACE(argv0);
    // The second start must not find the flash file of the first, or the wait at the end would
    // succeed too early.
    std::filesystem::remove_all(cwd_ / "wd");
    // The process runs in the programs directory, so the path is made relative to that and not to
    // the test's own directory.
    RunOptions options = zelk({"--working-dir", std::filesystem::relative(cwd_ / "wd", programs)});
    options.exe = programs + "/restart_probe";
    options.argv0 = argv0;
    options.cwd = programs;
    // The programs directory comes first on PATH, so the bare name finds this probe; the old PATH
    // stays behind it for other tools.
    options.env.emplace_back("PATH", programs + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    ZelkProcess process(options);
    // The blank after the 3 makes sure the whole number has been logged.
    ASSERT_TRUE(process.wait_for_log("[probe] generation 3 ")) << process.log();
    const std::string log = process.log();

    struct Generation {
      int number, pid, descriptors;
    };
    std::vector<Generation> generations;
    for (const std::string& line : log_lines_with(log, "[probe] generation")) {
      Generation g{};
      ASSERT_EQ(std::sscanf(line.c_str(), "<6> [probe] generation %d pid %d descriptors %d", &g.number, &g.pid,
                            &g.descriptors), 3) << line;
      generations.push_back(g);
    }
    ASSERT_EQ(generations.size(), 3u) << log;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(generations[i].number, i + 1);
      // A restart replaces the program image within the same process, so the process number stays
      // as it was.
      EXPECT_EQ(generations[i].pid, process.pid()) << "restart must keep the process";
      // A descriptor left open across a restart would make a later generation count more than the
      // first.
      EXPECT_EQ(generations[i].descriptors, generations[0].descriptors) << "descriptors leaked across a restart:\n"
                                                                        << log;
    }
    // Three generations mean two restarts but three start-ups, hence 2 here and 3 for the lines
    // below.
    EXPECT_EQ(log_lines_with(log, "<7> [zelk] Restarting...").size(), 2u) << log;
    EXPECT_EQ(log_lines_with(log, "[zelk] WDir '" + cwd_ / "wd'").size(), 3u) << log;
    EXPECT_EQ(log_lines_with(log, "[zelk] Serial number").size(), 3u) << log;
    ASSERT_TRUE(wait_until_running(cwd_ / "wd")) << log;
    stop(process);
  }
}

}  // namespace
}  // namespace zelk::test
