// Host-layer logging: every record goes to the system journal with its
// priority and source location. ZELK_LOG_STDERR=1 mirrors each record to
// standard error as "<priority> message", for tests and hosts without a
// journal. Messages begin with the module's tag, e.g. "[zelk] ...".
#pragma once

#include <syslog.h>

namespace zelk {

// Keeps errno intact so that "%m" in the format names the caller's error.
void log_at(const char* file, int line, const char* func, int priority,
            const char* fmt, ...) __attribute__((format(printf, 5, 6)));

}  // namespace zelk

#define ZLOG(priority, ...) \
  ::zelk::log_at(__FILE__, __LINE__, __func__, (priority), __VA_ARGS__)
#define ZLOG_ERR(...) ZLOG(LOG_ERR, __VA_ARGS__)
#define ZLOG_WARNING(...) ZLOG(LOG_WARNING, __VA_ARGS__)
#define ZLOG_INFO(...) ZLOG(LOG_INFO, __VA_ARGS__)
#define ZLOG_DEBUG(...) ZLOG(LOG_DEBUG, __VA_ARGS__)
