// Access to the board's devices: GPIO character devices, the I2C bus, the
// LED class files, the buzzer's input event device, the serial TTYs, the
// Wiegand readers and the framebuffer. Every host module that touches one of them goes through
// these calls, so that the same code runs on the board's kernel interfaces
// and on the virtual board (src/virtual_board.h), selected once per process
// by ZELK_BOARD=virtual.
//
// Paths are the absolute host paths ("/dev/gpiochip0"); ZELK_ROOT applies
// (src/host_path.h). Results and errno follow the system calls they stand
// for: a descriptor or -1, 0 or -1, a byte count or -1. An ioctl whose
// argument is an integer (I2C_SLAVE) passes it cast to a pointer.
#pragma once

#include <sys/mman.h>
#include <sys/types.h>
#include <termios.h>

#include <string>
#include <vector>

namespace zelk::dev {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual int open(const char* path, int flags) = 0;
  virtual int close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual ssize_t read(int fd, void* buf, size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, size_t n) = 0;
  virtual ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) = 0;
  // The names in a directory ("." and ".." left out), in listing order.
  virtual int list_dir(const char* path, std::vector<std::string>* names) = 0;
  // Terminal settings of a TTY (the UART driver): the kernel's unless a
  // backend models the terminal.
  virtual int tcgetattr(int fd, termios* t) { return ::tcgetattr(fd, t); }
  virtual int tcsetattr(int fd, int when, const termios* t) { return ::tcsetattr(fd, when, t); }
  // Mapping a device's memory (the framebuffer): MAP_FAILED with errno on
  // failure, as mmap.
  virtual void* mmap(int fd, size_t len, int prot, int flags, off_t offset) {
    return ::mmap(nullptr, len, prot, flags, fd, offset);
  }
  virtual int munmap(void* addr, size_t len) { return ::munmap(addr, len); }
  // The application's debug print: only the virtual board keeps it.
  virtual void debug_print(const void* /*text*/, size_t /*len*/) {}
};

// The kernel's interfaces, as on the board.
Backend& kernel_backend();
// The backend of this process: the virtual board when ZELK_BOARD=virtual
// (started on first use), else the kernel's.
Backend& backend();
bool virtual_board_selected();
// The same backend, without starting the virtual board's control server:
// the display is cleared before the process enters its working directory,
// where the server's socket belongs (any later device access starts it).
Backend& early_backend();
// Tests choose the backend directly (null: back to the selection above).
void set_backend(Backend* backend);

}  // namespace zelk::dev

int zelk_api_dev_open(const char* path, int flags);
int zelk_api_dev_close(int fd);
int zelk_api_dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t zelk_api_dev_read(int fd, void* buf, size_t n);
ssize_t zelk_api_dev_write(int fd, const void* buf, size_t n);
ssize_t zelk_api_dev_pwrite(int fd, const void* buf, size_t n, off_t offset);
int zelk_api_dev_list_dir(const char* path, std::vector<std::string>* names);
int zelk_api_dev_tcgetattr(int fd, termios* t);
int zelk_api_dev_tcsetattr(int fd, int when, const termios* t);
void* zelk_api_dev_mmap(int fd, size_t len, int prot, int flags, off_t offset);
int zelk_api_dev_munmap(void* addr, size_t len);
void zelk_api_dev_debug_print(const void* text, size_t len);
