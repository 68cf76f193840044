// PPP links managed by the host ("ppp250" for GPRS, "ppp350" for PPPoE): a
// monitor thread looks at the host's interfaces every 2 s and queues the
// application's connected and disconnected events.
#pragma once

#include <atomic>
#include <cstdint>

struct PppHostState {
  std::atomic<uint8_t> gprs_up{0};   // "ppp250" present
  std::atomic<uint8_t> pppoe_up{0};  // "ppp350" present
};
extern PppHostState ppp_host;

// Takes the links' state as found now (a link already up gives no event)
// and starts the monitor. 0 only when the thread cannot be created.
int initialize_ppp();

// One look at the interfaces: updates the flags and queues an event for
// each link that changed.
void ppp_monitor_pass();
