// The Wiegand and Clock/Data card readers through their sysfs attributes.
#include "src/wiegand.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "src/device.h"
#include "src/log.h"

namespace {

constexpr const char* wiegand_nodes[WIEGAND_PORTS] = {"kdr-s01", "kdr-s05", "kdr-s09", "kdr-s13"};

int wiegand_fds[WIEGAND_PORTS] = {-1, -1, -1, -1};

const char* mode_name(bool clock_data) { return clock_data ? "Clock/Data" : "Wiegand"; }

int open_data(uint8_t port) {
  char path[64];
  if (!zelk_api_wiegand_path(port, "data", path, sizeof path)) return -1;
  return zelk_api_dev_open(path, O_RDONLY | O_CLOEXEC);
}

bool write_mode(uint8_t port, bool clock_data) {
  char path[64];
  if (!zelk_api_wiegand_path(port, "mode", path, sizeof path)) return false;
  const int fd = zelk_api_dev_open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char field[2];  // the digit and its terminating zero, both written
  std::snprintf(field, sizeof field, "%hhu", static_cast<unsigned char>(clock_data ? 0 : 1));
  const bool ok = zelk_api_dev_write(fd, field, sizeof field) >= 0;
  zelk_api_dev_close(fd);
  return ok;
}

void close_data(uint8_t port) {
  zelk_api_dev_close(wiegand_fds[port]);
  wiegand_fds[port] = -1;
}

}  // namespace

bool zelk_api_wiegand_path(uint8_t port, const char* attribute, char* path, unsigned size) {
  if (port >= WIEGAND_PORTS) return false;
  std::snprintf(path, size, "/sys/devices/platform/%s/%s", wiegand_nodes[port], attribute);
  return true;
}

// Data is opened first and the slot is filled only once the mode is written too, so a failure
// leaves the port closed, even one that was open before the call.
int zelk_api_wiegand_open(uint8_t port, bool clock_data) {
  if (port >= WIEGAND_PORTS) return 0;
  if (wiegand_fds[port] >= 0) close_data(port);
  const int fd = open_data(port);
  if (fd >= 0 && write_mode(port, clock_data)) {
    wiegand_fds[port] = fd;
    ZLOG_INFO("[wiegand] Opened device in %s mode on port %d", mode_name(clock_data), port);
    return 1;
  }
  ZLOG_ERR("[wiegand] Failed to open device in %s mode on port %d: %m", mode_name(clock_data), port);
  // Comes after the log line, as closing could change the errno that %m prints.
  if (fd >= 0) zelk_api_dev_close(fd);
  return 0;
}

// Returns the count as the record gives it, whatever len is: a 26-bit card fills 4 data bytes, and
// len 2 copies 2 of them but still returns 26.
uint32_t zelk_api_wiegand_read(uint8_t port, uint8_t* buf, uint32_t len) {
  if (port >= WIEGAND_PORTS || wiegand_fds[port] < 0) return 0;
  uint8_t record[WIEGAND_RECORD_SIZE] = {};
  if (zelk_api_dev_read(wiegand_fds[port], record, sizeof record) < 1) return 0;
  // A sysfs attribute is read again from its start only by a new open.
  close_data(port);
  // If this fails, the record just read is still returned, and later reads give 0 until the port
  // is opened again.
  wiegand_fds[port] = open_data(port);
  if (wiegand_fds[port] < 0) ZLOG_ERR("[wiegand] Failed to reopen device on port %d: %m", port);
  if (buf != nullptr) std::memcpy(buf, record + 2, std::min(len, WIEGAND_DATA_BYTES));
  uint16_t bits;
  std::memcpy(&bits, record, sizeof bits);
  ZLOG_DEBUG("[wiegand] Read %hu bits", bits);
  return bits;
}

void zelk_api_wiegand_clear_input_buffer(uint8_t port) { zelk_api_wiegand_read(port, nullptr, 0); }

void zelk_api_wiegand_close(uint8_t port) {
  if (port >= WIEGAND_PORTS || wiegand_fds[port] < 0) return;
  close_data(port);
  ZLOG_INFO("[wiegand] Closed wiegand device on port %d", port);
}
