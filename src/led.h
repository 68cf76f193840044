// The status LEDs through the LED class of sysfs.
#pragma once

#include <cstdint>

// Writes the LED states (0 = on) to the LEDs that changed, and keeps them
// for the next zelk_api_led_init.
void zelk_api_led_update(uint8_t red, uint8_t green);
