// Starts a runtime executable (zelk, or a test program built on the same
// objects) the way the process tests need it: always inside a network
// namespace of its own, with a chosen environment, argument vector and
// current directory, its standard error captured (ZELK_LOG_STDERR=1 puts the
// log there) and its standard output kept apart.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.h"

namespace zelk::test {

using namespace std::chrono_literals;

struct RunOptions {
  std::string exe = ZELK_EXE;
  std::string argv0;               // default: exe
  std::vector<std::string> args;   // after argv[0]
  std::string cwd;                 // default: the test's own
  // Set on top of the test's environment; ZELK_LOG_STDERR=1 is always set.
  std::vector<std::pair<std::string, std::string>> env;
  // A namespace made with "ip netns add NAME" to run in (a test network with
  // a veth pair); empty: a fresh namespace with only "lo", up.
  std::string netns;
};

// Why process tests cannot run on this machine, or "" when they can.
std::string process_tests_unavailable();

class ZelkProcess {
 public:
  explicit ZelkProcess(const RunOptions& options);
  ~ZelkProcess();  // ends the process and its children if still there
  ZelkProcess(const ZelkProcess&) = delete;
  ZelkProcess& operator=(const ZelkProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string log() const;     // standard error so far
  std::string stdout_text() const;
  // Polls the log until it holds `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 30s) const;
  bool signal(int sig) const;
  // The wait status once the process has ended; nullopt on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s);

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Lines of `log` that contain `text`.
std::vector<std::string> log_lines_with(const std::string& log, const std::string& text);

}  // namespace zelk::test
