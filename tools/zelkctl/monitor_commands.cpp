// zelkctl's monitor commands.
#include "tools/zelkctl/monitor_commands.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/zasm/zasm.h"
#include "tools/zelkctl/console.h"
#include "tools/zelkctl/debug_view.h"
#include "tools/zelkctl/fleet_view.h"
#include "tools/zelkctl/monitor_link.h"
#include "tools/zlang/zlang.h"
#include "vm/project_image.h"
#include "vm/syscall_signatures.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_digest.h"

namespace zelkctl {

const char* const MONITOR_USAGE =
    "device commands (over the monitor protocol, UDP port 65535):\n"
    "  discover                 every device on the segment: MAC, IP, version, project\n"
    "  info                     version, project and status of one device (--all: of each)\n"
    "  login                    log in (the device keeps the login of this host for 2 minutes\n"
    "                           after its last command)\n"
    "  upload IMAGE             upload a project image, activate it, check the new project\n"
    "                           (--all: to every device found; --device A,B,...: to those;\n"
    "                           in parallel, a progress line per device, failures named)\n"
    "  firmware FILE            upload a runtime executable, install it and restart\n"
    "  run [ADDR]               run (ADDR: a temporary breakpoint); --wait: until it stops\n"
    "  stop | step              break the application | run one instruction\n"
    "  break [ADDR...]          set the breakpoints (code offsets, hexadecimal); none: clear\n"
    "  status | regs [R=V...]   the status line | the registers (A, B, PC, SP, FL to set)\n"
    "  mem ADDR [COUNT]         data memory (hexadecimal address and count)\n"
    "  poke ADDR BYTE...        write data memory (hexadecimal)\n"
    "  prop get|set CALL [VALUE]  read or set a property: CALL is OBJECT.MEMBER (sock.num), a\n"
    "                           call's name or number; the value travels in the scratch\n"
    "                           area: --image IMG or --scratch ADDR\n"
    "  reboot | set-mac MAC     restart | write the MAC record\n"
    "  console                  the debug prints of a debug build as they come (--image IMG\n"
    "                           or --scratch ADDR); ends on another stop or --wait-timeout\n"
    "assembly level, with --symbols FILE (zelk-as --symbols): run and break take labels\n"
    "  and FILE:LINE; with --image IMG, status and step show the next instruction\n"
    "source level, with --debug-info FILE (the .zdbg zelkc writes beside the image):\n"
    "  break FILE:LINE...       breakpoints at source lines (mixed with addresses)\n"
    "  print NAME...            variables by name, with their types\n"
    "  where                    the handler or function and the source line of the stop\n"
    "  step --line              run to the start of the next source line\n"
    "  watch NAME               step until the variable changes (--steps N, default 100000)\n"
    "  set-password             new password from a prompt or --new-password-file FILE\n"
    "                           (empty: none)\n"
    "options: -d, --device IP|MAC (MAC as 00:01:02:03:04:c8 or 0.1.2.3.4.200)   --json\n"
    "         --all   --parallel N: devices served at once by upload and info (1-1000, 256)\n"
    "         --timeout MS (1-600000)   --retries N (0-100)   --port N (1-65535)   --bind IP\n"
    "         --broadcast ADDR: where discovery is sent (default 255.255.255.255; when that\n"
    "           cannot be sent, as without a default route, each interface's own broadcast)\n"
    "         --password-file FILE (else ZELK_PASSWORD, else a prompt)\n"
    "zelkctl --help | --version. Usage errors exit with 2, refusals with 1, no answer with 3.\n";

namespace {

// Exit statuses for scripts: 1 when the device refuses or its reply cannot be used, 2 when the
// command line or local input is at fault, 3 when the expected answer does not arrive in time.
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_NO_ANSWER = 3;
// Payload bytes in one upload block. send_blocks derives its 8 MiB limit from this size and the
// two-byte block number, so the two must change together.
constexpr uint32_t BLOCK = 128;
constexpr size_t STATUS_LEN = 63;
// The most blocks sent ahead of the first unconfirmed one.
constexpr uint32_t UPLOAD_WINDOW = 8;

struct Options {
  LinkOptions link;
  std::string device;                // as given: one device, or a list A,B,...
  std::vector<std::string> devices;  // every one named
  bool all = false;                  // every device on the segment
  size_t parallel = 256;             // devices served at once
  bool json = false;
  bool wait = false;
  int wait_ms = 30000;
  std::string password_file;
  std::string new_password_file;
  std::string image;
  std::string symbols;  // zelk-as --symbols output: labels and file:line
  std::optional<uint32_t> scratch;
  std::string debug_info;
  bool line = false;
  uint32_t steps = 100000;
  std::vector<std::string> words;  // the command's own arguments
};

// --- output

// One JSON document per line. Texts from a device need not be UTF-8: bytes
// that are not come out as U+FFFD rather than aborting the output.
void print_json(const nlohmann::ordered_json& j) {
  std::printf("%s\n", j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

int fail(const Options& o, int status, const std::string& message) {
  if (o.json) print_json({{"ok", false}, {"error", message}});
  std::fprintf(stderr, "zelkctl: %s\n", message.c_str());
  return status;
}


// --- numbers

std::optional<uint32_t> parse_hex(std::string s) {
  // The prefix is dropped before the length is checked, so 0x plus eight digits passes while a
  // bare 0x is rejected as empty. Eight digits are the most that fit in 32 bits.
  if (s.starts_with("0x") || s.starts_with("0X")) s = s.substr(2);
  if (s.empty() || s.size() > 8) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  // strtoul stops at the first character it cannot use, so anything left over, as in 12G4, makes
  // the whole word invalid.
  if (*end != '\0') return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Upper case without prefix or leading zeros: 416 gives 1A0 and 0 gives 0. A command that needs a
// fixed width must pad the result itself, as regs does for PC.
std::string hex_text(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// Cuts the field out first so that strtoul cannot run on into digits that follow it. The start
// must lie within the string, because substr throws beyond its end; callers check the length
// beforehand.
uint32_t hex_field(const std::string& s, size_t at, size_t n) {
  return static_cast<uint32_t>(std::strtoul(s.substr(at, n).c_str(), nullptr, 16));
}

// The unsigned loop variable matters: a plain char of 0x80 or more could be sign-extended and
// print as more than two digits.
std::string hex_bytes(const std::string& bytes) {
  std::string out;
  char h[4];
  for (unsigned char c : bytes) {
    std::snprintf(h, sizeof h, "%02X", c);
    out += h;
  }
  return out;
}

// The bytes of a memory dump reply: "XX,XX,..." after the ": ".
std::string dump_bytes(const std::string& body, size_t colon) {
  // Each byte takes three characters, two digits and a comma. In ": 0A,FF" the colon is at 0, so
  // the digits are read at 2 and 5, and the loop ends at 8 because no full pair is left. An
  // incomplete last pair is ignored.
  std::string bytes;
  for (size_t i = colon + 2; i + 2 <= body.size(); i += 3) bytes += static_cast<char>(hex_field(body, i, 2));
  return bytes;
}

// --- the status line

struct Status {
  bool app_ok = true;
  std::string state;
  uint32_t pm_stat = 0, a = 0, b = 0, pc = 0, sp = 0, ticks = 0;
  bool z = false, c = false, o = false;
};

// Reads a fixed-column line, including its leading reply letter. Columns 2 and 3 give the run
// state, the numeric fields are hexadecimal except the tick count, and each flag is set only when
// its own letter stands in its column. On a wrong length *s is left untouched.
bool decode_status(const std::string& line, Status* s) {
  // Every column access below relies on this check; the last field takes columns 58 to 62 and so
  // ends exactly at the required length of 63.
  if (line.size() != STATUS_LEN) return false;
  s->app_ok = line[1] != 'C';
  const std::string run = line.substr(2, 2);
  s->state = run == "R*"   ? "running"
             : run == "**" ? "idle"
             : run == "*B" ? "stopped"
             : run == "*P" ? "stopped at a debug print"
             : run == "P*" ? "debug print"
                           : "unknown";
  s->pm_stat = hex_field(line, 5, 2);
  s->a = hex_field(line, 13, 8);
  s->b = hex_field(line, 24, 8);
  s->pc = hex_field(line, 36, 8);
  s->sp = hex_field(line, 48, 2);
  s->z = line[54] == 'Z';
  s->c = line[55] == 'C';
  s->o = line[56] == 'O';
  // Unlike the other numbers, the ticks are five decimal digits; print_status shows them in units
  // of 10 ms.
  s->ticks = static_cast<uint32_t>(std::strtoul(line.substr(58, 5).c_str(), nullptr, 10));
  return true;
}

// The cases are decimal while the field in the status line is hexadecimal, so a field of 0A
// arrives here as 10 and reads "memory range error". Other non-zero values share the general text,
// and the number is printed beside it.
const char* pm_stat_text(uint32_t v) {
  switch (v) {
    case 0:
      return "ok";
    case 5:
      return "halted";
    case 10:
      return "memory range error";
    case 11:
      return "not a number";
    default:
      return "error";
  }
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path);

void print_status(const Options& o, const Status& s) {
  // The instruction at the program counter, from the image (--image).
  std::string insn;
  if (!o.image.empty() && s.state != "running")
    if (const auto img = read_file(o.image)) insn = instruction_at(*img, s.pc, o.symbols);
  if (o.json) {
    nlohmann::ordered_json j = {{"ok", true}, {"state", s.state}, {"application_ok", s.app_ok},
                                {"pm_stat", s.pm_stat}, {"a", s.a}, {"b", s.b}, {"pc", s.pc}, {"sp", s.sp},
                                {"flags", {{"z", s.z}, {"c", s.c}, {"o", s.o}}}, {"run_ticks", s.ticks}};
    if (!insn.empty()) j["instruction"] = insn;
    print_json(j);
    return;
  }
  std::printf("state:       %s%s\n", s.state.c_str(), s.app_ok ? "" : " (no valid application)");
  std::printf("pc:          %06X   sp: %u\n", s.pc, s.sp);
  if (!insn.empty()) std::printf("next:        %s\n", insn.c_str());
  std::printf("a:           %08X (%d)\nb:           %08X (%d)\n", s.a, static_cast<int32_t>(s.a), s.b,
              static_cast<int32_t>(s.b));
  std::printf("flags:       %c%c%c\n", s.z ? 'Z' : '-', s.c ? 'C' : '-', s.o ? 'O' : '-');
  std::printf("last status: %u (%s)\nrun time:    %u x 10 ms\n", s.pm_stat, pm_stat_text(s.pm_stat), s.ticks);
}

// --- the session with one device

class Session {
 public:
  explicit Session(const Options& o) : o_(o), link_(o.link) {}
  // A device already found (one of a fleet): open() before use.
  Session(const Options& o, const Device& device) : o_(o), link_(o.link), device_(device) {}

  // Opens the link and finds the device; an exit status on failure.
  std::optional<int> start() {
    if (!link_.open()) return fail(o_, EXIT_NO_ANSWER, link_.error());
    if (!o_.device.empty()) {
      if (!link_.resolve(o_.device, &device_)) return fail(o_, EXIT_NO_ANSWER, link_.error());
      return std::nullopt;
    }
    const std::vector<Device> all = link_.discover();
    if (all.size() == 1) {
      device_ = all[0];
      return std::nullopt;
    }
    const std::string note = link_.broadcast_note().empty() ? "" : " (" + link_.broadcast_note() + ")";
    return fail(o_, all.empty() ? EXIT_NO_ANSWER : EXIT_USAGE,
                all.empty() ? "no device answers" + note : "several devices answer: name one with --device");
  }

  // One request; the reply, or nothing after every attempt timed out. A
  // request refused for want of a login is sent again after logging in
  // with a password from the file or the environment.
  std::optional<Reply> ask(const std::string& command) {
    Reply r;
    if (!link_.request(device_, command, &r)) return std::nullopt;
    // Code D triggers the login. The quiet password is looked up only now, so a device that needs
    // no login causes no file access, and this path does not prompt. login() calls link_.request
    // directly and not ask(), so a refusal during the login cannot start another one.
    if (r.code == 'D' && command[0] != 'L' && !logging_in_ && quiet_password()) {
      if (login(*quiet_password_) == 'A' && link_.request(device_, command, &r)) return r;
      return std::nullopt;
    }
    return r;
  }

  // Logs in with `password`: the reply code of "L" (0 on no answer).
  char login(const std::string& password) {
    // Challenge and response: Y fetches a challenge, MD5 is taken over the password followed by at
    // most 16 characters of it, and L returns the digest as 32 hexadecimal digits. The password
    // itself is not sent. The result is A on success, another reply code on refusal, or 0 when no
    // answer came.
    logging_in_ = true;
    char code = 0;
    // Only an unanswered L leads to another round, three at most. An unanswered Y ends the loop at
    // once with code 0, and a refused Y ends it with the device's own code.
    for (int attempt = 0; attempt < 3 && code == 0; ++attempt) {
      Reply y;
      if (!link_.request(device_, "Y", &y)) break;
      if (y.code != 'A') {
        code = y.code;
        break;
      }
      std::string input = password + y.body.substr(0, 16);
      uint8_t digest[16];
      os_api_md5(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
      std::fill(input.begin(), input.end(), '\0');
      Reply l;
      // A lost reply used up the challenge: start again with a new one.
      if (link_.request(device_, "L" + hex_bytes(std::string(reinterpret_cast<char*>(digest), 16)), &l))
        code = l.code;
    }
    logging_in_ = false;
    return code;
  }

  bool open() { return link_.open(); }
  MonitorLink& link() { return link_; }
  const Device& device() const { return device_; }

 private:
  bool quiet_password() {
    // The first password found is kept for the rest of the session; a failed lookup is not
    // remembered and is tried again. A password file named in the options rules out the
    // environment variable, even if the file cannot be read. Only the first line of the file
    // counts.
    if (quiet_password_) return true;
    if (!o_.password_file.empty()) {
      std::ifstream in(o_.password_file);
      std::string line;
      if (in && std::getline(in, line)) quiet_password_ = line;
    } else if (const char* env = std::getenv("ZELK_PASSWORD")) {
      quiet_password_ = env;
    }
    return quiet_password_.has_value();
  }

  // A reference, not a copy: the Options object has to live as long as the session.
  const Options& o_;
  MonitorLink link_;
  Device device_;
  bool logging_in_ = false;
  std::optional<std::string> quiet_password_;
};

// A password typed at the terminal without echo; nothing without one.
std::optional<std::string> prompt_password(const char* prompt) {
  // Opens the controlling terminal instead of using stdin, so the prompt still works when input or
  // output is redirected. A process without a terminal gets no value, which differs from the empty
  // string that a bare Enter returns.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios saved{};
  const bool is_tty = tcgetattr(tty, &saved) == 0;
  // Only the echo bit changes in a copy of the settings; the saved original is put back after the
  // line is read. TCSAFLUSH also discards input typed before the switch.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (is_tty) tcsetattr(tty, TCSAFLUSH, &quiet);
  (void)!::write(tty, prompt, std::strlen(prompt));
  std::string line;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  if (is_tty) tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  return line;
}

// Used by the login command, the one place where a device password may be asked for interactively.
// The order is file, environment, prompt, and an unreadable or empty password file ends the search
// with no value instead of falling through to the next source.
std::optional<std::string> password_for(const Options& o, const char* prompt) {
  if (!o.password_file.empty()) {
    std::ifstream in(o.password_file);
    std::string line;
    if (in && std::getline(in, line)) return line;
    return std::nullopt;
  }
  if (const char* env = std::getenv("ZELK_PASSWORD")) return std::string(env);
  return prompt_password(prompt);
}

// What went wrong with one device: the exit status and the message.
struct Failure {
  int status;
  std::string message;
};

int fail(const Options& o, const Failure& f) { return fail(o, f.status, f.message); }

Failure refusal(const std::string& what, char code) {
  return {EXIT_REFUSED, what + ": refused (" + std::string(1, code) + "): " + explain_reply(code)};
}

// Runs `command` and expects "A": the body, or what failed (nothing printed).
std::optional<Failure> ask_a(Session& s, const std::string& what, const std::string& command, std::string* body) {
  const std::optional<Reply> r = s.ask(command);
  if (!r) return Failure{EXIT_NO_ANSWER, what + ": no answer from " + s.device().ip_text()};
  if (r->code != 'A') return refusal(what, r->code);
  if (body) *body = r->body;
  return std::nullopt;
}

int refused(const Options& o, const std::string& what, char code) { return fail(o, refusal(what, code)); }

// Runs `command` and expects "A"; the body, or an exit status.
struct Outcome {
  // When set, the error has already been printed and the body is empty; the caller should just
  // return this status. When unset, the device answered A.
  std::optional<int> status;
  std::string body;
};
Outcome expect_a(const Options& o, Session& s, const std::string& what, const std::string& command) {
  Outcome out;
  if (const std::optional<Failure> f = ask_a(s, what, command, &out.body)) out.status = fail(o, *f);
  return out;
}

int status_command(const Options& o, Session& s, const std::string& what, const std::string& command) {
  const Outcome out = expect_a(o, s, what, command);
  if (out.status) return *out.status;
  Status st;
  // The reply's code letter is split off from its body, but decode_status counts columns from that
  // letter, so it is put back: a body of 62 characters makes the required 63.
  if (!decode_status("A" + out.body, &st)) return fail(o, EXIT_REFUSED, what + ": malformed status line");
  print_status(o, st);
  return 0;
}

// --- commands

struct Version {
  std::string version, id, name;
};
// Splits at the first two slashes only: 2.1/ab12/Demo/x gives version 2.1, id ab12 and name
// Demo/x. With fewer than two slashes only the version is filled, and an empty id is what the
// callers print as "(no application)".
Version split_version(const std::string& body) {
  Version v;
  const size_t a = body.find('/');
  v.version = body.substr(0, a);
  if (a == std::string::npos) return v;
  const size_t b = body.find('/', a + 1);
  if (b == std::string::npos) return v;
  v.id = body.substr(a + 1, b - a - 1);
  v.name = body.substr(b + 1);
  return v;
}

int info(const Options& o, Session& s) {
  const Outcome x = expect_a(o, s, "version", "X");
  if (x.status) return *x.status;
  const Version v = split_version(x.body);
  const Outcome st = expect_a(o, s, "status", "PC");
  if (st.status) return *st.status;
  Status status;
  decode_status("A" + st.body, &status);
  if (o.json) {
    print_json({{"ok", true}, {"mac", s.device().mac_shown()}, {"ip", s.device().ip_text()}, {"version", v.version},
                {"project_id", v.id}, {"project", v.name}, {"state", status.state}});
  } else {
    std::printf("mac:      %s\nip:       %s\nversion:  %s\nproject:  %s %s\nstate:    %s\n",
                s.device().mac_shown().c_str(), s.device().ip_text().c_str(), v.version.c_str(),
                v.id.empty() ? "(no application)" : v.id.c_str(), v.name.c_str(), status.state.c_str());
  }
  return 0;
}

int login(const Options& o, Session& s) {
  const std::optional<std::string> password = password_for(o, "device password: ");
  if (!password) return fail(o, EXIT_USAGE, "login: no password (use --password-file, ZELK_PASSWORD or a terminal)");
  const char code = s.login(*password);
  if (code == 0) return fail(o, EXIT_NO_ANSWER, "login: no answer");
  if (code != 'A') return refused(o, "login", code);
  if (o.json) print_json({{"ok", true}});
  else std::printf("logged in to %s\n", s.device().mac_shown().c_str());
  return 0;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// How far a transfer is: blocks confirmed, blocks in all, blocks sent again.
using Progress = std::function<void(uint32_t done, uint32_t total, uint32_t resent)>;

// The progress bar of one transfer, on a terminal.
Progress progress_bar(const Options& o, const char* what) {
  if (o.json || !isatty(STDERR_FILENO)) return [](uint32_t, uint32_t, uint32_t) {};
  return [what](uint32_t done, uint32_t total, uint32_t resent) {
    constexpr int width = 30;
    const int filled = total != 0 ? static_cast<int>(uint64_t{done} * width / total) : width;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3u%% %u/%u blocks, %u resent", what, filled,
                 "##############################", width - filled, "", total != 0 ? done * 100 / total : 100, done,
                 total, resent);
    if (done == total) std::fputc('\n', stderr);
  };
}

// Sends the blocks with a window of requests in flight; a lost request or
// reply makes the device refuse the blocks after it as out of sequence, and
// the upload goes back to the first unconfirmed block.
std::optional<Failure> send_blocks(const Options& o, Session& s, const std::vector<uint8_t>& data, const char* what,
                                   uint8_t pad, uint32_t* resent, const Progress& progress) {
  const uint32_t total = static_cast<uint32_t>((data.size() + BLOCK - 1) / BLOCK);
  if (total > 0x10000) return Failure{EXIT_USAGE, std::string(what) + ": the file is larger than 8 MiB"};
  uint32_t base = 0, next = 0, rewound_for = UINT32_MAX;
  int silent = 0;
  while (base < total) {
    while (next < total && next < base + UPLOAD_WINDOW) {
      std::string block(BLOCK, static_cast<char>(pad));
      const size_t n = std::min<size_t>(BLOCK, data.size() - size_t{next} * BLOCK);
      std::memcpy(block.data(), data.data() + size_t{next} * BLOCK, n);
      const std::string number{static_cast<char>(next >> 8), static_cast<char>(next & 0xFF)};
      s.link().send_untagged(s.device(), "D" + number + block);
      ++next;
    }
    Reply r;
    if (!s.link().receive_from(s.device(), &r, o.link.timeout_ms)) {
      if (++silent > o.link.retries) return Failure{EXIT_NO_ANSWER, std::string(what) + ": no answer"};
      *resent += next - base;
      next = base;
      continue;
    }
    if (r.body.size() < 2 || r.code == 'J') continue;  // a status notification, or no block reply
    silent = 0;
    const uint32_t block = (static_cast<uint8_t>(r.body[0]) << 8) | static_cast<uint8_t>(r.body[1]);
    if (r.code == 'A') {
      if (block >= base) base = block + 1;
    } else if (r.code == 'S') {
      if (rewound_for != base) {  // once per gap, not for every block after it
        rewound_for = base;
        *resent += next - base;
        next = base;
      }
    } else {
      return refusal(std::string(what) + " block " + std::to_string(block), r.code);
    }
    progress(base, total, *resent);
  }
  return std::nullopt;
}

// Reads a text from the image itself: the 32-bit little-endian number in the header field is added
// to the base offset stored at PROJ_HDR_SYM_BASE. A number outside the image reads as 0. The text
// ends at len characters, at the end of the image or at the first byte outside 0x20 to 0x7F.
std::string image_text(const std::vector<uint8_t>& img, uint32_t field_ofs, uint32_t len) {
  auto le32 = [&](uint32_t at) {
    return at + 4 <= img.size() ? img[at] | img[at + 1] << 8 | img[at + 2] << 16 | uint32_t{img[at + 3]} << 24 : 0u;
  };
  // Added in 64 bits, so that two large offsets from the file cannot wrap around to a small
  // position.
  const uint64_t at = uint64_t{le32(PROJ_HDR_SYM_BASE)} + le32(field_ofs);
  std::string out;
  for (uint64_t i = at; i < at + len && i < img.size(); ++i) {
    if (img[i] < 0x20 || img[i] > 0x7F) break;
    out += static_cast<char>(img[i]);
  }
  return out;
}

// Polls the device until its version reply satisfies `done`: at the address
// it had, and now and then by its MAC (the new application may have given
// it a new address). Asking by MAC is a broadcast that every device of the
// segment answers, so it is the exception, not the rule.
std::optional<Version> wait_back(const Options& o, Session& s, const std::function<bool(const Version&)>& done) {
  LinkOptions quick = o.link;
  quick.retries = 0;
  MonitorLink link(quick);
  if (!link.open()) return std::nullopt;
  constexpr int BY_MAC_EVERY = 5;  // polls
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.wait_ms);
  Device d = s.device();
  for (int poll = 1; std::chrono::steady_clock::now() < deadline; ++poll) {
    Reply r;
    if (poll % BY_MAC_EVERY == 0) link.resolve(s.device().mac_text(), &d);
    if (link.request(d, "X", &r) && r.code == 'A') {
      const Version v = split_version(r.body);
      if (done(v)) return v;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

// What one upload came to.
struct Uploaded {
  Version version;
  double seconds = 0;  // the start request and the blocks
  uint32_t resent = 0;
};

// Uploads a (checked) project image, activates it and waits until the
// device runs it.
std::optional<Failure> upload_image(const Options& o, Session& s, const std::vector<uint8_t>& img,
                                    const Progress& progress, Uploaded* out) {
  const std::string id = image_text(img, PROJ_HDR_ID_OFS, PROJ_ID_LEN);
  const auto t0 = std::chrono::steady_clock::now();
  if (auto f = ask_a(s, "upload", "Q", nullptr)) return f;
  if (auto f = send_blocks(o, s, img, "upload", 0xFF, &out->resent, progress)) return f;
  out->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (auto f = ask_a(s, "activate", "T", nullptr)) return f;
  const std::optional<Version> v = wait_back(o, s, [&](const Version& v) { return v.id == id; });
  if (!v) return Failure{EXIT_NO_ANSWER, "upload: the device did not come back with project " + id};
  out->version = *v;
  return std::nullopt;
}

int upload(const Options& o, Session& s) {
  const std::optional<std::vector<uint8_t>> img = read_file(o.words[0]);
  if (!img || img->size() < PROJ_HEADER_SIZE) return fail(o, EXIT_USAGE, "upload: cannot read a project image from " + o.words[0]);
  Uploaded u;
  if (const std::optional<Failure> f = upload_image(o, s, *img, progress_bar(o, "upload"), &u)) return fail(o, *f);
  if (o.json) {
    print_json({{"ok", true}, {"bytes", img->size()}, {"seconds", std::round(u.seconds * 1000) / 1000},
                {"resent", u.resent}, {"project_id", u.version.id}, {"project", u.version.name}});
  } else {
    std::printf("uploaded %zu bytes in %.2f s (%u blocks resent); running project %s %s\n", img->size(), u.seconds,
                u.resent, u.version.id.c_str(), u.version.name.c_str());
  }
  return 0;
}

int firmware(const Options& o, Session& s) {
  if (o.words.size() != 1) return fail(o, EXIT_USAGE, "usage: zelkctl firmware FILE");
  const std::optional<std::vector<uint8_t>> exe = read_file(o.words[0]);
  if (!exe || exe->empty()) return fail(o, EXIT_USAGE, "firmware: cannot read " + o.words[0]);
  if (const Outcome q = expect_a(o, s, "firmware", "QF"); q.status) return *q.status;
  uint32_t resent = 0;
  if (const auto f = send_blocks(o, s, *exe, "firmware", 0, &resent, progress_bar(o, "firmware"))) return fail(o, *f);
  if (const Outcome n = expect_a(o, s, "install", "N"); n.status) return *n.status;
  if (const Outcome e = expect_a(o, s, "restart", "E"); e.status) return *e.status;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::optional<Version> v = wait_back(o, s, [](const Version&) { return true; });
  if (!v) return fail(o, EXIT_NO_ANSWER, "firmware: installed, but the device did not come back");
  if (o.json) print_json({{"ok", true}, {"bytes", exe->size()}, {"version", v->version}});
  else std::printf("installed %zu bytes; the device is back, version %s\n", exe->size(), v->version.c_str());
  return 0;
}

// --- many devices at once

// A device of a fleet command: found, or named on the command line and not
// answering (`failed` set from the start).
struct Member {
  Device device;
  std::string name;  // "02:5a:00:00:00:01 192.0.2.2", or what was named
  std::optional<Failure> failed;
  nlohmann::ordered_json result;  // what the command found out, for --json
};

std::string member_name(const Device& d) { return d.mac_shown() + " " + d.ip_text(); }

// The devices a fleet command acts on: every one that answers the discovery
// (--all), or those --device names (MACs are looked for in one discovery,
// IPv4 addresses asked directly); a named device that does not answer is a
// member that failed. Ordered by MAC. Null with a message when no link could
// be set up.
std::optional<std::vector<Member>> fleet_members(const Options& o, std::string* error) {
  MonitorLink link(o.link);
  if (!link.open()) return *error = link.error(), std::nullopt;
  std::vector<Member> members;
  std::vector<Device> found;
  bool discovered = false;
  auto discover_once = [&] {
    if (!discovered) found = link.discover();
    discovered = true;
  };
  if (o.all) {
    discover_once();
    for (const Device& d : found) members.push_back({d, member_name(d), std::nullopt, {}});
    if (members.empty())
      *error = "no device answers" + (link.broadcast_note().empty() ? "" : " (" + link.broadcast_note() + ")");
  }
  for (const std::string& named : o.all ? std::vector<std::string>{} : o.devices) {
    Member m;
    m.name = named;
    uint8_t mac[6];
    bool known = false;
    if (inet_pton(AF_INET, named.c_str(), &m.device.addr.sin_addr) != 1 && parse_mac(named, mac)) {
      discover_once();
      for (const Device& d : found)
        if (!known && std::memcmp(d.mac, mac, 6) == 0) known = true, m.device = d;
      if (!known) {
        std::memcpy(m.device.mac, mac, 6);
        m.failed = Failure{EXIT_NO_ANSWER, "does not answer the discovery"};
      }
    } else if (!(known = link.resolve(named, &m.device))) {
      m.failed = Failure{EXIT_NO_ANSWER, link.error()};
    }
    if (known) m.name = member_name(m.device);
    members.push_back(std::move(m));
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& x, const Member& y) { return std::memcmp(x.device.mac, y.device.mac, 6) < 0; });
  return members;
}

// Runs `job` for each member that has not failed, `o.parallel` at a time,
// each with a link of its own; a failure is kept in the member.
void for_each_member(const Options& o, std::vector<Member>& members,
                     const std::function<std::optional<Failure>(size_t, Session&)>& job) {
  run_parallel(members.size(), o.parallel, [&](size_t i) {
    Member& m = members[i];
    if (m.failed) return;
    Session s(o, m.device);
    m.failed = s.open() ? job(i, s) : Failure{EXIT_NO_ANSWER, s.link().error()};
  });
}

// The exit status of a fleet command: 0 when every member did its part, 3
// when one did not answer, else 1. Each failed member is named on stderr.
int fleet_status(const Options& o, const std::vector<Member>& members, const char* what) {
  int status = 0;
  size_t failed = 0;
  for (const Member& m : members) {
    if (!m.failed) continue;
    ++failed;
    std::fprintf(stderr, "zelkctl: %s: %s\n", m.name.c_str(), m.failed->message.c_str());
    status = status == EXIT_NO_ANSWER || m.failed->status == EXIT_NO_ANSWER ? EXIT_NO_ANSWER : EXIT_REFUSED;
  }
  if (o.json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const Member& m : members) {
      nlohmann::ordered_json j = {{"mac", m.device.mac_shown()}, {"ip", m.device.ip_text()}, {"ok", !m.failed}};
      if (m.failed) j["error"] = m.failed->message;
      for (const auto& [key, value] : m.result.items()) j[key] = value;
      all.push_back(j);
    }
    print_json(all);
  }
  if (failed != 0)
    std::fprintf(stderr, "zelkctl: %s: %zu of %zu devices failed\n", what, failed, members.size());
  return status;
}

// The version reply of one device, split.
std::optional<Failure> ask_version(Session& s, Version* v) {
  std::string body;
  if (auto f = ask_a(s, "version", "X", &body)) return f;
  *v = split_version(body);
  return std::nullopt;
}

std::string project_text(const Version& v) {
  return v.id.empty() ? "(no application)" : v.id + (v.name.empty() ? "" : " " + v.name);
}

// discover and info --all: one row per device (info adds its state).
int fleet_table(const Options& o, bool with_state) {
  std::string error;
  std::optional<std::vector<Member>> members = fleet_members(o, &error);
  if (!members) return fail(o, EXIT_NO_ANSWER, error);
  if (members->empty()) return fail(o, EXIT_NO_ANSWER, error);
  std::vector<Version> versions(members->size());
  std::vector<std::string> states(members->size());
  for_each_member(o, *members, [&](size_t i, Session& s) -> std::optional<Failure> {
    if (auto f = ask_version(s, &versions[i])) return f;
    const Version& v = versions[i];
    (*members)[i].result = {{"version", v.version}, {"project_id", v.id}, {"project", v.name}};
    if (!with_state) return std::nullopt;
    std::string line;
    if (auto f = ask_a(s, "status", "PC", &line)) return f;
    Status st;
    decode_status("A" + line, &st);
    states[i] = st.state;
    (*members)[i].result["state"] = st.state;
    return std::nullopt;
  });
  // The devices that answered; fleet_status names the others.
  auto row = [with_state](const std::string& mac, const std::string& ip, const std::string& version,
                          const std::string& state, const std::string& project) {
    std::printf("%-17s %-15s %-16s ", mac.c_str(), ip.c_str(), version.c_str());
    if (with_state) std::printf("%-8s ", state.c_str());
    std::printf("%s\n", project.c_str());
  };
  if (!o.json) {
    row("MAC", "IP", "VERSION", "STATE", "PROJECT");
    for (size_t i = 0; i < members->size(); ++i) {
      const Member& m = (*members)[i];
      if (!m.failed)
        row(m.device.mac_shown(), m.device.ip_text(), versions[i].version, states[i], project_text(versions[i]));
    }
  }
  return fleet_status(o, *members, with_state ? "info" : "discover");
}

int discover(const Options& o) {
  Options every = o;
  every.all = every.devices.empty();
  return fleet_table(every, false);
}

// upload --all IMAGE, or to the devices --device names: in parallel, one
// progress line per device.
int upload_fleet(const Options& o) {
  const std::optional<std::vector<uint8_t>> img = read_file(o.words[0]);
  if (!img || img->size() < PROJ_HEADER_SIZE) return fail(o, EXIT_USAGE, "upload: cannot read a project image from " + o.words[0]);
  std::string error;
  std::optional<std::vector<Member>> members = fleet_members(o, &error);
  if (!members || members->empty()) return fail(o, EXIT_NO_ANSWER, "upload: " + error);
  std::vector<std::string> names, texts;
  for (const Member& m : *members) {
    names.push_back(m.name);
    texts.push_back(m.failed ? "FAILED: " + m.failed->message : "waiting");
  }
  const auto t0 = std::chrono::steady_clock::now();
  {
    ProgressLines lines(names, texts, stderr, o.json);
    for_each_member(o, *members, [&](size_t i, Session& s) -> std::optional<Failure> {
      char text[96];
      const Progress progress = [&](uint32_t done, uint32_t total, uint32_t resent) {
        if (done == total) std::snprintf(text, sizeof text, "activating, waiting for the new project");
        else std::snprintf(text, sizeof text, "uploading %3u%% %u/%u blocks, %u resent", done * 100 / total, done, total, resent);
        lines.update(i, text);
      };
      Uploaded u;
      const auto started = std::chrono::steady_clock::now();
      const std::optional<Failure> f = upload_image(o, s, *img, progress, &u);
      if (f) {
        lines.finish(i, "FAILED: " + f->message);
        return f;
      }
      std::snprintf(text, sizeof text, "done in %.2f s (%u resent), running ",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), u.resent);
      lines.finish(i, text + (u.version.name.empty() ? u.version.id : u.version.name));
      (*members)[i].result = {{"seconds", std::round(u.seconds * 1000) / 1000}, {"resent", u.resent},
                              {"project_id", u.version.id}, {"project", u.version.name}};
      return std::nullopt;
    });
    for (size_t i = 0; i < members->size(); ++i)
      if ((*members)[i].failed) lines.finish(i, "FAILED: " + (*members)[i].failed->message);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t ok = static_cast<size_t>(
      std::count_if(members->begin(), members->end(), [](const Member& m) { return !m.failed; }));
  if (!o.json)
    std::printf("uploaded %zu bytes to %zu of %zu devices in %.2f s\n", img->size(), ok, members->size(), seconds);
  return fleet_status(o, *members, "upload");
}

int run(const Options& o, Session& s) {
  std::string command = "PR";
  if (!o.words.empty()) {
    std::string error;
    const std::optional<uint32_t> at = code_address(o.words[0], o.symbols, &error);
    if (!at) return fail(o, EXIT_USAGE, "run: " + error);
    command += hex_text(*at);
  }
  if (!o.wait) return status_command(o, s, "run", command);
  const Outcome r = expect_a(o, s, "run", command);
  if (r.status) return *r.status;
  // A status sent while the machine runs again (a stop that a monitor
  // command made and undid, one from before this run) is no stop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.wait_ms);
  Status st;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    std::string line;
    if (left.count() <= 0 || !s.link().wait_notification(s.device(), &line, static_cast<int>(left.count())))
      return fail(o, EXIT_NO_ANSWER, "run: the application did not stop");
    if (!decode_status(line, &st)) return fail(o, EXIT_REFUSED, "run: malformed status line");
  } while (st.state == "running");
  print_status(o, st);
  return 0;
}

// --- source level, through the debug-info file

std::optional<zlang::DebugInfo> load_debug_info(const Options& o) {
  if (o.debug_info.empty()) return std::nullopt;
  std::ifstream in(o.debug_info);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return zlang::parse_debug_info(text.str());
}

bool same_file(const std::string& full, const std::string& given) {
  return full == given || (full.size() > given.size() && full.ends_with("/" + given));
}

// The first code of FILE:LINE, or of the next line that has code.
std::optional<uint32_t> line_address(const zlang::DebugInfo& d, const std::string& spec) {
  const size_t colon = spec.rfind(':');
  const std::string file = spec.substr(0, colon);
  const int line = std::atoi(spec.c_str() + colon + 1);
  std::optional<std::pair<int, uint32_t>> best;
  for (const zlang::LineEntry& e : d.lines) {
    if (!same_file(e.file, file) || e.line < line) continue;
    if (!best || e.line < best->first || (e.line == best->first && e.address < best->second)) best = {{e.line, e.address}};
  }
  if (!best) return std::nullopt;
  return best->second;
}

const zlang::LineEntry* line_at(const zlang::DebugInfo& d, uint32_t pc) {
  const zlang::LineEntry* found = nullptr;
  for (const zlang::LineEntry& e : d.lines)
    if (e.address <= pc && (!found || e.address >= found->address)) found = &e;
  return found;
}

const zlang::DebugFunction* function_at(const zlang::DebugInfo& d, uint32_t pc) {
  for (const zlang::DebugFunction& f : d.functions)
    if (pc >= f.begin && pc < f.end) return &f;
  return nullptr;
}

std::string place_text(const zlang::DebugInfo& d, uint32_t pc) {
  const zlang::DebugFunction* f = function_at(d, pc);
  const zlang::LineEntry* l = line_at(d, pc);
  std::string out = f ? f->name : "start-up code";
  if (l) out += " at " + l->file + ":" + std::to_string(l->line);
  return out + " (pc " + hex_text(pc) + ")";
}

// A variable's value as the language writes it.
std::string value_text(const zlang::DebugVar& v, const std::string& bytes) {
  uint32_t u = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  const std::string& t = v.type;
  if (t.starts_with("string[") && t.find(']') == t.size() - 1) {
    const size_t len = bytes.size() < 2 ? 0 : std::min<size_t>(static_cast<unsigned char>(bytes[0]), bytes.size() - 2);
    return nlohmann::json(bytes.substr(std::min<size_t>(2, bytes.size()), len))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  if (t == "bool") return u ? "true" : "false";
  if (t == "float") {
    float f;
    std::memcpy(&f, &u, 4);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", f);
    return buf;
  }
  if (t == "s8" || t == "s16" || t == "s32") {
    const uint32_t bits = 8 * v.size;
    int64_t x = u;
    if (bits < 32 && (u >> (bits - 1)) & 1) x -= int64_t{1} << bits;
    else if (bits == 32) x = static_cast<int32_t>(u);
    return std::to_string(x);
  }
  if (t == "u8" || t == "u16" || t == "u32") return std::to_string(u);
  std::string out = "{";  // arrays, structures, enumerations: the bytes
  for (size_t i = 0; i < bytes.size(); ++i) out += (i ? " " : "") + hex_bytes(bytes.substr(i, 1));
  return out + "}";
}

const zlang::DebugVar* find_debug_var(const zlang::DebugInfo& d, const std::string& name) {
  for (const zlang::DebugVar& v : d.vars)
    if (v.name == name) return &v;
  const zlang::DebugVar* only = nullptr;  // a function's own, by its short name
  for (const zlang::DebugVar& v : d.vars)
    if (v.name.ends_with("." + name)) {
      if (only) return nullptr;
      only = &v;
    }
  return only;
}

int breakpoints(const Options& o, Session& s) {
  if (o.words.size() > 16) return fail(o, EXIT_USAGE, "break: at most 16 breakpoints");
  std::string list;
  std::optional<zlang::DebugInfo> info;
  for (const std::string& w : o.words) {
    if (w.find(':') != std::string::npos && o.symbols.empty()) {
      if (!info && !(info = load_debug_info(o))) return fail(o, EXIT_USAGE, "break: FILE:LINE needs --debug-info FILE");
      const std::optional<uint32_t> at = line_address(*info, w);
      if (!at) return fail(o, EXIT_USAGE, "break: no code at " + w);
      list += (list.empty() ? "" : ",") + hex_text(*at);
      continue;
    }
    std::string error;
    const std::optional<uint32_t> at = code_address(w, o.symbols, &error);
    if (!at) return fail(o, EXIT_USAGE, "break: " + error);
    list += (list.empty() ? "" : ",") + hex_text(*at);
  }
  return status_command(o, s, "break", "CB" + list);
}

int regs(const Options& o, Session& s) {
  // Maps the name typed by the user to the letter that follows S in the command: sp=1f is sent as
  // SS1F.
  static const std::map<std::string, char> letters = {{"A", 'A'}, {"B", 'B'}, {"PC", 'P'}, {"SP", 'S'}, {"FL", 'F'}};
  for (const std::string& w : o.words) {
    const size_t eq = w.find('=');
    std::string name = w.substr(0, eq);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto letter = letters.find(name);
    const std::optional<uint32_t> v = eq == std::string::npos ? std::nullopt : parse_hex(w.substr(eq + 1));
    if (letter == letters.end() || !v) return fail(o, EXIT_USAGE, "regs: expected A|B|PC|SP|FL=HEX, not " + w);
    std::string value = hex_text(*v);
    // PC is sent with at least six digits, so pc=1a0 becomes SP0001A0. The min keeps the unsigned
    // subtraction from wrapping when the value already has seven or eight digits.
    if (letter->second == 'P') value = std::string(6 - std::min<size_t>(6, value.size()), '0') + value;
    // Each register is written before the next word is parsed, so a bad word ends the command with
    // the earlier registers already set.
    if (const Outcome r = expect_a(o, s, "regs", std::string("S") + letter->second + value); r.status) return *r.status;
  }
  // Here PC is the status command, not the register: the line is read back after any writes, and
  // with no words this is all that happens.
  return status_command(o, s, "regs", "PC");
}

// Reads `count` bytes of data memory (16 per request, what the device
// answers) into `bytes`; a status on failure.
std::optional<int> read_data(const Options& o, Session& s, const std::string& what, uint32_t addr, uint32_t count,
                             std::string& bytes) {
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min<uint32_t>(16, count - done);
    const Outcome r = expect_a(o, s, what, "GM" + hex_text(addr + done) + "," + hex_text(n));
    if (r.status) return r.status;
    const size_t colon = r.body.find(':');
    if (colon == std::string::npos) return fail(o, EXIT_REFUSED, what + ": the application is running: stop it first");
    bytes += dump_bytes(r.body, colon);
    done += n;
  }
  return std::nullopt;
}

int mem(const Options& o, Session& s) {
  if (o.words.empty() || o.words.size() > 2) return fail(o, EXIT_USAGE, "usage: zelkctl mem ADDR [COUNT]");
  const std::optional<uint32_t> addr = parse_hex(o.words[0]);
  const std::optional<uint32_t> count = o.words.size() == 2 ? parse_hex(o.words[1]) : std::optional<uint32_t>(16);
  if (!addr || !count || *count > 0x10500) return fail(o, EXIT_USAGE, "mem: hexadecimal address and count expected");
  std::string bytes;
  if (const std::optional<int> failed = read_data(o, s, "mem", *addr, *count, bytes)) return *failed;
  if (o.json) {
    print_json({{"ok", true}, {"address", *addr}, {"bytes", hex_bytes(bytes)}});
    return 0;
  }
  for (size_t i = 0; i < bytes.size(); i += 16) {
    std::printf("%06zX:", *addr + i);
    for (size_t j = i; j < i + 16 && j < bytes.size(); ++j) std::printf(" %02X", static_cast<unsigned char>(bytes[j]));
    const std::string row = bytes.substr(i, 16);
    std::printf("%*s  |%s|\n", static_cast<int>(3 * (16 - row.size())), "", ascii_column(row).c_str());
  }
  return 0;
}

std::optional<int> need_debug_info(const Options& o, const std::string& what, std::optional<zlang::DebugInfo>& info) {
  info = load_debug_info(o);
  if (!info) return fail(o, EXIT_USAGE, what + ": needs --debug-info FILE (zelkc writes it beside the image)");
  return std::nullopt;
}

int print_vars(const Options& o, Session& s) {
  std::optional<zlang::DebugInfo> info;
  if (const auto failed = need_debug_info(o, "print", info)) return *failed;
  if (o.words.empty()) return fail(o, EXIT_USAGE, "usage: zelkctl print NAME... --debug-info FILE");
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (const std::string& name : o.words) {
    const zlang::DebugVar* v = find_debug_var(*info, name);
    if (!v) return fail(o, EXIT_USAGE, "print: no variable '" + name + "'");
    std::string bytes;
    if (const std::optional<int> failed = read_data(o, s, "print", v->address, v->size, bytes)) return *failed;
    if (o.json)
      values.push_back({{"name", v->name}, {"type", v->type}, {"address", v->address}, {"value", value_text(*v, bytes)}});
    else
      std::printf("%s: %s = %s\n", v->name.c_str(), v->type.c_str(), value_text(*v, bytes).c_str());
  }
  if (o.json) print_json({{"ok", true}, {"values", values}});
  return 0;
}

std::optional<int> current_status(const Options& o, Session& s, const std::string& what, const std::string& command,
                                  Status* st) {
  const Outcome out = expect_a(o, s, what, command);
  if (out.status) return out.status;
  if (!decode_status("A" + out.body, st)) return fail(o, EXIT_REFUSED, what + ": malformed status line");
  return std::nullopt;
}

int where(const Options& o, Session& s) {
  std::optional<zlang::DebugInfo> info;
  if (const auto failed = need_debug_info(o, "where", info)) return *failed;
  Status st;
  if (const auto failed = current_status(o, s, "where", "PC", &st)) return *failed;
  if (o.json) {
    const zlang::DebugFunction* f = function_at(*info, st.pc);
    const zlang::LineEntry* l = line_at(*info, st.pc);
    print_json({{"ok", true}, {"state", st.state}, {"pc", st.pc}, {"function", f ? f->name : "start-up code"},
                {"file", l ? l->file : ""}, {"line", l ? l->line : 0}});
  } else {
    std::printf("%s: %s\n", st.state.c_str(), place_text(*info, st.pc).c_str());
  }
  return 0;
}

// Single steps until `done` says so, the application is no longer stopped
// (its handler ended) or the step limit is reached.
template <typename Done>
std::optional<int> step_until(const Options& o, Session& s, const std::string& what, Status* st, Done done) {
  for (uint32_t i = 0; i < o.steps; ++i) {
    if (const auto failed = current_status(o, s, what, "PS", st)) return failed;
    if (st->state != "stopped") return std::nullopt;
    if (done()) return std::nullopt;
  }
  return fail(o, EXIT_REFUSED, what + ": nothing happened in " + std::to_string(o.steps) + " steps");
}

int step(const Options& o, Session& s) {
  if (!o.line) return status_command(o, s, "step", "PS");
  std::optional<zlang::DebugInfo> info;
  if (const auto failed = need_debug_info(o, "step --line", info)) return *failed;
  Status st;
  if (const auto failed = current_status(o, s, "step", "PC", &st)) return *failed;
  const zlang::LineEntry* from = line_at(*info, st.pc);
  const auto at_new_line = [&] {
    for (const zlang::LineEntry& e : info->lines)
      if (e.address == st.pc) return !from || e.line != from->line || e.file != from->file;
    return false;
  };
  if (const auto failed = step_until(o, s, "step", &st, at_new_line)) return *failed;
  if (o.json) print_status(o, st);
  else std::printf("%s: %s\n", st.state.c_str(), place_text(*info, st.pc).c_str());
  return 0;
}

int watch(const Options& o, Session& s) {
  std::optional<zlang::DebugInfo> info;
  if (const auto failed = need_debug_info(o, "watch", info)) return *failed;
  if (o.words.size() != 1) return fail(o, EXIT_USAGE, "usage: zelkctl watch NAME --debug-info FILE");
  const zlang::DebugVar* v = find_debug_var(*info, o.words[0]);
  if (!v) return fail(o, EXIT_USAGE, "watch: no variable '" + o.words[0] + "'");
  std::string before;
  if (const std::optional<int> failed = read_data(o, s, "watch", v->address, v->size, before)) return *failed;
  std::string now = before;
  std::optional<int> read_failed;
  Status st;
  const auto changed = [&] {
    now.clear();
    read_failed = read_data(o, s, "watch", v->address, v->size, now);
    return read_failed.has_value() || now != before;
  };
  if (const auto failed = step_until(o, s, "watch", &st, changed)) return *failed;
  if (read_failed) return *read_failed;
  if (now == before) return fail(o, EXIT_REFUSED, "watch: the handler ended with " + v->name + " unchanged");
  std::printf("%s: %s -> %s, stopped in %s\n", v->name.c_str(), value_text(*v, before).c_str(),
              value_text(*v, now).c_str(), place_text(*info, st.pc).c_str());
  return 0;
}

int poke(const Options& o, Session& s) {
  if (o.words.size() < 2) return fail(o, EXIT_USAGE, "usage: zelkctl poke ADDR BYTE...");
  const std::optional<uint32_t> addr = parse_hex(o.words[0]);
  if (!addr) return fail(o, EXIT_USAGE, "poke: not a hexadecimal address: " + o.words[0]);
  std::vector<uint32_t> values;
  for (size_t i = 1; i < o.words.size(); ++i) {
    const std::optional<uint32_t> v = parse_hex(o.words[i]);
    if (!v || *v > 0xFF) return fail(o, EXIT_USAGE, "poke: not a byte: " + o.words[i]);
    values.push_back(*v);
  }
  for (size_t i = 0; i < values.size(); i += 16) {
    std::string command = "SM" + hex_text(*addr + static_cast<uint32_t>(i));
    for (size_t j = i; j < i + 16 && j < values.size(); ++j) command += "," + hex_text(values[j]);
    if (const Outcome r = expect_a(o, s, "poke", command); r.status) return *r.status;
  }
  if (o.json) print_json({{"ok", true}, {"written", values.size()}});
  else std::printf("wrote %zu bytes at %06X\n", values.size(), *addr);
  return 0;
}

// A property call as the monitor runs it: one parameter at offset 0, the
// result variable's address for a getter, the value for a setter.
bool readable(const SyscallSignature& sig) { return sig.params.size() == 1 && param_is_result(sig.params[0].kind); }
bool writable(const SyscallSignature& sig) {
  return sig.params.size() == 1 && (!param_is_address(sig.params[0].kind) || sig.params[0].kind == ParamKind::str);
}

// The call `prop get|set WORD` runs: WORD is a slot number, a call's name
// (the p2_ prefixes may be left out) or OBJECT.MEMBER ("pat.channel"); a
// getter's name with set, or a setter's with get, means the other one of
// the property. Null with `error` set when there is none.
const SyscallSignature* property_call(const std::string& word, bool set, std::string& error) {
  auto fits = [set](const SyscallSignature& sig) { return set ? writable(sig) : readable(sig); };
  const SyscallSignature* named = nullptr;
  const size_t dot = word.find('.');
  char* end = nullptr;
  const unsigned long n = std::strtoul(word.c_str(), &end, 10);
  if (!word.empty() && *end == '\0') {
    named = n < SYSCALL_COUNT ? syscall_signature(static_cast<uint16_t>(n)) : nullptr;
  } else if (dot == std::string::npos) {
    for (const char* prefix : {"", "p2_sc_", "p2_", "p2_cs_"})
      if (!named) named = syscall_signature(prefix + word);
  }
  const std::string_view object = named ? named->object : std::string_view(word).substr(0, dot);
  const std::string_view member = named ? named->member : dot == std::string::npos ? "" : std::string_view(word).substr(dot + 1);
  if (named && fits(*named)) return named;
  for (const SyscallSignature& sig : syscall_signatures()) {
    if (sig.object != object || sig.member != member) continue;
    if (fits(sig)) return &sig;
    if (!named) named = &sig;  // named in the message below
  }
  if (named)
    error = std::string(named->name) + " is not a property " + (set ? "setter" : "getter") + " (" +
            (named->params_text.empty() ? std::string("no parameters") : std::string(named->params_text)) + ")";
  else if (dot != std::string::npos)
    error = "no property " + word + (set ? " to set" : " to read");
  else
    error = "no system call " + word;
  return nullptr;
}

std::optional<uint32_t> scratch_address(const Options& o) {
  // An address given with --scratch wins over --image, and the image is then not even opened.
  if (o.scratch) return o.scratch;
  if (o.image.empty()) return std::nullopt;
  const std::optional<std::vector<uint8_t>> img = read_file(o.image);
  // project_var_end receives a bare pointer without a length, so the size has to be checked here.
  if (!img || img->size() < PROJ_HEADER_SIZE) return std::nullopt;
  return project_var_end(img->data());
}

int prop_set(const Options& o, Session& s, const SyscallSignature& sig, uint32_t scratch, const std::string& word);

int prop(const Options& o, Session& s) {
  const bool get = !o.words.empty() && o.words[0] == "get";
  const bool set = !o.words.empty() && o.words[0] == "set";
  if (!(get && o.words.size() == 2) && !(set && o.words.size() == 3))
    return fail(o, EXIT_USAGE, "usage: zelkctl prop get CALL | prop set CALL VALUE");
  std::string error;
  const SyscallSignature* sig = property_call(o.words[1], set, error);
  if (!sig) return fail(o, EXIT_USAGE, "prop: " + error);
  const std::optional<uint32_t> scratch = scratch_address(o);
  if (!scratch) return fail(o, EXIT_USAGE, "prop: name the scratch area with --image IMG or --scratch ADDR");
  const ParamKind kind = sig->params[0].kind;
  const std::string name(sig->name);
  if (set) return prop_set(o, s, *sig, *scratch, o.words[2]);
  if (const Outcome r = expect_a(o, s, "prop", "GP" + std::to_string(sig->number)); r.status) return *r.status;
  // The result lies at the scratch area: a number of the getter's width,
  // or a string (length, capacity 255, characters).
  std::string bytes;
  if (const std::optional<int> failed = read_data(o, s, "prop", *scratch, kind == ParamKind::out_str ? 2 : 4, bytes))
    return *failed;
  if (kind == ParamKind::out_str) {
    std::string text;
    const uint8_t len = static_cast<uint8_t>(bytes[0]);
    if (const std::optional<int> failed = read_data(o, s, "prop", *scratch + 2, len, text)) return *failed;
    if (o.json) print_json({{"ok", true}, {"call", name}, {"text", text}});
    else std::printf("%s = \"%s\"\n", name.c_str(), text.c_str());
    return 0;
  }
  const uint32_t width = kind == ParamKind::out_u8 ? 1 : kind == ParamKind::out_u16 ? 2 : 4;
  uint32_t value = 0;
  for (uint32_t i = width; i-- > 0;) value = value << 8 | static_cast<uint8_t>(bytes[i]);
  if (o.json) print_json({{"ok", true}, {"call", name}, {"value", value}, {"width", width}});
  else std::printf("%s = %u (0x%0*X)\n", name.c_str(), value, static_cast<int>(2 * width), value);
  return 0;
}

int prop_set(const Options& o, Session& s, const SyscallSignature& sig, uint32_t scratch, const std::string& word) {
  const ParamKind kind = sig.params[0].kind;
  std::string command = "SM" + hex_text(scratch);
  if (kind == ParamKind::str) {
    // The string goes after the four bytes that hold its address.
    if (word.size() > 200) return fail(o, EXIT_USAGE, "prop: a text of at most 200 characters");
    const uint32_t at = scratch + 4;
    for (int i = 0; i < 4; ++i) command += "," + hex_text((at >> (8 * i)) & 0xFF);
    command += "," + hex_text(static_cast<uint32_t>(word.size())) + "," + hex_text(static_cast<uint32_t>(word.size()));
    for (unsigned char c : word) command += "," + hex_text(c);
  } else {
    const uint32_t width = param_width(kind);
    char* end = nullptr;
    const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || word[0] == '-') return fail(o, EXIT_USAGE, "prop: not a number: " + word);
    if (width < 4 && v >> (8 * width) != 0)
      return fail(o, EXIT_USAGE, "prop: " + word + " does not fit " + std::string(param_kind_text(kind)));
    if (v > 0xFFFFFFFFull) return fail(o, EXIT_USAGE, "prop: " + word + " does not fit u32");
    for (uint32_t i = 0; i < 4; ++i) command += "," + hex_text(static_cast<uint32_t>(v >> (8 * i)) & 0xFF);
  }
  // One write request carries the whole value (the monitor takes up to
  // 1024 characters).
  if (const Outcome r = expect_a(o, s, "prop", command); r.status) return *r.status;
  if (const Outcome r = expect_a(o, s, "prop", "SR" + std::to_string(sig.number)); r.status) return *r.status;
  if (o.json) print_json({{"ok", true}, {"call", std::string(sig.name)}});
  else std::printf("%s(%s) done\n", std::string(sig.name).c_str(), word.c_str());
  return 0;
}

int simple(const Options& o, Session& s, const std::string& what, const std::string& command, const char* done) {
  const Outcome r = expect_a(o, s, what, command);
  if (r.status) return *r.status;
  if (o.json) print_json({{"ok", true}});
  else std::printf("%s\n", done);
  return 0;
}

int set_mac(const Options& o, Session& s) {
  uint8_t mac[6];
  if (o.words.size() != 1 || !parse_mac(o.words[0], mac)) return fail(o, EXIT_USAGE, "usage: zelkctl set-mac MAC");
  Device d;
  // The address goes through a Device so that mac_text puts it in the program's own notation,
  // whichever accepted spelling the user typed.
  std::memcpy(d.mac, mac, 6);
  return simple(o, s, "set-mac", "H" + d.mac_text(), "MAC record written (used from the next restart)");
}

int set_password(const Options& o, Session& s) {
  std::optional<std::string> first, second;
  if (!o.new_password_file.empty()) {
    std::ifstream in(o.new_password_file);
    if (!in) return fail(o, EXIT_USAGE, "set-password: cannot read " + o.new_password_file);
    std::string line;
    std::getline(in, line);  // an empty file removes the password
    // The file supplies both entries, so the comparison below matters only for typed passwords,
    // where it catches a slip made without echo.
    first = second = line;
  } else {
    first = prompt_password("new device password (empty: none): ");
    second = prompt_password("again: ");
  }
  if (!first || !second) return fail(o, EXIT_USAGE, "set-password: needs a terminal or --new-password-file");
  if (*first != *second) return fail(o, EXIT_USAGE, "set-password: the two entries differ");
  if (first->size() > 16) return fail(o, EXIT_USAGE, "set-password: at most 16 characters");
  // The password is sent as hexadecimal digits, so abc becomes K616263, and an empty one leaves a
  // bare K, which removes it. The limit of 16 above counts bytes, not the digits sent.
  return simple(o, s, "set-password", "K" + hex_bytes(*first), first->empty() ? "password removed" : "password set");
}

// The options every device command takes, through CLI11: a bad option or
// value is named, and the status is 2.
std::optional<int> parse_options(const std::string& command, std::vector<std::string> args, Options* o) {
  CLI::App app("zelkctl " + command, "zelkctl " + command);
  app.set_help_flag();  // zelkctl --help covers every command
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated option: the last one
  app.add_flag("--json", o->json);
  app.add_flag("--wait", o->wait);
  app.add_option("-d,--device", o->device);
  app.add_flag("--all", o->all);
  app.add_option("--parallel", o->parallel)->check(CLI::Range(1, 1000));
  app.add_option("--broadcast", o->link.broadcast)->check(CLI::ValidIPV4);
  app.add_option("--bind", o->link.bind_ip)->check(CLI::ValidIPV4);
  app.add_option("--password-file", o->password_file);
  app.add_option("--new-password-file", o->new_password_file);
  app.add_option("--image", o->image);
  app.add_option("--symbols", o->symbols);
  app.add_option("--debug-info", o->debug_info);
  app.add_flag("--line", o->line);
  app.add_option("--steps", o->steps)->check(CLI::Range(1u, 100000000u));
  app.add_option("--timeout", o->link.timeout_ms)->check(CLI::Range(1, 600000));
  app.add_option("--retries", o->link.retries)->check(CLI::Range(0, 100));
  app.add_option("--port", o->link.port)->check(CLI::Range(1, 65535));
  app.add_option("--wait-timeout", o->wait_ms)->check(CLI::Range(0, 86400000));
  std::string scratch;
  app.add_option("--scratch", scratch)->check([](const std::string& v) {
    return parse_hex(v) ? std::string() : "not a hexadecimal address: " + v;
  });
  app.add_option("--password", "")->check([](const std::string&) {
    return std::string("passwords are not taken from the command line: use --password-file, ZELK_PASSWORD or the prompt");
  });
  app.add_option("words", o->words);
  app.positionals_at_end(false);
  std::reverse(args.begin(), args.end());  // CLI11 takes a vector from its end
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "zelkctl %s: %s\nRun zelkctl --help for more information.\n", command.c_str(), e.what());
    return EXIT_USAGE;
  }
  if (!scratch.empty()) o->scratch = parse_hex(scratch);
  for (size_t at = 0; !o->device.empty() && at <= o->device.size();) {
    const size_t comma = std::min(o->device.find(',', at), o->device.size());
    if (comma > at) o->devices.push_back(o->device.substr(at, comma - at));
    at = comma + 1;
  }
  return std::nullopt;
}

using Handler = std::function<int(const Options&, Session&)>;

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table = {
      {"info", info},
      {"login", login},
      {"upload", upload},
      {"firmware", firmware},
      {"run", run},
      {"stop", [](const Options& o, Session& s) { return status_command(o, s, "stop", "PB"); }},
      {"step", step},
      {"print", print_vars},
      {"where", where},
      {"watch", watch},
      {"break", breakpoints},
      {"status", [](const Options& o, Session& s) { return status_command(o, s, "status", "PC"); }},
      {"regs", regs},
      {"mem", mem},
      {"poke", poke},
      {"prop", prop},
      {"reboot", [](const Options& o, Session& s) { return simple(o, s, "reboot", "E", "restarting"); }},
      {"console",
       [](const Options& o, Session& s) {
         const std::optional<uint32_t> scratch = scratch_address(o);
         if (!scratch) return fail(o, EXIT_USAGE, "console: name the scratch area with --image IMG or --scratch ADDR");
         return console(s.link(), s.device(), {*scratch, o.wait_ms, o.json});
       }},
      {"set-mac", set_mac},
      {"set-password", set_password},
  };
  return table;
}

}  // namespace

// discover is named separately because it is not in the table: it takes no Session.
bool is_monitor_command(const std::string& command) {
  return command == "discover" || handlers().contains(command);
}

// How many words each command takes, checked before any device is asked so
// that a usage error is not hidden behind an unanswered request.
struct Arity {
  size_t min, max;
  const char* usage;
};
const std::map<std::string, Arity>& arities() {
  static const std::map<std::string, Arity> table = {
      {"discover", {0, 0, "zelkctl discover"}},     {"info", {0, 0, "zelkctl info"}},
      {"login", {0, 0, "zelkctl login"}},           {"upload", {1, 1, "zelkctl upload IMAGE"}},
      {"firmware", {1, 1, "zelkctl firmware FILE"}}, {"run", {0, 1, "zelkctl run [ADDR]"}},
      {"stop", {0, 0, "zelkctl stop"}},             {"step", {0, 0, "zelkctl step"}},
      {"status", {0, 0, "zelkctl status"}},         {"mem", {1, 2, "zelkctl mem ADDR [COUNT]"}},
      {"poke", {2, 4096, "zelkctl poke ADDR BYTE..."}},
      {"prop", {2, 3, "zelkctl prop get CALL | prop set CALL VALUE"}},
      {"reboot", {0, 0, "zelkctl reboot"}},         {"set-mac", {1, 1, "zelkctl set-mac MAC"}},
      {"set-password", {0, 0, "zelkctl set-password"}},
  };
  return table;
}

// A project image is checked before it is sent: an 8 MiB flash file or
// anything that is not a sound image is refused at once.
std::optional<int> check_upload(const Options& o) {
  const std::string& path = o.words[0];
  const std::optional<std::vector<uint8_t>> img = read_file(path);
  if (!img) return fail(o, EXIT_USAGE, "upload: cannot read " + path);
  if (img->size() == zasm::FLASH_IMAGE_SIZE)
    return fail(o, EXIT_USAGE, "upload: " + path + " is a whole 8 MiB flash image: upload the project image (zelk-as -o)");
  if (const std::optional<std::string> problem = zasm::image_problem(*img))
    return fail(o, EXIT_USAGE, "upload: " + path + " is not a sound project image: " + *problem);
  return std::nullopt;
}

int monitor_command(const std::string& command, std::vector<std::string> args) {
  Options o;
  if (const std::optional<int> failed = parse_options(command, std::move(args), &o)) return *failed;
  if (const auto a = arities().find(command); a != arities().end()) {
    if (o.words.size() < a->second.min || o.words.size() > a->second.max)
      return fail(o, EXIT_USAGE, std::string("usage: ") + a->second.usage);
  }
  if (command == "upload")
    if (const std::optional<int> failed = check_upload(o)) return *failed;
  if (command == "discover") return discover(o);
  const bool fleet = o.all || o.devices.size() > 1;
  if (fleet && command != "upload" && command != "info")
    return fail(o, EXIT_USAGE, command + ": one device at a time (--all and a list of devices: upload and info)");
  if (fleet) return command == "upload" ? upload_fleet(o) : fleet_table(o, true);
  Session session(o);
  if (const std::optional<int> failed = session.start()) return *failed;
  return handlers().at(command)(o, session);
}

}  // namespace zelkctl
