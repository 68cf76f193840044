// The device layer: every device open, read, write and ioctl of the host layer goes to the
// board's kernel interfaces or to the virtual board, chosen once per process.
#include "src/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "src/host_path.h"
#include "src/virtual_board.h"

namespace zelk::dev {
namespace {

class KernelBackend final : public Backend {
 public:
  int open(const char* path, int flags) override {
    // Close-on-exec keeps device descriptors out of programs the process starts. No mode is
    // passed, so flags must not ask for file creation.
    return ::open(host_path(path).c_str(), flags | O_CLOEXEC);
  }
  int close(int fd) override { return ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void* buf, size_t n) override { return ::write(fd, buf, n); }
  ssize_t pwrite(int fd, const void* buf, size_t n, off_t offset) override {
    return ::pwrite(fd, buf, n, offset);
  }
  int list_dir(const char* path, std::vector<std::string>* names) override {
    DIR* dir = ::opendir(host_path(path).c_str());
    if (dir == nullptr) return -1;
    while (const dirent* e = ::readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        // Names are appended; what the caller's vector already holds stays in place.
        names->emplace_back(e->d_name);
      }
    }
    ::closedir(dir);
    return 0;
  }
};

}  // namespace

Backend& kernel_backend() {
  static KernelBackend kernel;
  return kernel;
}

bool virtual_board_selected() {
  // The environment is read once, at the first call; changing the variable later has no effect.
  static const bool selected = [] {
    const char* v = std::getenv("ZELK_BOARD");
    return v != nullptr && std::strcmp(v, "virtual") == 0;
  }();
  return selected;
}

namespace {

// Null means no explicit choice. The pointer is not owned, so the backend must outlive its use
// here.
std::atomic<Backend*> chosen_backend{nullptr};

}  // namespace

void set_backend(Backend* backend) { chosen_backend.store(backend); }

Backend& early_backend() {
  // An explicit choice wins over the environment.
  if (Backend* chosen = chosen_backend.load()) return *chosen;
  return virtual_board_selected() ? board::backend() : kernel_backend();
}

Backend& backend() {
  if (chosen_backend.load() == nullptr && virtual_board_selected()) {
    // The static initializer runs once even when several threads arrive together, so the server is
    // started a single time and its result is not acted on. A backend set explicitly skips this
    // step.
    static const bool served = board::start_control_server();
    (void)served;
  }
  return early_backend();
}

}  // namespace zelk::dev

int zelk_api_dev_open(const char* path, int flags) { return zelk::dev::backend().open(path, flags); }
int zelk_api_dev_close(int fd) { return zelk::dev::backend().close(fd); }
int zelk_api_dev_ioctl(int fd, unsigned long request, void* arg) {
  return zelk::dev::backend().ioctl(fd, request, arg);
}
ssize_t zelk_api_dev_read(int fd, void* buf, size_t n) { return zelk::dev::backend().read(fd, buf, n); }
ssize_t zelk_api_dev_write(int fd, const void* buf, size_t n) {
  return zelk::dev::backend().write(fd, buf, n);
}
ssize_t zelk_api_dev_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  return zelk::dev::backend().pwrite(fd, buf, n, offset);
}
int zelk_api_dev_list_dir(const char* path, std::vector<std::string>* names) {
  return zelk::dev::backend().list_dir(path, names);
}
int zelk_api_dev_tcgetattr(int fd, termios* t) { return zelk::dev::backend().tcgetattr(fd, t); }
int zelk_api_dev_tcsetattr(int fd, int when, const termios* t) {
  return zelk::dev::backend().tcsetattr(fd, when, t);
}
void* zelk_api_dev_mmap(int fd, size_t len, int prot, int flags, off_t offset) {
  return zelk::dev::backend().mmap(fd, len, prot, flags, offset);
}
int zelk_api_dev_munmap(void* addr, size_t len) { return zelk::dev::backend().munmap(addr, len); }
void zelk_api_dev_debug_print(const void* text, size_t len) { zelk::dev::backend().debug_print(text, len); }
