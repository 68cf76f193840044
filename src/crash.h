// Signal handlers of the process: a fatal signal writes a backtrace file
// into the working directory and exits 1; SIGUSR1 exits 0 (after flushing a
// profile when the build has one).
#pragma once

// SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGPIPE.
void zelk_api_install_crash_handlers();
void zelk_api_install_profiling_exit_handler();
