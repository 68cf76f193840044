// Serial lines for tests: pairs of pseudo-terminals joined by socat. The
// runtime's end of port p is linked at ROOT/dev/ttyS<p+1>, where the UART
// driver opens it (ZELK_ROOT=ROOT); the test speaks on the other end.
//
// The test keeps a descriptor on the runtime's end for the life of the
// line, so that the runtime closing and reopening the port does not hang
// up the pair (socat ends when a side hangs up); through it the test also
// sees how many bytes wait in the port's input queue and the port's termios
// settings, which belong to the terminal rather than to a descriptor.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <linux/serial.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/device.h"

namespace zelk::test {

// A temporary host root, ZELK_ROOT for the life of the guard.
class SerialRoot {
 public:
  SerialRoot();
  ~SerialRoot();
  SerialRoot(const SerialRoot&) = delete;
  SerialRoot& operator=(const SerialRoot&) = delete;
  const std::string& path() const { return root_; }

 private:
  std::string root_;
  std::string saved_root_;
  bool had_root_ = false;
};

class SerialLine {
 public:
  SerialLine(const std::string& root, uint8_t port);
  // Any TTY name under ROOT/dev ("ttyS0", the debug line).
  SerialLine(const std::string& root, const std::string& tty);
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  bool ready() const { return peer_ >= 0 && holder_ >= 0; }
  void send(std::string_view bytes) const;  // from the test's end
  // Waits (bounded) until the port's input queue holds at least n bytes.
  bool wait_queued(size_t n) const;
  size_t queued() const;
  // What arrives at the test's end: reads until `n` bytes came or the
  // bounded wait ran out; with 0, what is there now.
  std::string receive(size_t n) const;
  termios settings() const;
  bool set_settings(const termios& t) const;

 private:
  pid_t socat_ = -1;
  int peer_ = -1;
  int holder_ = -1;
};

// A serial driver with RS-485 support and every character size and parity
// over a pseudo-terminal (select it with zelk::dev::set_backend): the
// RS-485 flags and the termios settings live here, data still goes through
// the terminal.
class UartDriverModel final : public dev::Backend {
 public:
  serial_rs485 rs{};
  bool supported = true;  // false: the RS-485 requests fail with ENOTTY
  termios tty{};

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override;
  int list_dir(const char* path, std::vector<std::string>* names) override;
  int tcgetattr(int fd, termios* t) override;
  int tcsetattr(int fd, int when, const termios* t) override;
};

}  // namespace zelk::test
