// The serial debug channel's framing: the input is the bytes a debug line
// delivers, taken as the reader thread takes them; the OS loop's part runs
// the requests on a thread of its own, with the monitor of fuzz_monitor.h.
// Every reply written to the line must be one frame (0x02, the escaped
// reply, 0x0D) whose unescaped reply names this device.
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "src/dbg_comm.h"
#include "src/device.h"
#include "tests/fuzz/fuzz_monitor.h"
#include "zelk/OS_API/src/os_api_dbg_comm.h"

namespace zelk::fuzz {
namespace {

constexpr int LINE_FD = 1000;

// The debug line: what the runtime writes to it is kept; everything else
// goes to the board's devices.
class Line final : public dev::Backend {
 public:
  explicit Line(dev::Backend& board) : board_(board) {}
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(written_, {});
  }
  int open(const char* path, int flags) override { return board_.open(path, flags); }
  int close(int fd) override { return fd == LINE_FD ? 0 : board_.close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return board_.ioctl(fd, request, arg); }
  ssize_t read(int fd, void* buf, size_t n) override { return board_.read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override {
    if (fd != LINE_FD) return board_.write(fd, buf, n);
    std::lock_guard<std::mutex> lock(mutex_);
    written_.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
  }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override { return board_.pwrite(fd, buf, n, offset); }
  int list_dir(const char* path, std::vector<std::string>* names) override { return board_.list_dir(path, names); }

 private:
  dev::Backend& board_;
  std::mutex mutex_;
  std::string written_;
};

Line* line = nullptr;

void check_frames(const std::string& out) {
  size_t at = 0;
  while (at < out.size()) {
    fuzz_check(out[at] == DBG_STX, "a reply does not begin with 0x02");
    const size_t end = out.find(static_cast<char>(DBG_CR), at);
    fuzz_check(end != std::string::npos, "a reply does not end with 0x0D");
    std::string reply;
    for (size_t i = at + 1; i < end; ++i) {
      char c = out[i];
      fuzz_check(c != DBG_STX, "a reply holds a bare 0x02");
      if (c == '\\') {
        fuzz_check(++i < end, "a reply ends inside an escape");
        const char e = out[i];
        fuzz_check(e == 's' || e == 'r' || e == '\\', "a reply holds an unknown escape");
        c = e == 's' ? DBG_STX : e == 'r' ? DBG_CR : '\\';
      }
      reply += c;
    }
    fuzz_check(reply.size() <= 255 && reply.rfind("[000.001.002.003.004.200]", 0) == 0,
               "a reply is too long or does not name this device");
    at = end + 1;
  }
}

}  // namespace

void fuzz_init() {
  monitor_init();
  line = new Line(dev::backend());
  dev::set_backend(line);
  dbg_comm.started.store(1);
  std::thread([] {
    for (;;) {
      os_api_dbg_comm_serve();
      std::this_thread::yield();
    }
  }).detach();
}

void fuzz_one(const uint8_t* data, size_t size) {
  monitor_reset();
  {
    std::lock_guard<std::mutex> lock(dbg_ttys.mutex);
    dbg_ttys.ttys.assign(1, DbgTty{DBG_TTY_PATH, DBG_TTY_DEFAULT_RATE, LINE_FD});
    dbg_ttys.reply_line = 0;
  }
  dbg_comm.started.store(1);  // a restart request closes the channel
  dbg_comm.rx_fill = 0;
  dbg_comm.rx_overflow = false;
  line->take();
  for (size_t i = 0; i < size; ++i) os_api_dbg_comm_receive(data[i]);
  check_frames(line->take());
}

std::vector<Bytes> fuzz_seeds() {
  std::vector<Bytes> seeds;
  for (const std::string& s : {std::string("\x02_?|one\r\x02_?|two\r\x02_?|th\\\\ree\r"),
                               std::string("\x02_X|\\s\\r\r"), std::string("\x02_GM40,10\r\x02_PC\r"),
                               std::string("junk\r\x02_[0.1.2.3.4.200]Q\r\x02_D\\s\\s") + std::string(128, 'x') + "\r",
                               std::string(300, 'y') + "\r\x02_B\r"})
    seeds.push_back(text_bytes(s));
  return seeds;
}

}  // namespace zelk::fuzz
