// The status LEDs' driver: sysfs LED class files, shown from the states the portable side names.
#include "src/led.h"

#include <fcntl.h>

#include <atomic>
#include <mutex>
#include <string>

#include "src/device.h"
#include "src/log.h"
#include "src/zelk_api.h"

namespace {

struct LedDriver {
  const char* name;
  bool follows_red;  // else the green state
  const char* on_text;
  const char* off_text;
  int fd = -1;  // brightness file
  int last = -1;  // state last written; -1 so that the first update writes
};

// The board wires its LEDs crosswise and with opposite polarity.
LedDriver led_table[2] = {{"SG", true, "0", "1"}, {"SR", false, "1", "0"}};
// The timer thread updates the LEDs while a restart may be closing them: the
// descriptors are used and closed under this mutex, so no write can reach a
// number the restart has already given back.
std::recursive_mutex led_mutex;
// The states shown (0 = on); both off until zelk_api_led_show names them.
const std::atomic<uint8_t> led_off{1};
const std::atomic<uint8_t>* led_red = &led_off;
const std::atomic<uint8_t>* led_green = &led_off;

std::string led_path(const LedDriver& led, const char* file) {
  return std::string("/sys/class/leds/") + led.name + "/" + file;
}

void disable_trigger(const LedDriver& led) {
  const std::string path = led_path(led, "trigger");
  const int fd = zelk_api_dev_open(path.c_str(), O_WRONLY);
  if (fd < 0) {
    ZLOG_ERR("[led] open %s: %m", path.c_str());
    return;
  }
  if (zelk_api_dev_write(fd, "none", 4) != 4) {
    ZLOG_ERR("[led] disable %s: %m", led.name);
  } else {
    ZLOG_INFO("[led] Binded to %s LED", led.name);
  }
  zelk_api_dev_close(fd);
}

}  // namespace

// initialize_leds
int zelk_api_led_init() {
  const std::lock_guard<std::recursive_mutex> hold(led_mutex);
  for (LedDriver& led : led_table) {
    disable_trigger(led);
    const std::string path = led_path(led, "brightness");
    led.fd = zelk_api_dev_open(path.c_str(), O_WRONLY);
    if (led.fd < 0) ZLOG_WARNING("[led] open %s: %m", path.c_str());
    led.last = -1;
  }
  zelk_api_led_update();
  return 1;
}

void zelk_api_led_show(const std::atomic<uint8_t>* red, const std::atomic<uint8_t>* green) {
  const std::lock_guard<std::recursive_mutex> hold(led_mutex);
  led_red = red != nullptr ? red : &led_off;
  led_green = green != nullptr ? green : &led_off;
}

// update_leds
void zelk_api_led_update() {
  const std::lock_guard<std::recursive_mutex> hold(led_mutex);
  for (LedDriver& led : led_table) {
    if (led.fd < 0) continue;
    // Read under the lock: an update that waited for it writes no older state.
    const int on = (led.follows_red ? *led_red : *led_green) == 0 ? 1 : 0;
    if (on == led.last) continue;
    // Each write replaces the attribute's value, so the offset stays 0.
    const char* text = on != 0 ? led.on_text : led.off_text;
    if (zelk_api_dev_pwrite(led.fd, text, 1, 0) == 1) led.last = on;
  }
}

// close_led
void zelk_api_led_close() {
  const std::lock_guard<std::recursive_mutex> hold(led_mutex);
  for (LedDriver& led : led_table) {
    if (led.fd >= 0) zelk_api_dev_close(led.fd);
    led.fd = -1;
  }
}
