// The serial debug channel's threads: the runtime's reader thread decodes
// requests from a debug line and hands them to the thread that plays the
// OS loop, which runs them and hands the replies back. The line is a device
// backend of the test, so that the sanitizers see every access of the
// hand-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "src/dbg_comm.h"
#include "src/device.h"
#include "src/restart.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/temp_dir.h"
#include "zelk/OS_API/src/os_api_dbg_comm.h"

namespace {

using namespace std::chrono_literals;

constexpr int LINE_FD = 1000;

// A debug line: what the test sends is read by the runtime, what the
// runtime writes is collected.
class FakeLine final : public zelk::dev::Backend {
 public:
  void send(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    input_ += bytes;
    arrived_.notify_all();
  }
  // Waits (bounded) until `n` replies, each ended by 0x0D, were written.
  std::string replies(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, 10s, [&] { return static_cast<size_t>(std::count(output_.begin(), output_.end(), '\r')) >= n; });
    return output_;
  }

  int open(const char*, int) override { return LINE_FD; }
  int close(int) override { return 0; }
  int ioctl(int, unsigned long, void*) override { return 0; }
  ssize_t read(int, void* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, 100ms, [&] { return !input_.empty(); });  // VTIME
    const size_t count = std::min(n, input_.size());
    input_.copy(static_cast<char*>(buf), count);
    input_.erase(0, count);
    return static_cast<ssize_t>(count);
  }
  ssize_t write(int, const void* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(static_cast<const char*>(buf), n);
    arrived_.notify_all();
    return static_cast<ssize_t>(n);
  }
  ssize_t pwrite(int, const void*, size_t, off_t) override { return -1; }
  int list_dir(const char*, std::vector<std::string>*) override { return -1; }
  int tcgetattr(int, termios* t) override {
    *t = termios{};
    return 0;
  }
  int tcsetattr(int, int, const termios*) override { return 0; }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string input_, output_;
};

// The runtime's reader on the fake line, and a thread that plays the OS
// loop's part, timing each pass that serves a request.
class DbgCommHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // A restart that found no executable returned and left its request to
    // restart behind; a new process would start without it.
    zelk::test::fresh_runtime();
    zelk::dev::set_backend(&line);
    initialize_ttys();
    dvc_tty_add(DBG_TTY_PATH, 115200, DBG_TTY_DEFAULT_RATE);
    os_loop = std::thread([this] {
      while (!stop.load()) {
        const bool pending = dbg_comm.request_pending.load() != 0;
        const auto t0 = std::chrono::steady_clock::now();
        os_api_dbg_comm_serve();
        const auto spent = std::chrono::steady_clock::now() - t0;
        if (spent > longest_serve.load()) longest_serve = spent;
        if (pending) ++served;
        zelk_api_idle();
      }
    });
    dbg_comm_init();
  }
  void TearDown() override {
    dbg_comm.started.store(0);
    for (int i = 0; i < 1000 && dbg_comm.reader_running.load() != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dbg_comm.reader_running.load(), 0);
    stop = true;
    os_loop.join();
    dvc_tty_destroy();
    zelk::dev::set_backend(nullptr);
  }

  FakeLine line;
  std::atomic<bool> stop{false};
  std::atomic<std::chrono::steady_clock::duration> longest_serve{};
  std::atomic<int> served{0};  // passes that found a request
  std::thread os_loop;
};

TEST_F(DbgCommHandoff, RequestsOfOneReadAreRunInTurnAndAnsweredInOrder) {
  line.send("\x02_?|one\r\x02_?|two\r\x02_?|th\\\\ree\r");
  const std::string out = line.replies(3);
  const std::string mac(25, '?');
  std::string expected;
  for (const char* tag : {"one", "two", "th\\\\ree"}) expected += "\x02" + mac + "A|" + tag + "\r";
  ASSERT_EQ(out.size(), expected.size()) << out;
  // The MAC prefix is whatever the stack's address is here.
  for (size_t at = 0; at < out.size(); ++at) {
    if (expected[at] != '?') {
      EXPECT_EQ(out[at], expected[at]) << at << ": " << out;
    }
  }
}

// A restart asked for over the line waits for its reply to be sent, and no
// longer, also when the next request follows at once and is handed over
// while the restart still waits. (The restart finds no executable here and
// returns; it closes the debug lines.)
TEST_F(DbgCommHandoff, RestartFollowsItsReplyAtOnceWhenAnotherRequestFollows) {
  zelk::test::TempCwd working_dir;
  char name[] = "zelk";
  char* argv[] = {name, nullptr};
  const ProcessState saved = process_state;
  process_state.g_argv = argv;
  process_state.executable = working_dir / "missing-executable";
  process_state.start_dir = working_dir.path();

  line.send("\x02_E|1\r\x02_X|2\r");
  EXPECT_NE(line.replies(1).find("|1\r"), std::string::npos);
  for (int i = 0; i < 500 && served.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(served.load(), 2);
  // The restart's wait for its reply is 2 s.
  EXPECT_LT(longest_serve.load(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(1s));
  process_state = saved;
}

}  // namespace
