// What the application says on the virtual board: the bytes through the
// serial TTYs and the debug prints, in a ring of the latest entries that the
// control's "traffic" request reads from a sequence number on.
#include <algorithm>
#include <deque>
#include <mutex>

#include "src/virtual_board.h"

namespace zelk::board {
namespace {

struct Traffic {
  std::mutex mutex;
  std::deque<TrafficEntry> entries;
  uint64_t next = 1;
};

Traffic& the_traffic() {
  static Traffic traffic;
  return traffic;
}

}  // namespace

void record_traffic(TrafficKind kind, unsigned port, const void* data, size_t n) {
  const auto* bytes = static_cast<const char*>(data);
  Traffic& t = the_traffic();
  std::lock_guard<std::mutex> lock(t.mutex);
  // One entry at least: a print without text is still a print.
  size_t at = 0;
  do {
    const size_t len = std::min(TRAFFIC_ENTRY_BYTES, n - at);
    t.entries.push_back(TrafficEntry{t.next++, kind, port, std::string(bytes + at, len)});
    if (t.entries.size() > TRAFFIC_KEPT) t.entries.pop_front();
    at += len;
  } while (at < n);
}

std::vector<TrafficEntry> traffic_since(uint64_t from, size_t max_bytes) {
  Traffic& t = the_traffic();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<TrafficEntry> out;
  size_t bytes = 0;
  for (const TrafficEntry& e : t.entries) {
    if (e.seq < from) continue;
    if (!out.empty() && bytes + e.bytes.size() > max_bytes) break;
    bytes += e.bytes.size();
    out.push_back(e);
  }
  return out;
}

uint64_t traffic_next() {
  Traffic& t = the_traffic();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.next;
}

}  // namespace zelk::board
