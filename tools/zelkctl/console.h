// zelkctl console: the application's debug prints as they are printed.
#pragma once

#include <cstdint>

#include "tools/zelkctl/monitor_link.h"

namespace zelkctl {

struct ConsoleOptions {
  uint32_t scratch = 0;  // the monitor's scratch area, where a print's text waits
  int idle_ms = 30000;   // ends after this long without a print
  bool json = false;
};

// Each debug print of a debug build stops the application with its text in
// the scratch area: prints the text and lets the application go on. Ends
// when the application stops for anything else (printing where) or after
// `idle_ms` without a print; the exit status (3: no answer).
int console(MonitorLink& link, const Device& device, const ConsoleOptions& options);

}  // namespace zelkctl
