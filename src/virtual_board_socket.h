// The virtual board's control socket, which `zelkctl board` speaks to: its
// name in the runtime's working directory.
#pragma once

namespace zelk::board {

inline constexpr const char* CONTROL_SOCKET = "zelk-board.sock";

}  // namespace zelk::board
