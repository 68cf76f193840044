// zelkctl console: the debug prints as they come.
#include "tools/zelkctl/console.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zelkctl {

namespace {

constexpr int EXIT_NO_ANSWER = 3;
constexpr uint32_t GM_MAX = 16;

// Data memory through "GM"; nullopt when the device does not give it.
std::optional<std::string> read_memory(MonitorLink& link, const Device& d, uint32_t addr, uint32_t count) {
  std::string bytes;
  char command[32];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(GM_MAX, count - done);
    std::snprintf(command, sizeof command, "GM%X,%X", addr + done, n);
    Reply r;
    if (!link.request(d, command, &r) || r.code != 'A') return std::nullopt;
    const size_t colon = r.body.find(':');
    if (colon == std::string::npos) return std::nullopt;  // running again
    for (size_t i = colon + 2; i + 2 <= r.body.size(); i += 3)
      bytes += static_cast<char>(std::strtoul(r.body.substr(i, 2).c_str(), nullptr, 16));
    done += n;
  }
  return bytes;
}

// The run state of a status line ("J" or "A" first): characters 2 and 3.
std::string run_state(const std::string& line) { return line.size() >= 4 ? line.substr(2, 2) : ""; }
bool at_print(const std::string& state) { return state == "P*" || state == "*P"; }

void show(const ConsoleOptions& o, const std::string& text) {
  if (o.json)
    std::printf("%s\n", nlohmann::json{{"print", text}}
                            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                            .c_str());
  else
    std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

}  // namespace

int console(MonitorLink& link, const Device& device, const ConsoleOptions& o) {
  // Any request naming the device makes this station the one it reports
  // its stops to.
  Reply status;
  if (!link.request(device, "PC", &status) || status.code != 'A') {
    std::fprintf(stderr, "zelkctl: console: no answer from %s\n", device.ip_text().c_str());
    return EXIT_NO_ANSWER;
  }
  std::string state = run_state("A" + status.body);
  for (;;) {
    if (at_print(state)) {
      const std::optional<std::string> head = read_memory(link, device, o.scratch, 1);
      const uint8_t len = head && !head->empty() ? static_cast<uint8_t>((*head)[0]) : 0;
      const std::optional<std::string> text = read_memory(link, device, o.scratch + 2, len);
      if (!text) {
        std::fprintf(stderr, "zelkctl: console: cannot read the print's text\n");
        return EXIT_NO_ANSWER;
      }
      show(o, *text);
      Reply r;
      if (!link.request(device, "PR", &r)) return EXIT_NO_ANSWER;
    } else if (state != "R*" && !state.empty()) {
      if (state != "**") {  // stopped for another reason: where
        char where[64];
        std::snprintf(where, sizeof where, "(stopped at %.8s)", status.body.size() >= 43 ? status.body.c_str() + 35 : "?");
        std::fprintf(stderr, "zelkctl: console: %s\n", where);
      }
      if (state != "**") return 0;
    }
    std::string line;
    if (!link.wait_notification(device, &line, o.idle_ms)) return 0;
    status.body = line.substr(1);
    state = run_state(line);
  }
}

}  // namespace zelkctl
