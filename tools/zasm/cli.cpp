// The tools' shared command line: options, the build date and writing the output files.
#include "tools/zasm/cli.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tools/zasm/image_builder.h"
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

void cli_add_date(CLI::App& app, std::string& date, const std::string& help) {
  app.add_option("--date", date, help)->option_text("DATE")->check([](const std::string& d) {
    return parse_date(d) ? std::string() : "bad date '" + d + "' (expected \"YYYY-MM-DD HH:MM:SS\", 2000-2099)";
  });
}

bool cli_write_file(const CLI::App& app, const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "%s: cannot write '%s': %s\n", app.get_name().c_str(), path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace zasm
