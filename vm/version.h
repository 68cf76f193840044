// The runtime's version, as the sys object and the monitor's identification
// report it and the tools name the runtime they belong to.
#pragma once

inline constexpr char VER_STRING[] = "<KVRB3-3.72.01>";
