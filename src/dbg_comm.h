// The serial debug channel's lines: the monitor protocol over one or more
// TTYs (zelk/OS_API/src/os_api_dbg_comm.h frames it). Lines are opened
// raw, 8N1 without flow control, with reads that return after at most a
// second, and kept closed while another program holds the lock file
// "/var/lock/ttyS0.lock". Devices go through the device layer
// (src/device.h), so ZELK_ROOT applies.
//
// The runtime serves the channel on "/dev/ttyS0" when it is started with
// --baudrate RATE (unsupported rates fall back to 115200).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

inline constexpr const char* DBG_TTY_PATH = "/dev/ttyS0";
inline constexpr uint32_t DBG_TTY_DEFAULT_RATE = 115200;
inline constexpr const char* DBG_TTY_LOCK_FILE = "/var/lock/ttyS0.lock";
inline constexpr size_t DBG_TTY_PATH_MAX = 4096;

struct DbgTty {
  std::string path;
  uint32_t rate = 0;
  int fd = -1;
  int64_t last_open = -1;  // monotonic seconds of the last open attempt
  int open_error = 0;      // the failure of the last open attempt (0: none)
};

// The lines. The reader thread reads and writes them; the restart closes
// them: both under the mutex. A read waits up to a second for its line
// without holding the mutex (`reading`); the list is changed only while no
// read is under way.
struct DbgTtyList {
  std::mutex mutex;
  std::condition_variable read_done;
  bool reading = false;
  std::vector<DbgTty> ttys;
  int reply_line = -1;  // the line that delivered the last byte
};
extern DbgTtyList dbg_ttys;

void initialize_ttys();  // empties the list (zelk_api_dbg_comm_reset)
void dvc_tty_add(const char* path, uint32_t rate, uint32_t default_rate);
void dvc_tty_destroy();  // closes and drops every line (zelk_api_dbg_comm_close)
bool dvc_tty_configured();  // the list holds a line

// Bytes from the first open line that has any (waiting at most about a
// second), 0 when none; opens closed lines first (once a second each).
uint32_t zelk_api_dbg_comm_read(uint8_t* buf, uint32_t len);
// Writes to the reply line; the count written (a write error closes it).
uint32_t zelk_api_dbg_comm_write(const uint8_t* buf, uint32_t len);
// Starts a detached thread running entry; 1 on success.
int zelk_api_dbg_comm_init(void (*entry)());
