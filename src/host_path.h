// Fixed absolute host paths ("/proc/kzpid", "/dev/...", "/sys/...", the pin
// map, "/usr/bin/socat", ...) are opened under the directory named by
// ZELK_ROOT when it is set, so that tests and the demo run the real host
// code on a prepared directory. Unset, the paths are used as they stand.
#pragma once

#include <string>

namespace zelk {

// host_path("/proc/kzpid") is "$ZELK_ROOT/proc/kzpid", or "/proc/kzpid".
std::string host_path(const char* absolute_path);

}  // namespace zelk
