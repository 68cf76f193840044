#include "src/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "src/log.h"

FdHostState fd_host;

namespace {

bool write_all(int fd, const uint8_t* data, uint32_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

// A new backing file holds an erased disk; one that could not be filled is
// removed, so that the next start tries again instead of using it short.
int create_erased_file() {
  const int fd = open(FD_FILE, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    ZLOG_ERR("[fd] Create '%s': %m", FD_FILE);
    return -1;
  }
  std::unique_ptr<uint8_t[]> erased(new (std::nothrow) uint8_t[FD_FILE_SIZE]);
  if (!erased) {
    errno = ENOMEM;
    ZLOG_ERR("[fd] memory allocation: %m");
  } else {
    std::memset(erased.get(), 0xFF, FD_FILE_SIZE);
    if (write_all(fd, erased.get(), FD_FILE_SIZE) && fsync(fd) == 0) return fd;
    ZLOG_ERR("[fd] Failed to initialize file: %m");
  }
  close(fd);
  unlink(FD_FILE);
  return -1;
}

}  // namespace

int zelk_api_fd_init() {
  zelk_api_fd_close();
  fd_host.fd = open(FD_FILE, O_RDWR | O_CLOEXEC);
  if (fd_host.fd < 0) {
    if (errno != ENOENT) {
      ZLOG_ERR("[fd] Create '%s': %m", FD_FILE);
      return 0;
    }
    fd_host.fd = create_erased_file();
  }
  return fd_host.fd >= 0 ? 1 : 0;
}

void zelk_api_fd_close() {
  if (fd_host.fd >= 0) close(fd_host.fd);
  fd_host.fd = -1;
}
