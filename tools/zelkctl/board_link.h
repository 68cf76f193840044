// The virtual board's control socket as zelkctl speaks it: request lines
// out, one reply line each back (src/virtual_board_control.cpp).
#pragma once

#include <string>
#include <vector>

namespace zelkctl {

// Sends the requests over one connection to the socket in the current
// directory and returns the replies in order; fewer (with errno) when the
// runtime cannot be reached or stops answering. The control serves one
// connection at a time: ask briefly and let go.
std::vector<std::string> ask_board(const std::vector<std::string>& requests);

}  // namespace zelkctl
