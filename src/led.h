// The status LEDs through the LED class of sysfs.
#pragma once

#include <atomic>
#include <cstdint>

// The two states the LEDs show (0 = on): start-up names the pattern
// service's (os_api_led_red and os_api_led_green). Null: off.
void zelk_api_led_show(const std::atomic<uint8_t>* red, const std::atomic<uint8_t>* green);
// Writes the states shown to the LEDs that changed.
void zelk_api_led_update();
