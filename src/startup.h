// The process shell: arguments, working directory, the start-up sequence of
// the host services and the entry into the portable runtime.
#pragma once

// The value of `option` by the runtime's positional rules: with exactly one
// option (argc 3) argv[2] when argv[1] contains the option text; with exactly
// two (argc 5) argv[2] or argv[4] likewise. Any other count: nullptr.
const char* zelk_api_get_option(int argc, char** argv, const char* option);

// Enters `dir` (created when missing; nullptr stays where the process is)
// and logs the directory in use. 1 on success, 0 after logging why.
int zelk_api_set_working_dir(const char* dir);

// `zelk --help` and `zelk --version` (the only argument): the text on
// standard output and 0. Otherwise -1, after one warning line on standard
// error for arguments the positional rules ignore (an odd count, or a pair
// whose name is no option).
int zelk_api_command_line_reply(int argc, char** argv);

// Signal handlers, arguments, then every host service in its fixed order,
// stopping at the first that fails. 1 when the runtime can run.
int zelk_api_start(int argc, char** argv);

// Initialises the portable runtime and enters the OS main loop.
void zelk_api_run();
