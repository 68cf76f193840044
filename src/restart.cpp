// The in-place restart of the runtime executable.
#include "src/restart.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "src/exec.h"
#include "src/fd.h"
#include "src/lcd.h"
#include "src/log.h"
#include "src/zelk_api.h"

ProcessState process_state;

namespace {

std::string current_dir() {
  char cwd[PATH_MAX];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

std::string self_exe() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

// The program as the shell found it: a name without a slash came from PATH.
std::string find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const char* dir = path;; ++dir) {
    const char* end = std::strchr(dir, ':');
    const std::string base = end != nullptr ? std::string(dir, end) : std::string(dir);
    const std::string candidate = (base.empty() ? "." : base) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0)
      return candidate[0] == '/' ? candidate : current_dir() + "/" + candidate;
    if (end == nullptr) return "";
    dir = end;
  }
}

std::string resolve_executable(const char* argv0) {
  std::string path;
  if (argv0 != nullptr && *argv0 != '\0') {
    if (argv0[0] == '/') path = argv0;
    else if (std::strchr(argv0, '/') != nullptr) path = current_dir() + "/" + argv0;
    else path = find_in_path(argv0);
  }
  return path.empty() ? self_exe() : path;
}

}  // namespace

void zelk_api_save_argv(char** argv) {
  process_state.g_argv = argv;
  process_state.start_dir = current_dir();
  process_state.executable = resolve_executable(argv[0]);
}

void zelk_api_reboot() {
  ZLOG_DEBUG("[zelk] Restarting...");
  zelk_api_uart_close_all();
  zelk_api_beep_close();
  zelk_api_dbg_comm_close();
  zelk_api_fd_close();
  close_lcd();
  zelk_api_led_close();
  zelk_api_network_close();
  zelk_api_exec_table_free();
  const std::string working_dir = current_dir();
  if (!process_state.start_dir.empty() && chdir(process_state.start_dir.c_str()) != 0)
    ZLOG_WARNING("[zelk] Set start dir '%s': %m", process_state.start_dir.c_str());
  // The caller may be any thread; the new image starts with no signal
  // blocked, as the first one did.
  sigset_t none;
  sigemptyset(&none);
  sigset_t caller_mask;
  pthread_sigmask(SIG_SETMASK, &none, &caller_mask);
  execv(process_state.executable.c_str(), process_state.g_argv);
  pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
  ZLOG_ERR("%s() :%m", __func__);
  // The application goes on: its relative paths stay where they were, and
  // the flash disk and the command output of this layer are there again.
  if (chdir(working_dir.c_str()) != 0)
    ZLOG_WARNING("[zelk] Set WDir '%s': %m", working_dir.c_str());
  zelk_api_fd_init();
  zelk_api_exec_table_alloc();
}
