// The command line of every Zelk tool, through CLI11: the same --help and
// --version, errors that name the bad option, exit status 2 for them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstddef>
#include <optional>
#include <string>

namespace zasm {

inline constexpr int EXIT_USAGE = 2;

// Adds --version to `app` (named after the tool).
void cli_setup(CLI::App& app);
// Parses the arguments; the exit status when the tool stops here (0 after
// --help or --version, 2 after a usage error, reported on stderr).
std::optional<int> cli_parse(CLI::App& app, int argc, char** argv);
// Reports a missing required argument the same way (after parsing, so that
// a bad option is named first); returns 2.
int cli_missing(const CLI::App& app, const char* what);
// Adds --date DATE ("YYYY-MM-DD HH:MM:SS", UTC), checked as it is parsed.
void cli_add_date(CLI::App& app, std::string& date, const std::string& help);
// Writes `size` bytes to `path`; a failure is reported on stderr, named
// after the tool.
bool cli_write_file(const CLI::App& app, const std::string& path, const void* data, size_t size);

}  // namespace zasm
