/*
 * Defines the zero-initialised command buffer and the monitor link record.
 */
#include "zelk/OS_API/src/os_api_str.h"

uint8_t str[STR_SIZE];
MonitorLink monitor_link;
