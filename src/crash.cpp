// The process's signal handlers and the backtrace file a fatal signal leaves.
#include "src/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

#include "src/network.h"

namespace {

constexpr int kMaxFrames = 32;
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGPIPE};
constexpr int kMaxZoneChanges = 8;
constexpr time_t kDay = 24 * 60 * 60;
constexpr time_t kZoneHorizon = 400 * kDay;

// From `from` on, local time is UTC + offset seconds.
struct ZoneChange {
  time_t from;
  long offset;
};

// What the fatal-signal handler needs and may not compute itself: only
// async-signal-safe calls are allowed there, and localtime_r and strsignal
// are not. Filled when the handlers are installed.
struct CrashState {
  ZoneChange zone[kMaxZoneChanges];
  int zone_count;  // 0: the local time is unknown, the file name has none
  char signal_name[std::size(kFatalSignals)][64];
};

CrashState crash_state;

void write_text(int fd, const char* text, size_t left) {
  while (left > 0) {
    const ssize_t n = write(fd, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

void write_text(int fd, const char* text) { write_text(fd, text, std::strlen(text)); }

// A line built in place, since the handler may not use the stdio formatting.
// A line too long is cut; one byte stays free for the terminator.
struct Line {
  char text[512];
  size_t len = 0;

  bool full() const { return len == sizeof text - 1; }
  const char* c_str() {
    text[len] = '\0';
    return text;
  }
  void add(const char* s) {
    while (*s != '\0' && !full()) text[len++] = *s++;
  }
  void add_number(uintptr_t value, unsigned base, size_t min_digits = 1) {
    char digits[2 * sizeof value + 1];
    size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0 || n < min_digits);
    while (n > 0 && !full()) text[len++] = digits[--n];
  }
  void add_hex(uintptr_t value) {  // printf's "%#tx"
    if (value != 0) add("0x");
    add_number(value, 16);
  }
  void add_pointer(const void* p) {  // printf's "%p"
    if (p == nullptr) return add("(nil)");
    add("0x");
    add_number(reinterpret_cast<uintptr_t>(p), 16);
  }
};

std::optional<long> utc_offset_at(time_t t) {
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

// The offsets of the year ahead, so that a crash after a daylight-saving
// change still names the file in the local time of that moment. A change is
// looked for day by day, then found to the second.
void record_zone_changes(time_t now) {
  CrashState& c = crash_state;
  c.zone_count = 0;
  const std::optional<long> first = utc_offset_at(now);
  if (!first) return;
  c.zone[c.zone_count++] = {now, *first};
  for (time_t day = now; day < now + kZoneHorizon && c.zone_count < kMaxZoneChanges; day += kDay) {
    const long before = c.zone[c.zone_count - 1].offset;
    const std::optional<long> after = utc_offset_at(day + kDay);
    if (!after || *after == before) continue;
    time_t old_side = day, new_side = day + kDay;
    while (new_side - old_side > 1) {
      const time_t mid = old_side + (new_side - old_side) / 2;
      (utc_offset_at(mid) == after ? new_side : old_side) = mid;
    }
    c.zone[c.zone_count++] = {new_side, *after};
  }
}

long utc_offset_of(time_t t) {
  const CrashState& c = crash_state;
  long offset = c.zone[0].offset;
  for (int i = 1; i < c.zone_count && c.zone[i].from <= t; ++i) offset = c.zone[i].offset;
  return offset;
}

// strftime's "%F-%H%M%S" of the local time.
void add_local_time(Line& line, time_t now) {
  using namespace std::chrono;
  const sys_seconds local{seconds{now + utc_offset_of(now)}};
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss of_day{local - day};
  line.add_number(static_cast<uintptr_t>(static_cast<int>(date.year())), 10, 4);
  line.add("-");
  line.add_number(static_cast<unsigned>(date.month()), 10, 2);
  line.add("-");
  line.add_number(static_cast<unsigned>(date.day()), 10, 2);
  line.add("-");
  line.add_number(static_cast<uintptr_t>(of_day.hours().count()), 10, 2);
  line.add_number(static_cast<uintptr_t>(of_day.minutes().count()), 10, 2);
  line.add_number(static_cast<uintptr_t>(of_day.seconds().count()), 10, 2);
}

const char* signal_name(int sig) {
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    if (kFatalSignals[i] == sig) return crash_state.signal_name[i];
  return "";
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

// One entry as backtrace_symbols writes it: "file(symbol+0x1f) [0x...]",
// "file(+0x2724a) [...]" with no symbol, "file() [...]" in a file loaded at
// its link address, "[...]" outside any file. backtrace_symbols itself
// allocates; dladdr1 is what the signal-safe backtrace_symbols_fd uses.
void add_frame(Line& line, void* pc) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(pc, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] != '\0') {
    const char* symbol = info.dli_sname != nullptr ? info.dli_sname : "";
    const auto base = reinterpret_cast<uintptr_t>(info.dli_sname != nullptr ? info.dli_saddr
                                                                             : reinterpret_cast<void*>(map->l_addr));
    const auto at = reinterpret_cast<uintptr_t>(pc);
    line.add(info.dli_fname);
    line.add("(");
    line.add(symbol);
    if (info.dli_sname != nullptr || base != 0) {
      line.add(at >= base ? "+" : "-");
      line.add_hex(at >= base ? at - base : base - at);
    }
    line.add(") ");
  }
  line.add("[");
  line.add_pointer(pc);
  line.add("]");
}

void write_backtrace(int fd, void* context) {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  if (count > 1) {
    if (void* pc = signal_pc(context)) frames[1] = pc;
  }
  write_text(fd, "== Start backtrace ==\n");
  for (int i = 1; i < count; ++i) {
    Line line;
    add_frame(line, frames[i]);
    line.add(" \n");
    write_text(fd, line.text, line.len);
  }
  write_text(fd, "== End backtrace ==\n");
}

void crash_handler(int sig, siginfo_t*, void* context) {
  zelk_api_network_end_relays();  // their ports would stay taken
  Line name;
  name.add("./backtrace.");
  if (crash_state.zone_count > 0) add_local_time(name, time(nullptr));
  name.add("-");
  name.add_number(static_cast<uintptr_t>(getpid()), 10);
  name.add(".log");
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) {
    write_text(fd, "Signal: ");
    write_text(fd, signal_name(sig));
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
  record_zone_changes(time(nullptr));
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    char* name = crash_state.signal_name[i];
    std::strncpy(name, strsignal(kFatalSignals[i]), sizeof crash_state.signal_name[i] - 1);
  }

  struct sigaction action {};
  action.sa_sigaction = crash_handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, nullptr);
}

void zelk_api_install_profiling_exit_handler() { signal(SIGUSR1, profiling_exit_handler); }
