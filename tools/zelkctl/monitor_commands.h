// zelkctl's monitor commands: discovery, login, upload, debugging and the
// device's settings over the monitor protocol.
#pragma once

#include <string>
#include <vector>

namespace zelkctl {

// True when `command` is one of them.
bool is_monitor_command(const std::string& command);
// Runs it with its arguments (options included); the exit status: 0 done,
// 1 refused by the device, 2 usage, 3 no answer.
int monitor_command(const std::string& command, std::vector<std::string> args);
extern const char* const MONITOR_USAGE;

}  // namespace zelkctl
