// Log records to the journal, mirrored to standard error on request.
#include "src/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <syslog.h>
#include <unistd.h>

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

// libsystemd drops records quietly when no journal listens: look for one.
bool journal_present() {
  static const bool present = ::access("/run/systemd/journal/socket", F_OK) == 0;
  return present;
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

  const std::string code_file = std::string("CODE_FILE=") + file;
  const std::string code_line = "CODE_LINE=" + std::to_string(line);
  sd_journal_print_with_location(priority, code_file.c_str(), code_line.c_str(),
                                 func, "%s", message);
  // Errors that no journal takes (none runs here) still reach someone.
  if (mirror_to_stderr() || (priority <= LOG_ERR && !journal_present())) {
    // One record, one line: a line feed inside the message (a command's
    // output, a name from outside) must not look like another record.
    for (char* c = message; *c != '\0'; ++c)
      if (*c == '\n' || *c == '\r') *c = ' ';
    std::fprintf(stderr, "<%d> %s\n", priority, message);
  }
  errno = saved_errno;
}

}  // namespace zelk
