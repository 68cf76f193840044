// Host programs and shell commands run for the application, and the command-output table.
#include "src/exec.h"

#include <fcntl.h>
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
    // A null or empty envp means the child inherits this process's environment.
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
  // The child's pid, not its exit status, which is dropped; a failed exec looks the same to the
  // caller.
  return pid;
}

int zelk_api_exec_capture(const char* path, char* const argv[], std::string& out) {
  out.clear();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ZLOG_WARNING("[zelk] pipe for '%s': %m", path);
    return -1;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    ZLOG_WARNING("[zelk] fork for '%s': %m", path);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return -1;
  }
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDERR_FILENO);
    }
    // The duplicate does not inherit close-on-exec, so standard output survives execv while both
    // original pipe ends close.
    dup2(pipe_fds[1], STDOUT_FILENO);
    execv(path, argv);
    _exit(127);
  }
  // While the parent held the write end, the read loop would never see end of file.
  close(pipe_fds[1]);
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
    if (n > 0) out.append(chunk, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(pipe_fds[0]);
  int status = 0;
  // Waits only after the output is drained; a child blocked on a full pipe would never exit.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1; a failed execv gives the 127 from above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    // Clears the previous line's remains, since the whole buffer is copied into the table.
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
  // An index past the count leaves dst untouched. Otherwise dst needs room for EXEC_LINE_SIZE
  // bytes.
  if (exec_state.lines == nullptr || index >= static_cast<uint32_t>(exec_state.line_count)) return;
  std::strcpy(dst, exec_state.lines[index]);
}

int zelk_api_exec_table_alloc() {
  // Frees an earlier table first, so repeated calls do not leak.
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
