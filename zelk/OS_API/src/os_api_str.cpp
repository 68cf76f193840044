// The monitor's message buffer str and its link state, shared with the own stack.
#include "zelk/OS_API/src/os_api_str.h"

uint8_t str[STR_SIZE];
MonitorLink monitor_link;
