// A fresh runtime for in-process tests: one call puts the portable runtime's
// core state back where a newly started process has it, so that no test
// depends on what an earlier one left behind.
#pragma once

namespace zelk::test {

// The event queues, enable flags and event context, the OS loop's, timer
// service's, VM thread's, interpreter's and system-call state, the pattern,
// beep, button, keypad, I/O, PPP and sys objects and the monitor's state are
// constructed anew and data memory is zeroed; then the timer and pattern
// services take the start values the OS loop's start gives them. Nothing may
// run on another thread. Objects that hold host resources (sockets, files,
// devices) and the loaded project keep their own set-up.
void fresh_runtime();

}  // namespace zelk::test
