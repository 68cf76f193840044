// The buzzer driver: bell on and off as sound events on the input event device.
#include "src/beep.h"

#include <fcntl.h>
#include <linux/input.h>

#include <mutex>

#include "src/device.h"
#include "src/log.h"
#include "src/zelk_api.h"

namespace {

// The timer thread beeps while a restart may be closing the device: the
// descriptor is used and closed under this mutex, so no write can reach a
// number the restart has already given back.
std::mutex beep_mutex;
int beep_fd = -1;

void send_bell(int value) {
  const std::lock_guard<std::mutex> hold(beep_mutex);
  if (beep_fd < 0) return;
  input_event ev{};  // time 0
  ev.type = EV_SND;
  ev.code = SND_BELL;
  ev.value = value;
  if (zelk_api_dev_write(beep_fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) {
    ZLOG_WARNING("[beep] %s(): %m", "turn_beep_on");
  }
}

}  // namespace

// initialize_beep: the runtime starts without a buzzer too.
int zelk_api_beep_init() {
  const std::lock_guard<std::mutex> hold(beep_mutex);
  beep_fd = zelk_api_dev_open("/dev/input/event0", O_WRONLY);
  if (beep_fd < 0) ZLOG_ERR("[beep] open /dev/input/event0: %m");
  return 1;
}

void zelk_api_beep_on() { send_bell(1); }
void zelk_api_beep_off() { send_bell(0); }

// close_beep
void zelk_api_beep_close() {
  const std::lock_guard<std::mutex> hold(beep_mutex);
  if (beep_fd >= 0) zelk_api_dev_close(beep_fd);
  beep_fd = -1;
}
