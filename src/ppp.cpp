#include "src/ppp.h"

#include <cstdio>
#include <cstring>

#include "src/zelk_api.h"
#include "zelk/OS_API/src/os_api_events.h"

PppHostState ppp_host;

namespace {

enum : uint8_t {
#define ZELK_EVENT(code, byte, name) EV2_##name = byte,
#include "vm/event_codes.def"
#undef ZELK_EVENT
};

constexpr unsigned kMonitorPeriodMs = 2000;

struct PppLinks {
  bool gprs = false;
  bool pppoe = false;
};

// Both links count as down when the interface list cannot be read.
PppLinks read_links() {
  PppLinks links;
  FILE* out = popen("ifconfig", "re");
  if (out == nullptr) return links;
  char line[1024];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    links.gprs = links.gprs || std::strstr(line, "ppp250") != nullptr;
    links.pppoe = links.pppoe || std::strstr(line, "ppp350") != nullptr;
  }
  pclose(out);
  return links;
}

void report(std::atomic<uint8_t>& flag, bool up, uint8_t connected, uint8_t disconnected) {
  if (flag.exchange(up ? 1 : 0) == (up ? 1 : 0)) return;
  const uint8_t record[1] = {up ? connected : disconnected};
  ev2_fifo_in(record);
}

// initialize_ppp has taken the first look.
void ppp_monitor() {
  for (;;) {
    zelk_api_sleep(kMonitorPeriodMs);
    ppp_monitor_pass();
  }
}

}  // namespace

void ppp_monitor_pass() {
  const PppLinks links = read_links();
  report(ppp_host.gprs_up, links.gprs, EV2_on_gprs_connected, EV2_on_gprs_disconnected);
  report(ppp_host.pppoe_up, links.pppoe, EV2_on_pppoe_connected, EV2_on_pppoe_disconnected);
}

int initialize_ppp() {
  const PppLinks links = read_links();
  ppp_host.gprs_up = links.gprs ? 1 : 0;
  ppp_host.pppoe_up = links.pppoe ? 1 : 0;
  return zelk_api_create_thread(ppp_monitor);
}
