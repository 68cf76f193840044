// The command line of every Zelk tool, through CLI11: the same --help and
// --version, errors that name the bad option, exit status 2 for them.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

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

}  // namespace zasm
