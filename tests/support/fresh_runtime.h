// A fresh runtime for in-process tests: one call puts the portable runtime's
// core state back where a newly started process has it, so that no test
// depends on what an earlier one left behind.
#pragma once

namespace zelk::test {

// The event queues, enable flags and event context, the OS loop's, timer
// service's, VM thread's, interpreter's and system-call state, the pattern,
// beep, button, keypad, I/O, PPP, sys, display, bitmap, flash disk, SPI,
// stor, ROM file, host file and Wi-Fi objects, the buffer pool, the socket
// table, the HTTP state and the monitor's state start as in a new process
// (constructed anew, or through the runtime's own start and VM-start steps
// where it has them) and data memory is zeroed; then the timer and pattern
// services take the start values the OS loop's start gives them. The kernel sockets' descriptors
// are closed and their records start afresh. Nothing may run on another
// thread. The other objects that hold host resources (files, devices) and
// the loaded project keep their own set-up.
void fresh_runtime();

}  // namespace zelk::test
