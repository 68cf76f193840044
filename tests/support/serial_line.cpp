// Pseudo-terminal serial lines for tests, joined by socat.
#include "tests/support/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace zelk::test {

namespace {

constexpr auto WAIT_LIMIT = std::chrono::seconds(5);

// `done` runs at least once and then about every millisecond, so callers let it do a piece of the
// work, such as one read or write, on each pass.
template <typename Done>
bool wait_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// O_NOCTTY keeps the terminal from becoming the test's controlling terminal; O_NONBLOCK lets reads
// and writes return at once, without which the limit in wait_until could not hold.
int open_tty(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

}  // namespace

SerialRoot::SerialRoot() {
  char dir[] = "/tmp/zelk-serial-XXXXXX";
  root_ = ::mkdtemp(dir);
  std::filesystem::create_directories(root_ + "/dev");
  // The old value is copied before setenv replaces it, and had_root_ tells an empty variable from
  // an unset one when the destructor restores it.
  if (const char* r = std::getenv("ZELK_ROOT")) {
    had_root_ = true;
    saved_root_ = r;
  }
  ::setenv("ZELK_ROOT", root_.c_str(), 1);
}

SerialRoot::~SerialRoot() {
  if (had_root_) {
    ::setenv("ZELK_ROOT", saved_root_.c_str(), 1);
  } else {
    ::unsetenv("ZELK_ROOT");
  }
  std::filesystem::remove_all(root_);
}

// Port 0 becomes "ttyS1" and port 3 "ttyS4"; ttyS0 is reachable only through the other
// constructor.
SerialLine::SerialLine(const std::string& root, uint8_t port) : SerialLine(root, "ttyS" + std::to_string(port + 1)) {}

SerialLine::SerialLine(const std::string& root, const std::string& tty) {
  const std::string device = root + "/dev/" + tty;
  const std::string peer = root + "/peer-" + tty;
  const std::string a = "pty,raw,echo=0,link=" + device;
  const std::string b = "pty,raw,echo=0,link=" + peer;
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()), const_cast<char*>(b.c_str()),
                        nullptr};
  const int spawned = ::posix_spawnp(&socat_, "socat", &quiet, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  // posix_spawnp returns its error instead of setting errno. The id is put back to -1 so that the
  // destructor signals nothing.
  if (spawned != 0) {
    socat_ = -1;
    return;
  }
  // socat creates the two links some time after it was spawned, so each open is retried until it
  // succeeds. The outcome is left for the caller to read from ready().
  wait_until([&] {
    if (holder_ < 0) holder_ = open_tty(device);
    if (peer_ < 0) peer_ = open_tty(peer);
    return ready();
  });
  if (peer_ >= 0) {
    termios t;
    ::tcgetattr(peer_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(peer_, TCSANOW, &t);
  }
}

SerialLine::~SerialLine() {
  if (peer_ >= 0) ::close(peer_);
  if (holder_ >= 0) ::close(holder_);
  if (socat_ > 0) {
    ::kill(socat_, SIGTERM);
    ::waitpid(socat_, nullptr, 0);
  }
}

// A write may take only part of the data: if 6 of 10 bytes go out, `at` is 6 and the next pass
// offers the last 4. A full queue simply leads to another try.
void SerialLine::send(std::string_view bytes) const {
  size_t at = 0;
  wait_until([&] {
    const ssize_t n = ::write(peer_, bytes.data() + at, bytes.size() - at);
    if (n > 0) at += static_cast<size_t>(n);
    return at == bytes.size();
  });
}

size_t SerialLine::queued() const {
  int n = 0;
  return ::ioctl(holder_, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

bool SerialLine::wait_queued(size_t n) const {
  return wait_until([&] { return queued() >= n; });
}

// The result can be longer than n, because each read takes up to 512 bytes. With n = 0 the first
// pass ends the wait after a single read.
std::string SerialLine::receive(size_t n) const {
  std::string got;
  wait_until([&] {
    char buf[512];
    const ssize_t r = ::read(peer_, buf, sizeof buf);
    if (r > 0) got.append(buf, static_cast<size_t>(r));
    return got.size() >= n;
  });
  return got;
}

termios SerialLine::settings() const {
  termios t{};
  ::tcgetattr(holder_, &t);
  return t;
}

bool SerialLine::set_settings(const termios& t) const { return ::tcsetattr(holder_, TCSANOW, &t) == 0; }

namespace {
dev::Backend& kernel() { return dev::kernel_backend(); }
}  // namespace

int UartDriverModel::open(const char* path, int flags) { return kernel().open(path, flags); }
int UartDriverModel::close(int fd) { return kernel().close(fd); }

// Only the two RS-485 requests are answered here, from `rs`; the descriptor plays no part in them.
int UartDriverModel::ioctl(int fd, unsigned long request, void* arg) {
  if (request != TIOCGRS485 && request != TIOCSRS485) return kernel().ioctl(fd, request, arg);
  if (!supported) {
    errno = ENOTTY;
    return -1;
  }
  auto* user = static_cast<serial_rs485*>(arg);
  if (request == TIOCGRS485) {
    *user = rs;
  } else {
    rs = *user;
  }
  return 0;
}

ssize_t UartDriverModel::read(int fd, void* buf, size_t n) { return kernel().read(fd, buf, n); }
ssize_t UartDriverModel::write(int fd, const void* buf, size_t n) { return kernel().write(fd, buf, n); }
ssize_t UartDriverModel::pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return kernel().pwrite(fd, buf, n, offset);
}
int UartDriverModel::list_dir(const char* path, std::vector<std::string>* names) {
  return kernel().list_dir(path, names);
}

// Settings come from `tty` rather than the pseudo-terminal, so a test reads back exactly what was
// stored, whichever descriptor was used.
int UartDriverModel::tcgetattr(int, termios* t) {
  *t = tty;
  return 0;
}

// `when` is ignored: new settings apply at once, without draining or flushing.
int UartDriverModel::tcsetattr(int, int, const termios* t) {
  tty = *t;
  return 0;
}

}  // namespace zelk::test
