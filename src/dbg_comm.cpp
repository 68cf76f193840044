// The serial debug channel's TTYs: opening them raw, the lock-file rule and the reads.
#include "src/dbg_comm.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "src/device.h"
#include "src/host_path.h"
#include "src/log.h"
#include "src/uart.h"
#include "src/zelk_api.h"

DbgTtyList dbg_ttys;

namespace {

constexpr unsigned LOCKED_WAIT_MS = 1000;
constexpr unsigned IDLE_WAIT_MS = 100;  // no line open: nothing to block on

// Steady time, so that setting the wall clock neither stalls nor rushes the one-second gap between
// open attempts.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The caller holds the mutex. The descriptor becomes -1, so a second call does nothing and
// prepare_lines sees a line to reopen.
void close_line(DbgTty& tty) {
  if (tty.fd < 0) return;
  zelk_api_dev_close(tty.fd);
  tty.fd = -1;
}

void close_all() {
  for (DbgTty& tty : dbg_ttys.ttys) close_line(tty);
}

// An open attempt repeats every second while it fails: a failure is logged
// when it is not the one logged last.
bool new_failure(DbgTty& tty, int error) {
  const bool fresh = tty.open_error != error;
  tty.open_error = error;
  return fresh;
}

// Differs from 0 and from the positive errno values, so new_failure can tell it from both.
constexpr int NO_SPEED = -1;  // the open_error of a rate without a speed constant

// Raw 8N1 at the line's rate, no flow control, reads returning after at
// most a second; pending input dropped.
bool set_raw(DbgTty& tty, int fd) {
  const TtySpeed* speed = dvc_tty_speedbyV(tty.rate);
  if (speed == nullptr) {
    if (new_failure(tty, NO_SPEED)) {
      ZLOG_ERR("[dbg_tty] %s speed %d not found", tty.path.c_str(), static_cast<int>(tty.rate));
    }
    return false;
  }
  termios t{};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  // VTIME counts tenths of a second: with VMIN 0, a value of 10 makes a read return 0 after one
  // second without input.
  t.c_cc[VTIME] = 10;
  t.c_cc[VMIN] = 0;
  if (cfsetospeed(&t, speed->speed) != 0) {
    if (new_failure(tty, errno)) {
      ZLOG_ERR("[dbg_tty] %s setOspeed: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
    }
    return false;
  }
  if (cfsetispeed(&t, speed->speed) != 0) {
    if (new_failure(tty, errno)) {
      ZLOG_ERR("[dbg_tty] %s setIspeed: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
    }
    return false;
  }
  // TCFLSH takes the queue selector itself as its argument, not a pointer to it, hence the cast.
  zelk_api_dev_ioctl(fd, TCFLSH, reinterpret_cast<void*>(static_cast<uintptr_t>(TCIFLUSH)));
  if (zelk_api_dev_tcsetattr(fd, TCSANOW, &t) != 0) {
    if (new_failure(tty, errno)) {
      ZLOG_ERR("[dbg_tty] %s apply attrs error: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
    }
    return false;
  }
  return true;
}

void dvc_tty_open(DbgTty& tty) {
  // Stamped before the attempt, so a failed open also has to wait for the next second.
  tty.last_open = now_seconds();
  const int fd = zelk_api_dev_open(tty.path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) {
    if (new_failure(tty, errno)) ZLOG_ERR("[dbg_tty] %s open: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
    return;
  }
  if (!set_raw(tty, fd)) {
    // The descriptor is not in tty.fd yet, so close_line could not release it.
    zelk_api_dev_close(fd);
    return;
  }
  tty.fd = fd;
  // Forgets the last failure, so the same error is logged again if it comes back after a good
  // open.
  tty.open_error = 0;
  ZLOG_DEBUG("[dbg_tty] %s opened at %d", tty.path.c_str(), static_cast<int>(tty.rate));
}

// Opens what may be opened and closes lines that another program took
// over (their settings can no longer be read). True when a line is open.
bool prepare_lines() {
  const int64_t now = now_seconds();
  bool any_open = false;
  for (DbgTty& tty : dbg_ttys.ttys) {
    // A new entry has last_open -1, so even at clock second 0 the difference is 1 and it is tried
    // at once. After an attempt at second 50, the next one comes at second 51 or later.
    if (tty.fd < 0 && now - tty.last_open >= 1) dvc_tty_open(tty);
    termios t;
    if (tty.fd >= 0 && zelk_api_dev_tcgetattr(tty.fd, &t) != 0) {
      ZLOG_ERR("[dbg_tty] concurrent access to %s ?!: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
      close_line(tty);
    }
    any_open = any_open || tty.fd >= 0;
  }
  return any_open;
}

// A read of a line, with the mutex let go while it waits.
ssize_t read_unlocked(std::unique_lock<std::mutex>& lock, int fd, uint8_t* buf, uint32_t len) {
  // Set before the mutex is released: initialize_ttys waits on this flag and so cannot close the
  // descriptor under the running read.
  dbg_ttys.reading = true;
  lock.unlock();
  const ssize_t n = zelk_api_dev_read(fd, buf, len);
  // Locking and notifying may change errno, and the caller logs the read's error from it.
  const int error = errno;
  lock.lock();
  dbg_ttys.reading = false;
  dbg_ttys.read_done.notify_all();
  errno = error;
  return n;
}

// Fits the plain entry function to the signature pthread_create expects; the function itself
// travels as the argument.
void* run_detached(void* entry) {
  reinterpret_cast<void (*)()>(entry)();
  return nullptr;
}

}  // namespace

void initialize_ttys() {
  std::unique_lock<std::mutex> lock(dbg_ttys.mutex);
  // The wait releases the mutex, which the reader needs to finish its read and clear the flag.
  dbg_ttys.read_done.wait(lock, [] { return !dbg_ttys.reading; });
  close_all();
  dbg_ttys.ttys.clear();
  // A kept index could send replies to whichever new line takes that position.
  dbg_ttys.reply_line = -1;
}

void dvc_tty_add(const char* path, uint32_t rate, uint32_t default_rate) {
  if (dvc_tty_speedbyV(rate) == nullptr) {
    ZLOG_WARNING("[dbg_tty] %s speed %d is unsupported, def:%d", path, static_cast<int>(rate),
                 static_cast<int>(default_rate));
    // The default is stored without a lookup, so it must itself have a speed constant, or set_raw
    // refuses the line at each attempt.
    rate = default_rate;
  } else {
    ZLOG_DEBUG("[dbg_tty] %s prep speed %d", path, static_cast<int>(rate));
  }
  DbgTty tty;
  tty.path.assign(path, strnlen(path, DBG_TTY_PATH_MAX - 1));
  tty.rate = rate;
  std::lock_guard<std::mutex> lock(dbg_ttys.mutex);
  dbg_ttys.ttys.push_back(tty);
}

void dvc_tty_destroy() { initialize_ttys(); }

bool dvc_tty_configured() {
  std::lock_guard<std::mutex> lock(dbg_ttys.mutex);
  return !dbg_ttys.ttys.empty();
}

uint32_t zelk_api_dbg_comm_read(uint8_t* buf, uint32_t len) {
  std::unique_lock<std::mutex> lock(dbg_ttys.mutex);
  if (::access(zelk::host_path(DBG_TTY_LOCK_FILE).c_str(), F_OK) == 0) {
    // Closed on every call while the lock file exists. The sleep runs without the mutex, so writes
    // and a reset are not held up.
    close_all();
    lock.unlock();
    zelk_api_sleep(LOCKED_WAIT_MS);
    return 0;
  }
  if (!prepare_lines()) {
    lock.unlock();
    zelk_api_sleep(IDLE_WAIT_MS);
    return 0;
  }
  for (size_t i = 0; i < dbg_ttys.ttys.size(); ++i) {
    if (dbg_ttys.ttys[i].fd < 0) continue;
    const ssize_t n = read_unlocked(lock, dbg_ttys.ttys[i].fd, buf, len);
    // Looked up again by index: dvc_tty_add may have grown the vector and moved its elements while
    // the mutex was free.
    DbgTty& tty = dbg_ttys.ttys[i];
    // Zero means the line's timeout ran out; the loop then goes on to the next line and leaves
    // this one open.
    if (n > 0) {
      dbg_ttys.reply_line = static_cast<int>(i);
      return static_cast<uint32_t>(n);
    }
    if (n < 0) {
      ZLOG_ERR("[dbg_tty] %s read error: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
      close_line(tty);
    }
  }
  return 0;
}

uint32_t zelk_api_dbg_comm_write(const uint8_t* buf, uint32_t len) {
  std::lock_guard<std::mutex> lock(dbg_ttys.mutex);
  const int line = dbg_ttys.reply_line;
  if (line < 0 || static_cast<size_t>(line) >= dbg_ttys.ttys.size()) return 0;
  DbgTty& tty = dbg_ttys.ttys[static_cast<size_t>(line)];
  uint32_t done = 0;
  // Continues after partial writes: if 6 of 10 bytes are taken, the next round sends 4 from buf +
  // 6. A closed reply line skips the loop and gives 0.
  while (tty.fd >= 0 && done < len) {
    const ssize_t n = zelk_api_dev_write(tty.fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ZLOG_ERR("[dbg_tty] %s write error: %s(%d)", tty.path.c_str(), std::strerror(errno), errno);
      close_line(tty);
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  return done;
}

int zelk_api_dbg_comm_init(void (*entry)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int r = pthread_create(&thread, &attr, run_detached, reinterpret_cast<void*>(entry));
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // pthread_create returns its error code instead of setting errno.
    ZLOG_ERR("[dbg_tty] thread create error: %s(%d)", std::strerror(r), r);
    return 0;
  }
  return 1;
}

void zelk_api_dbg_comm_reset() { initialize_ttys(); }
void zelk_api_dbg_comm_close() { dvc_tty_destroy(); }
