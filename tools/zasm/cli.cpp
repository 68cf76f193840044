#include "tools/zasm/cli.h"

#include <cstdio>

#include "vm/version.h"

namespace zasm {

void cli_setup(CLI::App& app) {
  app.set_version_flag("--version", app.get_name() + " (Zelk tools for runtime " + VER_STRING + ")");
  app.option_defaults()->always_capture_default(false);
}

std::optional<int> cli_parse(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::printf("%s\n", v.what());
    return 0;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for more information.\n", app.get_name().c_str(), e.what());
    return EXIT_USAGE;
  }
}

int cli_missing(const CLI::App& app, const char* what) {
  std::fprintf(stderr, "%s: %s is required\nRun with --help for more information.\n", app.get_name().c_str(), what);
  return EXIT_USAGE;
}

}  // namespace zasm
