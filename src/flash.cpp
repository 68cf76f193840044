// The flash image file "flash": its size, reads and writes, and the bare-image check.
#include "src/flash.h"

#include <fcntl.h>
#include <unistd.h>

#include "src/log.h"
#include "vm/project_image.h"

namespace {

// Positions at `offset`; a failure is logged and the access goes on at the
// position the file has.
void seek_to(int fd, uint32_t offset) {
  if (lseek(fd, offset, SEEK_SET) == static_cast<off_t>(-1))
    ZLOG_WARNING("[flash] set offset %lu on '%s': %m", static_cast<unsigned long>(offset), FLASH_FILE);
}

// Opens "flash" (created 0666 when O_CREAT is given) and positions it at
// `offset`; -1 (logged) when it cannot be opened.
int open_at(int flags, uint32_t offset) {
  const int fd = open(FLASH_FILE, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    ZLOG_WARNING("[flash] open '%s': %m", FLASH_FILE);
    return -1;
  }
  seek_to(fd, offset);
  return fd;
}

// A sealed project image at the start of the file: what zelk-as writes
// without --flash.
bool is_bare_project_image(const uint8_t* bytes, uint32_t count) {
  if (count < PROJ_HEADER_SIZE) return false;
  const uint32_t length = static_cast<uint32_t>(bytes[PROJ_HDR_LENGTH]) | bytes[PROJ_HDR_LENGTH + 1] << 8 |
                          bytes[PROJ_HDR_LENGTH + 2] << 16 | static_cast<uint32_t>(bytes[PROJ_HDR_LENGTH + 3]) << 24;
  return length >= PROJ_HEADER_SIZE && project_checksum_extent(length) <= count &&
         project_checksum(bytes, length) == 0;
}

}  // namespace

uint32_t zelk_api_flash_get_size() { return FLASH_SIZE; }

uint32_t zelk_api_flash_read(uint32_t offset, uint32_t len, uint8_t* buf) {
  const int fd = open_at(O_RDONLY, offset);
  if (fd < 0) return 0;
  uint32_t done = 0;
  while (done < len) {
    const ssize_t n = read(fd, buf + done, len - done);
    if (n < 0) {
      ZLOG_WARNING("[flash] read %lu bytes at offset %lu: %m", static_cast<unsigned long>(len),
                   static_cast<unsigned long>(offset));
      done = 0;
      break;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  // The whole image asked for and a short file found, which will be
  // replaced: say so when it is an application image put there by hand.
  if (offset == 0 && len == FLASH_SIZE && done < len && is_bare_project_image(buf, done))
    ZLOG_WARNING("[flash] '%s' holds a bare application image of %lu bytes, not a whole flash image of %lu: "
                 "it is replaced by an erased one (zelk-as --flash FILE builds the whole image)",
                 FLASH_FILE, static_cast<unsigned long>(done), static_cast<unsigned long>(FLASH_SIZE));
  return done;
}

uint32_t zelk_api_flash_write(uint32_t offset, uint32_t len, const uint8_t* buf) {
  const int fd = open_at(O_WRONLY | O_CREAT, offset);
  if (fd < 0) return 0;
  uint32_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, buf + done, len - done);
    if (n <= 0) {
      ZLOG_WARNING("[flash] write %lu bytes at offset %lu: %m", static_cast<unsigned long>(len),
                   static_cast<unsigned long>(offset));
      done = 0;
      break;
    }
    done += static_cast<uint32_t>(n);
  }
  close(fd);
  return done;
}
