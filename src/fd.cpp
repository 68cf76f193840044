// The flash disk's backing file "fd" and its transaction shadow "fd.shd".
#include "src/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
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
    // A zero count is treated as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<uint32_t>(n);
  }
  return true;
}

// A new backing file holds an erased disk; one that could not be filled is
// removed, so that the next start tries again instead of using it short.
int create_erased_file() {
  // O_EXCL makes the call fail rather than overwrite a file that has appeared in the meantime.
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
    // On success the descriptor goes to the caller still open; the cleanup below is for failures
    // only.
    if (write_all(fd, erased.get(), FD_FILE_SIZE) && fsync(fd) == 0) return fd;
    ZLOG_ERR("[fd] Failed to initialize file: %m");
  }
  close(fd);
  unlink(FD_FILE);
  return -1;
}

bool exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}

// Makes a rename or unlink in the working directory durable.
void sync_dir() {
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}

bool open_backing(const char* name, bool shadow) {
  fd_host.fd = open(name, O_RDWR | O_CLOEXEC);
  // The flag is set only with a valid descriptor, so a failed open never looks like a running
  // transaction.
  fd_host.shadow = shadow && fd_host.fd >= 0;
  if (fd_host.fd < 0) ZLOG_ERR("[fd] open '%s': %m", name);
  return fd_host.fd >= 0;
}

// Copies "fd" to the shadow through its part file. The disk file is closed.
bool copy_to_shadow() {
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[FD_FILE_SIZE]);
  if (!data) {
    errno = ENOMEM;
    ZLOG_ERR("[fd] memory allocation: %m");
    return false;
  }
  const int src = open(FD_FILE, O_RDONLY | O_CLOEXEC);
  if (src < 0) {
    ZLOG_ERR("[fd] open '%s': %m", FD_FILE);
    return false;
  }
  const ssize_t got = pread(src, data.get(), FD_FILE_SIZE, 0);
  close(src);
  if (got != static_cast<ssize_t>(FD_FILE_SIZE)) {
    ZLOG_ERR("[fd] read %lu bytes offset %lu: %m", static_cast<unsigned long>(FD_FILE_SIZE), 0ul);
    return false;
  }
  const int dst = open(FD_SHADOW_PART_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (dst < 0) {
    ZLOG_ERR("[fd] Create '%s': %m", FD_SHADOW_PART_FILE);
    return false;
  }
  // The data must reach the disk before the rename. Otherwise a power loss could leave the final
  // shadow name on incomplete content, which the next mount would adopt.
  const bool written = write_all(dst, data.get(), FD_FILE_SIZE) && fsync(dst) == 0;
  close(dst);
  if (!written || rename(FD_SHADOW_PART_FILE, FD_SHADOW_FILE) != 0) {
    ZLOG_ERR("[fd] shadow copy: %m");
    return false;
  }
  sync_dir();
  return true;
}

// The shadow replaces "fd" in one step, so "fd" is never missing or short.
bool shadow_replaces_disk() {
  if (rename(FD_SHADOW_FILE, FD_FILE) != 0) {
    ZLOG_ERR("[fd] replace '%s' with '%s': %m", FD_FILE, FD_SHADOW_FILE);
    return false;
  }
  sync_dir();
  return true;
}

}  // namespace

uint32_t zelk_api_fd_read(uint32_t offset, uint32_t len, uint8_t* buf) {
  // Works at an absolute offset, so calls share no file position. With 264-byte sectors, sector 10
  // starts at 2640.
  const ssize_t n = pread(fd_host.fd, buf, len, offset);
  if (n != static_cast<ssize_t>(len)) {
    // A short read sets no errno, so EIO gives the log line a reason.
    if (n >= 0) errno = EIO;
    ZLOG_ERR("[fd] read %lu bytes offset %lu: %m", static_cast<unsigned long>(len),
             static_cast<unsigned long>(offset));
    return 0;
  }
  return len;
}

uint32_t zelk_api_fd_write(uint32_t offset, uint32_t len, const uint8_t* buf) {
  ssize_t n = -1;
  do n = pwrite(fd_host.fd, buf, len, offset);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(len) || fsync(fd_host.fd) != 0) {
    if (n >= 0) errno = EIO;
    ZLOG_ERR("[fd] write %lu bytes at offset %lu: %m", static_cast<unsigned long>(len),
             static_cast<unsigned long>(offset));
    return 0;
  }
  return len;
}

uint32_t zelk_api_fd_get_sector_count() { return FD_SECTOR_COUNT; }

int zelk_api_fd_mount() {
  // Only the rename to the final shadow name marks a copy as complete, so a leftover part file is
  // discarded.
  unlink(FD_SHADOW_PART_FILE);  // an unfinished copy is no shadow
  if (!exists(FD_SHADOW_FILE)) return 1;
  zelk_api_fd_close();
  const bool replaced = shadow_replaces_disk();
  // The open comes first in the condition, so the image is reopened even when the replacement
  // failed; the result is then still 0.
  return open_backing(FD_FILE, false) && replaced ? 1 : 0;
}

int zelk_api_fd_transactionstart() {
  // A nested start returns here, since copying again would discard the writes already made to the
  // shadow.
  if (fd_host.shadow) return 1;  // the open transaction keeps its shadow
  zelk_api_fd_close();
  // An old shadow must not survive: if the process stopped during the copy, the next mount would
  // take it for the current one.
  unlink(FD_SHADOW_FILE);
  if (copy_to_shadow() && open_backing(FD_SHADOW_FILE, true)) return 1;
  unlink(FD_SHADOW_PART_FILE);
  unlink(FD_SHADOW_FILE);
  // Falls back to the untouched image, so reads and writes go on outside a transaction.
  open_backing(FD_FILE, false);
  return 0;
}

int zelk_api_fd_transactioncommit() {
  // Saved first because closing clears the flag.
  const bool had_shadow = fd_host.shadow;
  zelk_api_fd_close();
  const bool replaced = had_shadow && exists(FD_SHADOW_FILE) && shadow_replaces_disk();
  return open_backing(FD_FILE, false) && replaced ? 1 : 0;
}

int zelk_api_fd_init() {
  zelk_api_fd_close();
  fd_host.fd = open(FD_FILE, O_RDWR | O_CLOEXEC);
  if (fd_host.fd < 0) {
    // Only a missing file is created. Any other error, such as denied access, stops here and
    // leaves the existing image alone.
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
  // Resetting both fields makes a repeated close harmless and makes a commit without a transaction
  // return 0.
  fd_host.fd = -1;
  fd_host.shadow = false;
}
