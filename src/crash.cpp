#include "src/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "src/network.h"

namespace {

constexpr int kMaxFrames = 32;
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGPIPE};

void write_text(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Where the signal was raised: the frame the handler's own backtrace misses.
void* signal_pc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return reinterpret_cast<void*>(uc->uc_mcontext.arm_pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void write_backtrace(int fd, void* context) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  if (count > 1) {
    if (void* pc = signal_pc(context)) frames[1] = pc;
  }
  char** symbols = backtrace_symbols(frames, count);
  if (symbols == nullptr) return;
  write_text(fd, "== Start backtrace ==\n");
  for (int i = 1; i < count; ++i) {
    write_text(fd, symbols[i]);
    write_text(fd, " \n");
  }
  write_text(fd, "== End backtrace ==\n");
  std::free(symbols);
}

void crash_handler(int sig, siginfo_t*, void* context) {
  zelk_api_network_end_relays();  // their ports would stay taken
  char when[64] = "";
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr) strftime(when, sizeof when, "%F-%H%M%S", &local);
  char name[128];
  std::snprintf(name, sizeof name, "./backtrace.%s-%i.log", when, static_cast<int>(getpid()));
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_text(fd, "Signal: ");
    write_text(fd, strsignal(sig));
    write_text(fd, "\n");
    write_backtrace(fd, context);
    close(fd);
  }
  _exit(1);
}

void profiling_exit_handler(int) {
  write_text(STDERR_FILENO, "Exiting on SIGUSR1\n");
  zelk_api_network_end_relays();
  using ExitHook = void (*)();
  if (auto hook = reinterpret_cast<ExitHook>(dlsym(RTLD_DEFAULT, "_mcleanup"))) {
    hook();
  } else {
    write_text(STDERR_FILENO, "Unable to find gprof exit hook\n");
  }
  _exit(0);
}

}  // namespace

void zelk_api_install_crash_handlers() {
  // The first backtrace loads the unwinder; doing it here keeps that
  // allocation out of the signal handler.
  void* warm_up[1];
  backtrace(warm_up, 1);

  struct sigaction action {};
  action.sa_sigaction = crash_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}

void zelk_api_install_profiling_exit_handler() { signal(SIGUSR1, profiling_exit_handler); }
