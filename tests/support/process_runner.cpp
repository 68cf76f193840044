// Starting a runtime executable in a network namespace of its own for the process tests.
#include "tests/support/process_runner.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>
#include <thread>

extern char** environ;

namespace zelk::test {
namespace {

// Between fork and exec only async-signal-safe calls: a failure is written
// to the captured log and ends the child with 126.
[[noreturn]] void child_fail(const char* what) {
  const char* err = strerror(errno);
  (void)!write(STDERR_FILENO, "process_runner: ", 16);
  (void)!write(STDERR_FILENO, what, strlen(what));
  (void)!write(STDERR_FILENO, ": ", 2);
  (void)!write(STDERR_FILENO, err, strlen(err));
  (void)!write(STDERR_FILENO, "\n", 1);
  _exit(126);
}

void bring_loopback_up() {
  // Interface ioctls need some socket as a handle; nothing is sent through this one.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) child_fail("socket");
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) child_fail("SIOCGIFFLAGS lo");
  // The flags are read first and written back with IFF_UP added, so the interface's other flags
  // stay as they were.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) child_fail("SIOCSIFFLAGS lo");
  close(s);
}

// The map keeps one value per name and the last writer wins: inherited variables, then
// ZELK_LOG_STDERR, then the options. An inherited A=1 with the option A=2 yields the single entry
// A=2.
std::vector<std::string> environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq != nullptr) vars[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  vars["ZELK_LOG_STDERR"] = "1";
  for (const auto& [key, value] : options.env) vars[key] = value;
  std::vector<std::string> out;
  for (const auto& [key, value] : vars) out.push_back(key + "=" + value);
  return out;
}

// The result points into `strings`, which must stay alive and unchanged until execve; the closing
// null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string process_tests_unavailable() {
  if (geteuid() != 0) return "needs root to give the runtime a network namespace of its own";
  return "";
}

ZelkProcess::ZelkProcess(const RunOptions& options) {
  std::vector<std::string> argv_strings{options.argv0.empty() ? options.exe : options.argv0};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = environment(options);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  // Close-on-exec keeps these descriptors out of the program; the copies dup2 makes at 1 and 2
  // lack that flag and survive.
  const int err_fd = open((capture_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int out_fd = open((capture_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int ns_fd = options.netns.empty()
                        ? -1
                        : open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (err_fd < 0 || out_fd < 0 || (!options.netns.empty() && ns_fd < 0)) return;

  pid_ = fork();
  if (pid_ == 0) {
    // child_fail reports on standard error, so until that is redirected a failure can only exit.
    if (dup2(err_fd, STDERR_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0) _exit(126);
    setpgid(0, 0);  // one group: the test can end the runtime's children too
    if (ns_fd >= 0) {
      if (setns(ns_fd, CLONE_NEWNET) != 0) child_fail("setns");
    } else {
      // A new namespace starts with its loopback interface down, hence the extra step that a named
      // namespace does not get.
      if (unshare(CLONE_NEWNET) != 0) child_fail("unshare(CLONE_NEWNET)");
      bring_loopback_up();
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) child_fail("chdir");
    execve(options.exe.c_str(), argv.data(), envp.data());
    child_fail("execve");
  }
  if (pid_ > 0) setpgid(pid_, pid_);  // also here, against the race with kill below
  close(err_fd);
  close(out_fd);
  if (ns_fd >= 0) close(ns_fd);
}

// The negative id addresses the whole process group. Without a stored status the child is still
// unreaped, so it is killed and then waited for, which leaves no zombie.
ZelkProcess::~ZelkProcess() {
  if (pid_ <= 0) return;
  if (!status_) {
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  } else {
    kill(-pid_, SIGKILL);  // children left behind by the ended runtime
  }
}

std::string ZelkProcess::log() const { return read_file(capture_ / "stderr"); }
std::string ZelkProcess::stdout_text() const { return read_file(capture_ / "stdout"); }

// The log is searched before the clock is checked, so even a zero timeout looks once.
bool ZelkProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool ZelkProcess::signal(int sig) const { return pid_ > 0 && kill(pid_, sig) == 0; }

// A child can be reaped only once, so the status is stored and later calls return it without
// waiting. It is the raw wait status: an exit with 126 arrives as 126 * 256 = 32256 and needs
// WEXITSTATUS.
std::optional<int> ZelkProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::vector<std::string> log_lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

}  // namespace zelk::test
