// Log records reach the journal with their priority and source location.
// The journal socket is stood in for by one of the test's own, in a mount
// namespace of a forked child, so the machine's journal is never touched.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/log.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

constexpr int kRecordLine = __LINE__ + 1;
void log_the_record() { ZLOG_WARNING("[zelk] test record %d", 42); }

// In the child: a private /run with a journal socket, one record, and what
// arrived written to `out`. The exit status names the failing step.
[[noreturn]] void log_into_own_journal(const std::string& out) {
  if (unshare(CLONE_NEWNS) != 0) _exit(10);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
  if (mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) _exit(12);
  std::error_code ec;
  std::filesystem::create_directories("/run/systemd/journal", ec);
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kJournalSocket);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(13);
  log_the_record();
  char record[4096];
  const ssize_t n = recv(s, record, sizeof record, MSG_DONTWAIT);
  if (n <= 0) _exit(14);
  _exit(write_file(out, std::string(record, static_cast<size_t>(n))) ? 0 : 15);
}

TEST(LogTest, JournalRecordCarriesPriorityLocationAndMessage) {
  if (const std::string why = process_tests_unavailable(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string out = dir / "record";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) log_into_own_journal(out);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);

  const std::string record = read_file(out);
  const std::string fields[] = {
      "PRIORITY=4\n",
      "CODE_FILE=tests/src/log_test.cpp\n",  // from the project root, wherever the tree is
      "CODE_LINE=" + std::to_string(kRecordLine) + "\n",
      "CODE_FUNC=log_the_record\n",
      "MESSAGE=[zelk] test record 42\n",
  };
  for (const std::string& field : fields)
    EXPECT_NE(record.find(field), std::string::npos) << field << "in:\n" << record;
}

}  // namespace
}  // namespace zelk::test
