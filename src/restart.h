// The in-place restart: the process image is replaced by the runtime
// executable, started again with the arguments this process was given.
#pragma once

#include <string>

#include "src/zelk_api.h"

struct ProcessState {
  char** g_argv = nullptr;  // the argument vector the process was started with
  // Absolute path of the running executable, resolved from g_argv[0] before
  // the working directory changes: what a restart runs and what a firmware
  // upload replaces.
  std::string executable;
  // The directory the process was started in. The restart returns there, so
  // that the new image finds the relative paths of its arguments as the
  // first one did.
  std::string start_dir;
};
extern ProcessState process_state;

void zelk_api_save_argv(char** argv);

// zelk_api_reboot (src/zelk_api.h) closes the devices and replaces the
// process image. It returns only when the replacement failed (logged): the
// working directory, the flash disk file and the command-output table are
// then back; the other devices stay closed.
