// zelkctl: controls a running runtime from outside. Subcommands:
//   board   the virtual board (ZELK_BOARD=virtual): button, keys, lines,
//           LEDs, buzzer and screen, through the control socket in the
//           runtime's working directory.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/virtual_board_socket.h"
#include "tools/zelkctl/board_link.h"
#include "tools/zelkctl/monitor_commands.h"
#include "tools/zelkctl/panel.h"
#include "vm/version.h"

namespace {

constexpr const char* BOARD_HELP =
    "usage: zelkctl [-C DIR] board REQUEST [--json]\n"
    "       zelkctl [-C DIR] board serve [--listen HOST:PORT]\n"
    "Controls the virtual board of the runtime whose working directory is DIR\n"
    "(default: the current directory). Lines are runtime line numbers (as the\n"
    "pin map names them) or CHIP:OFFSET, e.g. gpiochip1:5. --json prints one\n"
    "JSON object: \"ok\", each NAME=VALUE of the answer, its other words as\n"
    "\"result\", or \"error\".\n"
    "  serve                    a live panel of the board in the browser, on\n"
    "                           http://127.0.0.1:8090/ unless --listen says (port 0: any)\n"
    "  button press|release     the MD button\n"
    "  key press|release S R    matrix key joining scan line S and return line R\n"
    "  key press|release R      key from line R to ground\n"
    "  keycode L0,L1,... CODE   encoded keypad: line Li carries bit i of CODE\n"
    "  set LINE 0|1             level an input line idles at\n"
    "  get LINE                 level on the line\n"
    "  line LINE                chip, offset, direction, level and consumer\n"
    "  leds                     the status LEDs\n"
    "  buzzer                   the buzzer and its count of beeps\n"
    "  screen [FILE]            writes the display as PNG (PPM for a .ppm name);\n"
    "                           without FILE its shape and a digest of its pixels\n"
    "  lines                    every mapped line's direction and level\n"
    "  keypad                   the keypad's mode and lines\n"
    "  identity                 the device's MAC, IP address and project name\n"
    "  traffic SEQ              serial bytes and debug prints from entry SEQ on\n"
    "  wiegand PORT [BITS]      queues a card of 0/1 characters on the port's reader\n"
    "  i2c BUS ADDR get REG [COUNT] | set REG BYTE... | nack | ack   an I2C device\n"
    "  spi BUS [BYTE...]        queues the bytes the SPI controller answers with\n"
    "  buffers                  buffer pages: the pool's and those its buffers take\n"
    "                           (at the last allocation), the I/O buffers' heap pages\n";

constexpr const char* DEFAULT_PANEL_ADDRESS = "127.0.0.1:8090";

// The whole usage: on stdout for --help (status 0), else on stderr (2).
int usage(bool asked) {
  FILE* out = asked ? stdout : stderr;
  std::fputs("usage: zelkctl [-C DIR] COMMAND ...\ncommands:\n  board REQUEST   the virtual board (zelkctl board help)\n"
             "  board serve     the virtual board live in the browser\n",
             out);
  std::fputs(zelkctl::MONITOR_USAGE, out);
  return asked ? 0 : 2;
}

// Sends one request line and returns the reply line, or "" (with errno)
// when the runtime cannot be reached.
std::string ask(const std::string& request) {
  const std::vector<std::string> replies = zelkctl::ask_board({request});
  return replies.empty() ? "" : replies[0];
}

std::string absolute_path(const std::string& name) {
  if (name.starts_with("/")) return name;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + name : name;
}

// The answer as one JSON object: NAME=VALUE words as members (decimal
// numbers as numbers), the other words together as "result".
nlohmann::ordered_json board_json(const std::string& answer) {
  nlohmann::ordered_json j = {{"ok", true}};
  std::string rest;
  std::istringstream words(answer);
  for (std::string w; words >> w;) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos || eq == 0) {
      rest += (rest.empty() ? "" : " ") + w;
      continue;
    }
    const std::string value = w.substr(eq + 1);
    const bool number = !value.empty() && value.size() < 10 && value.find_first_not_of("0123456789") == std::string::npos;
    j[w.substr(0, eq)] = number ? nlohmann::ordered_json(std::stoul(value)) : nlohmann::ordered_json(value);
  }
  if (!rest.empty()) j["result"] = rest;
  return j;
}

void print_json(const nlohmann::ordered_json& j) {
  std::printf("%s\n", j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

int board(const std::string& dir, std::vector<std::string> words) {
  const auto json_flag = std::find(words.begin(), words.end(), "--json");
  const bool json = json_flag != words.end();
  if (json) words.erase(json_flag);
  if (words.empty() || words[0] == "help") {
    std::fputs(BOARD_HELP, words.empty() ? stderr : stdout);
    return words.empty() ? 2 : 0;
  }
  if (words[0] == "serve") {
    if (words.size() == 1) return zelkctl::serve_panel(dir, DEFAULT_PANEL_ADDRESS);
    if (words.size() == 3 && words[1] == "--listen") return zelkctl::serve_panel(dir, words[2]);
    std::fputs("usage: zelkctl [-C DIR] board serve [--listen HOST:PORT]\n", stderr);
    return 2;
  }
  std::string request;
  for (const std::string& w : words) request += (request.empty() ? "" : " ") + w;
  // The runtime writes the screen file: name it from here, not from DIR.
  if (words.size() == 2 && words[0] == "screen") request = "screen " + absolute_path(words[1]);
  // The socket is named relative to the working directory, which keeps long
  // directory names within the socket address.
  if (::chdir(dir.c_str()) != 0) {
    std::fprintf(stderr, "zelkctl: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string reply = ask(request);
  std::string error;
  if (reply.empty()) {
    error = "no virtual board answers at " + dir + "/" + zelk::board::CONTROL_SOCKET + ": " + std::strerror(errno);
  } else if (reply.starts_with("error: ")) {
    error = reply.substr(7);
  }
  if (!error.empty()) {
    if (json) print_json({{"ok", false}, {"error", error}});
    else std::fprintf(stderr, "zelkctl: %s\n", error.c_str());
    return 1;
  }
  const std::string answer = reply.size() > 3 ? reply.substr(3) : "";
  if (json) print_json(board_json(answer));
  else if (!answer.empty()) std::printf("%s\n", answer.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dir = ".";
  if (args.size() >= 2 && args[0] == "-C") {
    dir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return usage(false);
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "-h" || command == "--help" || command == "help") return usage(true);
  if (command == "--version") {
    std::printf("zelkctl (Zelk tools for runtime %s)\n", VER_STRING);
    return 0;
  }
  if (command == "board") return board(dir, args);
  if (zelkctl::is_monitor_command(command)) return zelkctl::monitor_command(command, args);
  std::fprintf(stderr, "zelkctl: unknown %s '%s'\nRun zelkctl --help for more information.\n",
               command.starts_with("-") ? "option" : "command", command.c_str());
  return 2;
}
