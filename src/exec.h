// Running host programs for the application: a program with its own argument
// vector and environment, or a shell command whose output lines are kept in
// the command-output table until the next command.
#pragma once

#include <cstdint>

inline constexpr int EXEC_MAX_LINES = 255;
inline constexpr int EXEC_LINE_SIZE = 256;  // 255 characters and the zero

// Forks and runs `path` (no PATH search) with `argv`, and with `envp` when
// its first entry is not null, else with the inherited environment. Waits
// for the child; returns its id, or the negative fork result. A program that
// cannot be started ends the child at once with status 127.
int zelk_api_exec(const char* path, char* const argv[], char* const envp[]);

// Runs `command` through the shell and keeps its output lines (line feed
// included; a line longer than 255 characters arrives as several). Returns
// the count kept: at most 255, the lines beyond are read and dropped. 0 when
// the shell cannot be started or the table is not allocated.
int zelk_api_exec_with_result(const char* command);

// Copies line `index` with its zero to `dst` (at most 256 bytes) when index
// is below the line count; otherwise leaves dst untouched.
void zelk_api_exec_result(int index, char* dst);

// The table lives from start-up to the restart. 1 on success, 0 logged.
int zelk_api_exec_table_alloc();
void zelk_api_exec_table_free();
