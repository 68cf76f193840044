// zelkctl board serve: a web page showing a running runtime's virtual board
// live (display, status LEDs, buzzer, MD button, keypad, I/O lines, serial
// traffic and debug prints, identity) and driving its inputs, through the
// board's control socket.
#pragma once

#include <string>

namespace zelkctl {

// The page (tools/zelkctl/panel.html, embedded at build time).
extern const char PANEL_PAGE[];

// Serves the panel of the runtime whose working directory is `dir` on
// `listen` ("HOST:PORT" or "PORT"; port 0 takes a free one) until SIGINT or
// SIGTERM; prints the page's address once it listens. The exit status.
int serve_panel(const std::string& dir, const std::string& listen);

}  // namespace zelkctl
