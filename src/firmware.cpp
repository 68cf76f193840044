// Runtime executable upload: the "update" file, its checks and its installation.
#include "src/firmware.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "src/log.h"
#include "src/restart.h"
#include "src/zelk_api.h"

namespace {

struct FirmwareUpload {
  int fd = -1;
  long padding = -1;  // leading zero bytes removed; -1 before the first piece
  uint32_t start_ms = 0;
};
FirmwareUpload upload;

void close_upload() {
  if (upload.fd >= 0) close(upload.fd);
  upload.fd = -1;
}

bool write_at(uint64_t offset, const uint8_t* data, uint32_t len) {
  while (len != 0) {
    const ssize_t n = pwrite(upload.fd, data, len, static_cast<off_t>(offset));
    if (n <= 0) {
      ZLOG_ERR("[firmware] write at offset %lu: %m", static_cast<unsigned long>(offset));
      close_upload();
      return false;
    }
    data += n;
    len -= static_cast<uint32_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// The identification bytes an ELF header starts with, up to e_machine.
bool read_elf_ident(const char* path, uint8_t ident[EI_NIDENT + 4]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = read(fd, ident, EI_NIDENT + 4);
  close(fd);
  return n == EI_NIDENT + 4 && std::memcmp(ident, ELFMAG, SELFMAG) == 0;
}

// The upload must be an executable the running system can start: an ELF
// file of the same class, byte order and machine as the running one.
// Anything else (a truncated or foreign image) would leave no runtime to
// restart into.
bool runs_here(const char* update, const char* running) {
  uint8_t mine[EI_NIDENT + 4];
  uint8_t theirs[EI_NIDENT + 4];
  if (!read_elf_ident(update, theirs)) {
    ZLOG_ERR("[firmware] '%s' is not an executable", update);
    return false;
  }
  // e_type (2 bytes) then e_machine (2 bytes) follow the identification.
  const bool same = read_elf_ident(running, mine) && mine[EI_CLASS] == theirs[EI_CLASS] &&
                    mine[EI_DATA] == theirs[EI_DATA] &&
                    std::memcmp(mine + EI_NIDENT + 2, theirs + EI_NIDENT + 2, 2) == 0;
  if (!same) ZLOG_ERR("[firmware] '%s' is not an executable for this machine", update);
  return same;
}

bool install(const char* executable) {
  struct stat st{};
  if (stat(executable, &st) != 0) {
    ZLOG_ERR("[firmware] get stat: %m");
    return false;
  }
  if (!runs_here(FIRMWARE_UPDATE_FILE, executable)) return false;
  if (chmod(FIRMWARE_UPDATE_FILE, st.st_mode & 07777) != 0) {
    ZLOG_ERR("[firmware] change permissions on update file: %m");
    return false;
  }
  // One rename replaces the executable, so that there is always one at
  // its path.
  if (rename(FIRMWARE_UPDATE_FILE, executable) != 0) {
    ZLOG_ERR("[firmware] rename update file: %m");
    return false;
  }
  return true;
}

}  // namespace

void zelk_api_firmware_upload_start() {
  close_upload();
  upload.fd = open(FIRMWARE_UPDATE_FILE, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (upload.fd < 0) {
    ZLOG_ERR("[firmware] create: %m");
    return;
  }
  upload.padding = -1;
  upload.start_ms = zelk_api_get_time();
  ZLOG_INFO("[firmware] Upload started");
}

int zelk_api_firmware_upload_write(uint32_t offset, uint32_t len, const uint8_t* data) {
  if (upload.fd < 0) return 0;
  if (upload.padding < 0) {
    uint32_t zeros = 0;
    while (zeros < len && data[zeros] == 0) ++zeros;
    upload.padding = zeros;
    ZLOG_INFO("[firmware] Removed %d padding bytes", static_cast<int>(zeros));
    return write_at(offset, data + zeros, len - zeros) ? 1 : 0;
  }
  // A piece reaching back into the removed padding loses that part.
  const uint64_t end = uint64_t{offset} + len;
  const uint64_t from = std::max<uint64_t>(offset, static_cast<uint64_t>(upload.padding));
  if (end <= from) return 1;
  return write_at(from - static_cast<uint64_t>(upload.padding), data + (from - offset),
                  static_cast<uint32_t>(end - from))
             ? 1
             : 0;
}

int zelk_api_firmware_upload_finish() {
  if (upload.fd < 0) return 0;
  struct stat st{};
  const bool sized = fstat(upload.fd, &st) == 0;
  if (!sized) ZLOG_ERR("[firmware] get file size: %s", std::strerror(errno));
  close_upload();
  if (!sized) return 0;
  const double seconds = static_cast<uint32_t>(zelk_api_get_time() - upload.start_ms) / 1000.0;
  ZLOG_INFO("[firmware] Uploaded (%ld bytes in %.2f seconds)", static_cast<long>(st.st_size), seconds);
  return install(process_state.executable.c_str()) ? 1 : 0;
}
