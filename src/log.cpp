#include "src/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace zelk {
namespace {

bool mirror_to_stderr() {
  static const bool on = [] {
    const char* v = std::getenv("ZELK_LOG_STDERR");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

// The journal wants the path of the source file relative to the project
// ("src/main"), not the build machine's absolute path.
const char* project_relative(const char* file) {
  static constexpr const char* roots[] = {"/src/", "/zelk/", "/vm/", "/net/", "/tools/"};
  const char* best = nullptr;
  for (const char* root : roots) {
    const char* p = std::strstr(file, root);
    if (p != nullptr && (best == nullptr || p < best)) best = p;
  }
  return best != nullptr ? best + 1 : file;
}

}  // namespace

void log_at(const char* file, int line, const char* func, int priority,
            const char* fmt, ...) {
  const int saved_errno = errno;
  char message[2048];
  va_list args;
  va_start(args, fmt);
  errno = saved_errno;
  std::vsnprintf(message, sizeof message, fmt, args);  // glibc expands %m
  va_end(args);

  const std::string code_file = std::string("CODE_FILE=") + project_relative(file);
  const std::string code_line = "CODE_LINE=" + std::to_string(line);
  sd_journal_print_with_location(priority, code_file.c_str(), code_line.c_str(),
                                 func, "%s", message);
  if (mirror_to_stderr()) std::fprintf(stderr, "<%d> %s\n", priority, message);
  errno = saved_errno;
}

}  // namespace zelk
