// Host services for the application: running programs and shell commands,
// random strings and the serial number.
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/exec.h"
#include "src/random.h"
#include "src/serial_number.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {
namespace {

// Each test starts with a table allocated in SetUp and ends with it freed in TearDown.
// NoTableNoLines frees it in its own body as well, so the free call has to bear being made twice
// in a row.
class ExecWithResultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zelk_api_exec_table_alloc(), 1); }
  void TearDown() override { zelk_api_exec_table_free(); }

  // Reads one stored line back. The buffer is filled with '#' first, so a call that writes nothing
  // is recognised by the result being equal to untouched. The zero is set by hand because in that
  // case nothing else would end the string.
  static std::string line(int index) {
    char dst[EXEC_LINE_SIZE];
    std::memset(dst, '#', sizeof dst);
    dst[sizeof dst - 1] = '\0';
    zelk_api_exec_result(index, dst);
    return dst;
  }
  static inline const std::string untouched = std::string(EXEC_LINE_SIZE - 1, '#');
};

TEST_F(ExecWithResultTest, KeepsEachLineWithItsLineFeed) {
  // The doubled backslashes reach the shell as \n and its printf turns them into line feeds. The
  // text after the last line feed counts as a line too, which makes four.
  ASSERT_EQ(zelk_api_exec_with_result("printf 'one\\ntwo\\n\\nlast'"), 4);
  EXPECT_EQ(line(0), "one\n");
  EXPECT_EQ(line(1), "two\n");
  EXPECT_EQ(line(2), "\n");
  EXPECT_EQ(line(3), "last");
}

TEST_F(ExecWithResultTest, LongLineArrivesAsSeveral) {
  // The format pads 0 to 300 digits, so with the line feed the output has 301 bytes. A piece holds
  // at most 255 characters: 255 go into the first, the remaining 45 and the line feed into the
  // second.
  ASSERT_EQ(zelk_api_exec_with_result("printf '%0300d\\n' 0"), 2);
  EXPECT_EQ(line(0), std::string(255, '0'));
  EXPECT_EQ(line(1), std::string(45, '0') + "\n");
}

TEST_F(ExecWithResultTest, KeepsTheFirst255LinesOfALongerOutput) {
  // The result is the number of lines kept, not the 1000 written. Index 254 is the last one
  // filled, and 255 is the first that leaves the destination alone.
  ASSERT_EQ(zelk_api_exec_with_result("seq 1 1000"), EXEC_MAX_LINES);
  EXPECT_EQ(line(0), "1\n");
  EXPECT_EQ(line(254), "255\n");
  EXPECT_EQ(line(255), untouched);
}

TEST_F(ExecWithResultTest, IndexOutsideTheLastOutputLeavesTheDestination) {
  ASSERT_EQ(zelk_api_exec_with_result("echo a; echo b"), 2);
  // Two lines have the indexes 0 and 1, so 2 is the first one past the end and -1 lies below the
  // start.
  EXPECT_EQ(line(2), untouched);
  EXPECT_EQ(line(-1), untouched);
  ASSERT_EQ(zelk_api_exec_with_result("true"), 0);  // the count restarts with every command
  EXPECT_EQ(line(0), untouched);
}

TEST_F(ExecWithResultTest, NoTableNoLines) {
  zelk_api_exec_table_free();
  EXPECT_EQ(zelk_api_exec_with_result("echo a"), 0);
  EXPECT_EQ(line(0), untouched);
}

// The child writes the variable into a file that is read straight after the call, which works
// because zelk_api_exec comes back after the child has ended. An environment without entries
// counts as none given: the child then inherits, as with nullptr.
TEST(ExecTest, ChildGetsTheGivenEnvironmentOrInheritsOurs) {
  TempDir dir;
  const std::string out = dir / "out";
  const std::string script = "echo \"$ZELK_T\" > " + out;
  char sh[] = "/bin/sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(script.c_str()), nullptr};
  char given[] = "ZELK_T=given";
  char* env_given[] = {given, nullptr};
  char* env_empty[] = {nullptr};
  // Our own value differs from the given one, so the file shows which environment the child had.
  ASSERT_EQ(setenv("ZELK_T", "inherited", 1), 0);

  struct Case {
    char* const* envp;
    const char* expected;
  };
  for (const Case& c : {Case{env_given, "given\n"}, Case{env_empty, "inherited\n"}, Case{nullptr, "inherited\n"}}) {
    const int pid = zelk_api_exec(sh, argv, c.envp);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_file(out), c.expected);
  }
  unsetenv("ZELK_T");
}

TEST(ExecTest, ProgramThatCannotStartEndsItsChildAndIsWaitedFor) {
  char missing[] = "/nonexistent/program";
  char* argv[] = {missing, nullptr};
  // The pid is positive although the program does not exist: the child process was created, and
  // the failure happened inside it.
  const int pid = zelk_api_exec(missing, argv, nullptr);
  ASSERT_GT(pid, 0);
  errno = 0;
  // Signal 0 delivers nothing and just looks the process up. A zombie would still be found and
  // give 0, so -1 with ESRCH shows that the child was waited for.
  EXPECT_EQ(kill(pid, 0), -1);  // reaped: no zombie left
  EXPECT_EQ(errno, ESRCH);
}

// With SIGCHLD ignored the kernel reaps the child itself and the wait ends
// in an error: the call must still come back.
TEST(ExecTest, ReturnsWhenChildrenAreReapedByTheKernel) {
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
  char t[] = "/bin/true";
  char* argv[] = {t, nullptr};
  EXPECT_GT(zelk_api_exec(t, argv, nullptr), 0);
  // The disposition holds for the whole process. Left at SIG_IGN, it would change how waiting
  // works in the tests that run later.
  sigaction(SIGCHLD, &previous, nullptr);
}

TEST(GenRandomTest, WritesCountCharactersOfTheAlphabetAndAZero) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int n : {0, 1, 40}) {
    SCOPED_TRACE(n);
    uint16_t buf[64];
    // The marker shows where writing stopped: with n = 0 just buf[0] becomes zero, with n = 40 it
    // is buf[40], and the element after it must still hold 0xAAAA.
    std::fill(std::begin(buf), std::end(buf), 0xAAAA);
    zelk_api_gen_random(buf, n);
    for (int i = 0; i < n; ++i) EXPECT_NE(alphabet.find(static_cast<char>(buf[i])), std::string::npos) << buf[i];
    EXPECT_EQ(buf[n], 0);
    EXPECT_EQ(buf[n + 1], 0xAAAA);
  }
}

// ZELK_ROOT points the host paths at a temporary tree, so the id file read by the start-up is
// proc/kzpid below root_. It has to be set before zelk_api_serial_number_init runs.
class SerialNumberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "proc");
    setenv("ZELK_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override { unsetenv("ZELK_ROOT"); }

  static std::string serial() {
    char buf[16] = {};
    // Twelve hex digits and the terminating zero make 13.
    EXPECT_EQ(zelk_api_get_serial_number(buf, sizeof buf), 13);
    return buf;
  }
  TempDir root_;
};

TEST_F(SerialNumberTest, SixBytesOfTheIdFileAsUpperCaseHex) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    const char* expected;
  };
  // A byte gives two digits, and absent bytes count as zero: AB CD EF becomes ABCDEF000000. Bytes
  // after the sixth are ignored. The content that begins with a zero byte needs its length spelled
  // out, or the string would be empty.
  const Case cases[] = {
      {"missing", std::nullopt, "000000000000"},
      {"six bytes", std::string("\x00\x1a\x2b\xff\x10\x01", 6), "001A2BFF1001"},
      {"short", "\xab\xcd\xef", "ABCDEF000000"},
      {"longer", "\x01\x02\x03\x04\x05\x06\x07\x08", "010203040506"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the file of the previous case would still be there for a case that wants none.
    std::filesystem::remove(root_ / "proc/kzpid");
    if (c.content) {
      ASSERT_TRUE(write_file(root_ / "proc/kzpid", *c.content));
    }
    ASSERT_EQ(zelk_api_serial_number_init(), 1);
    EXPECT_EQ(serial(), c.expected);
  }
}

// A missing id file is accepted and gives zeros, while one that opens but cannot be read makes the
// start-up return 0.
TEST_F(SerialNumberTest, UnreadableIdFileFailsTheStart) {
  std::filesystem::create_directories(root_ / "proc/kzpid");  // opens, but read fails
  EXPECT_EQ(zelk_api_serial_number_init(), 0);
}

TEST_F(SerialNumberTest, CopyIsCutToTheCapacity) {
  ASSERT_TRUE(write_file(root_ / "proc/kzpid", "\x12\x34\x56\x78\x9a\xbc"));
  ASSERT_EQ(zelk_api_serial_number_init(), 1);
  char buf[20];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(zelk_api_get_serial_number(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 5), "1234x");  // no zero
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(zelk_api_get_serial_number(buf, 20), 13);
  // The 13 bytes include the zero, and the x after it shows that nothing more was written.
  EXPECT_EQ(std::string(buf, 14), std::string("123456789ABC\0x", 14));
  EXPECT_EQ(zelk_api_get_serial_number(buf, 0), 0);
}

}  // namespace
}  // namespace zelk::test
