// The buzzer through the input event device.
#pragma once

void zelk_api_beep_on();
void zelk_api_beep_off();
