// Running host programs for the application: a program with its own argument
// vector and environment, or a shell command whose output lines are kept in
// the command-output table until the next command.
#pragma once

#include <cstdint>
#include <string>

#include "src/zelk_api.h"

inline constexpr int EXEC_MAX_LINES = 255;
inline constexpr int EXEC_LINE_SIZE = 256;  // 255 characters and the zero

// zelk_api_exec, zelk_api_exec_with_result and zelk_api_exec_result are
// declared in src/zelk_api.h. Here:
// - zelk_api_exec runs `path` without a PATH search; a program that cannot
//   be started ends the child at once with status 127.
// - zelk_api_exec_with_result keeps at most 255 lines (line feed included;
//   a line longer than 255 characters arrives as several); the lines beyond
//   are read and dropped. 0 when the shell cannot be started or the table
//   is not allocated.

// Runs `path` with `argv` (no shell, no PATH search; standard input and
// error on /dev/null) and keeps its standard output in `out`; the exit
// status, -1 when it could not be started or did not end normally.
int zelk_api_exec_capture(const char* path, char* const argv[], std::string& out);

// The table lives from start-up to the restart. 1 on success, 0 logged.
int zelk_api_exec_table_alloc();
void zelk_api_exec_table_free();
