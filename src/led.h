// The status LEDs through the LED class of sysfs.
#pragma once

// Writes the LED states of the pattern service (os_api_led_red and
// os_api_led_green, 0 = on) to the LEDs that changed.
void zelk_api_led_update();
