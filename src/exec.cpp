#include "src/exec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "src/log.h"

namespace {

using Line = char[EXEC_LINE_SIZE];

struct ExecState {
  Line* lines = nullptr;  // EXEC_MAX_LINES entries
  int32_t line_count = 0;
};
ExecState exec_state;

}  // namespace

int zelk_api_exec(const char* path, char* const argv[], char* const envp[]) {
  const pid_t pid = fork();
  if (pid < 0) return pid;
  if (pid == 0) {
    if (envp != nullptr && envp[0] != nullptr) execve(path, argv, envp);
    else execv(path, argv);
    _exit(127);  // never back into a copy of the runtime
  }
  for (;;) {
    const pid_t done = waitpid(pid, nullptr, 0);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ZLOG_WARNING("[zelk] wait for '%s' (%d): %m", path, static_cast<int>(pid));
      break;
    }
  }
  return pid;
}

uint32_t zelk_api_exec_with_result(const char* command) {
  exec_state.line_count = 0;
  if (exec_state.lines == nullptr) return 0;
  FILE* pipe = popen(command, "re");
  if (pipe == nullptr) {
    ZLOG_WARNING("[zelk] popen '%s': %m", command);
    return 0;
  }
  Line line;
  for (;;) {
    std::memset(line, 0, sizeof line);
    if (std::fgets(line, sizeof line, pipe) == nullptr) break;
    // Lines past the table are drained so that the command runs to its end.
    if (exec_state.line_count < EXEC_MAX_LINES)
      std::memcpy(exec_state.lines[exec_state.line_count++], line, sizeof line);
  }
  pclose(pipe);
  return static_cast<uint32_t>(exec_state.line_count);
}

void zelk_api_exec_result(uint32_t index, char* dst) {
  if (exec_state.lines == nullptr || index >= static_cast<uint32_t>(exec_state.line_count)) return;
  std::strcpy(dst, exec_state.lines[index]);
}

int zelk_api_exec_table_alloc() {
  zelk_api_exec_table_free();
  exec_state.lines = new (std::nothrow) Line[EXEC_MAX_LINES]();
  if (exec_state.lines == nullptr) {
    errno = ENOMEM;
    ZLOG_ERR("[zelk] command output table: %m");
    return 0;
  }
  return 1;
}

void zelk_api_exec_table_free() {
  delete[] exec_state.lines;
  exec_state.lines = nullptr;
  exec_state.line_count = 0;
}
