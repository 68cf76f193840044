// The device's serial number, read once from "/proc/kzpid".
#include "src/serial_number.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "src/host_path.h"
#include "src/log.h"

namespace {

constexpr int kSerialLength = 13;  // 12 digits and the zero

struct SerialNumberState {
  char serial_number[kSerialLength] = "000000000000";
};
SerialNumberState serial_state;

}  // namespace

int zelk_api_serial_number_init() {
  uint8_t id[6] = {};
  const std::string path = zelk::host_path("/proc/kzpid");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ZLOG_ERR("[zelk] open '%s': %m", path.c_str());
  } else {
    const ssize_t n = read(fd, id, sizeof id);  // a short read leaves the rest zero
    if (n < 0) {
      ZLOG_ERR("[zelk] read '%s': %m", path.c_str());
      close(fd);
      return 0;
    }
    close(fd);
  }
  // Two digits per byte: a first byte of 0x0A gives "0A". Twelve digits and the zero fill the
  // 13-byte buffer exactly.
  std::snprintf(serial_state.serial_number, sizeof serial_state.serial_number,
                "%02X%02X%02X%02X%02X%02X", id[0], id[1], id[2], id[3], id[4], id[5]);
  ZLOG_INFO("[zelk] Serial number '%s'", serial_state.serial_number);
  return 1;
}

uint32_t zelk_api_get_serial_number(char* dst, uint32_t max) {
  // The result is the clamped limit, not the text length: max 20 returns 13, terminator included.
  // With max 12 or less the copy has no terminator.
  const uint32_t count = std::min<uint32_t>(max, kSerialLength);
  for (uint32_t i = 0; i < count; ++i) {
    dst[i] = serial_state.serial_number[i];
    if (dst[i] == '\0') break;
  }
  return count;
}
