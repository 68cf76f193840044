// The runtime's entry: start-up, then the OS main loop for good. The process
// ends only through a signal handler or replaces itself on a restart.
#include "src/startup.h"

int main(int argc, char** argv) {
  if (const int status = zelk_api_command_line_reply(argc, argv); status >= 0) return status;
  if (!zelk_api_start(argc, argv)) return 1;
  zelk_api_run();
  return 1;
}
