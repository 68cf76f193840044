// zelkctl's side of the monitor protocol: datagrams, tags and retries.
#include "tools/zelkctl/monitor_link.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace zelkctl {

namespace {

// Two brackets, six groups of three digits and five dots: 2 + 18 + 5 = 25. The reply's code letter
// follows at index 25.
constexpr size_t MAC_PREFIX = 25;  // "[000.001.002.003.004.200]"
constexpr size_t MAX_DATAGRAM = 1500;

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as "wait forever". At 0 poll does not
// block but still reports a datagram that is already queued.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Group i starts at index 1 + 4 * i, so the last one fills 21 to 23 and the closing bracket is at
// 24. On false, mac may already hold some of the bytes.
bool parse_prefix(const std::string& payload, uint8_t mac[6]) {
  if (payload.size() < MAC_PREFIX || payload[0] != '[' || payload[MAC_PREFIX - 1] != ']') return false;
  for (int i = 0; i < 6; ++i) {
    const char* p = payload.data() + 1 + 4 * i;
    unsigned v = 0;
    for (int d = 0; d < 3; ++d) {
      if (p[d] < '0' || p[d] > '9') return false;
      v = v * 10 + static_cast<unsigned>(p[d] - '0');
    }
    if (v > 255) return false;
    mac[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The sender's address and the MAC in the prefix must both match, so an answer from another device
// on the same socket is not taken for this one's.
bool from_device(const Device& device, const std::string& payload, const sockaddr_in& from) {
  uint8_t mac[6];
  return from.sin_addr.s_addr == device.addr.sin_addr.s_addr && parse_prefix(payload, mac) &&
         std::memcmp(mac, device.mac, 6) == 0;
}

// Requests carry the MAC unpadded, as in "_[0.1.2.3.4.200]", while replies pad each group to three
// digits.
std::string addressed(const Device& device, const std::string& command) {
  return "_[" + device.mac_text() + "]" + command;
}

}  // namespace

std::string Device::mac_text() const {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u.%u.%u", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string Device::mac_shown() const {
  char text[32];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::string Device::ip_text() const {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return text;
}

bool parse_mac(const std::string& text, uint8_t mac[6]) {
  // A colon anywhere selects hexadecimal, otherwise the parts are decimal: "c8" in one form is
  // "200" in the other.
  const char sep = text.find(':') != std::string::npos ? ':' : '.';
  const int base = sep == ':' ? 16 : 10;
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // The sixth part runs to the end of the text, which is how a seventh is refused: for
    // "1.2.3.4.5.6.7" it is "6.7", and strtoul stops at the dot.
    const size_t end = i < 5 ? text.find(sep, at) : text.size();
    if (end == std::string::npos || end == at) return false;
    char* stop = nullptr;
    const std::string part = text.substr(at, end - at);
    const unsigned long v = std::strtoul(part.c_str(), &stop, base);
    if (*stop != '\0' || v > 255) return false;
    mac[i] = static_cast<uint8_t>(v);
    at = end + 1;
  }
  return true;
}

const char* explain_reply(char code) {
  switch (code) {
    case 'A':
      return "accepted";
    case 'C':
      return "the device did not understand the request, or a value is out of range";
    case 'R':
      return "the command works only in debug mode, which is off (upload a debug build or stop the application first)";
    case 'D':
      return "login required, or the login failed";
    case 'B':
      return "another station is logged in";
    case 'F':
      return "a write to the EEPROM or the flash failed, or the uploaded image failed its check";
    case 'S':
      return "upload block out of sequence";
    case 'O':
      return "no room: the upload exceeds the application area, or the application needs more memory than the device has";
    default:
      return "unknown reply";
  }
}

MonitorLink::MonitorLink(const LinkOptions& options) : options_(options) {}

MonitorLink::~MonitorLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool MonitorLink::open() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Without this option the kernel refuses to send to a broadcast address, which discover() and
  // the fallback in send_to_device() rely on.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // The zeroed fields mean any local address and a port picked by the kernel; only the address can
  // be overridden.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (!options_.bind_ip.empty() && inet_pton(AF_INET, options_.bind_ip.c_str(), &local.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + options_.bind_ip;
    return false;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    error_ = std::string("bind: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool MonitorLink::send_to(const sockaddr_in& to, const std::string& payload) {
  return ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(payload.size());
}

// A device is asked at its address; one whose address this host cannot
// reach (a runtime that has not been given one yet answers from 1.0.0.1)
// through the broadcast address: the request names its MAC.
bool MonitorLink::send_to_device(const Device& device, const std::string& payload) {
  return send_to(device.addr, payload) || send_broadcast(payload);
}

bool MonitorLink::send_broadcast(const std::string& payload) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options_.port);
  inet_pton(AF_INET, options_.broadcast.c_str(), &to.sin_addr);
  broadcast_note_.clear();
  if (send_to(to, payload)) return true;
  broadcast_note_ = "sending to " + options_.broadcast + " failed: " + std::strerror(errno);
  if (to.sin_addr.s_addr != INADDR_BROADCAST) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool sent = false;
  std::string tried;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
        !(i->ifa_flags & IFF_UP) || i->ifa_broadaddr == nullptr)
      continue;
    to.sin_addr = reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &to.sin_addr, text, sizeof text);
    const bool ok = send_to(to, payload);
    sent = sent || ok;
    tried += std::string(tried.empty() ? "" : ", ") + text + " (" + i->ifa_name + (ok ? ")" : ": " + std::string(std::strerror(errno)) + ")");
  }
  ::freeifaddrs(list);
  broadcast_note_ += tried.empty() ? "; no interface has a broadcast address" : "; sent to " + tried + " instead";
  return sent;
}

bool MonitorLink::receive(std::string* payload, sockaddr_in* from, int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both end as false, so callers treat either as the end of the
  // current wait.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[MAX_DATAGRAM];
  socklen_t len = sizeof *from;
  const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
  if (n < 0) return false;
  payload->assign(buf, static_cast<size_t>(n));
  return true;
}

std::vector<Device> MonitorLink::discover() {
  std::vector<Device> found;
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    send_broadcast("_?");
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    std::string payload;
    sockaddr_in from{};
    while (receive(&payload, &from, remaining_ms(deadline))) {
      Device d;
      if (payload.size() < MAC_PREFIX + 1 || payload[MAC_PREFIX] != 'A' || !parse_prefix(payload, d.mac)) continue;
      d.addr = from;
      d.addr.sin_port = htons(options_.port);
      bool known = false;
      for (const Device& f : found) known = known || std::memcmp(f.mac, d.mac, 6) == 0;
      if (!known) found.push_back(d);
    }
    if (!found.empty() && attempt >= 1) break;  // a second round catches slow answers
  }
  return found;
}

bool MonitorLink::resolve(const std::string& name, Device* device) {
  in_addr ip{};
  if (inet_pton(AF_INET, name.c_str(), &ip) == 1) {
    // Ask the address itself: its reply carries the MAC.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.port);
    to.sin_addr = ip;
    std::string send_error;
    for (int attempt = 0; attempt <= options_.retries; ++attempt) {
      if (!send_to(to, "_?")) send_error = std::string(" (sending failed: ") + std::strerror(errno) + ")";
      const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
      std::string payload;
      sockaddr_in from{};
      while (receive(&payload, &from, remaining_ms(deadline))) {
        if (from.sin_addr.s_addr != ip.s_addr || !parse_prefix(payload, device->mac)) continue;
        device->addr = to;
        return true;
      }
    }
    error_ = "no device answers at " + name + send_error;
    return false;
  }
  uint8_t mac[6];
  if (!parse_mac(name, mac)) {
    error_ = "not an IPv4 or MAC address: " + name;
    return false;
  }
  for (const Device& d : discover()) {
    if (std::memcmp(d.mac, mac, 6) == 0) {
      *device = d;
      return true;
    }
  }
  error_ = "no device with MAC " + name + " answers" + (broadcast_note_.empty() ? "" : " (" + broadcast_note_ + ")");
  return false;
}

bool MonitorLink::request(const Device& device, const std::string& command, Reply* reply) {
  // All attempts share one tag, so a late reply to the first still satisfies the second. The
  // device may therefore receive the same command more than once.
  const std::string tag = "|z" + std::to_string(next_tag_++);
  const std::string payload = addressed(device, command) + tag;
  for (int attempt = 0; attempt <= options_.retries; ++attempt) {
    // A failed send uses up an attempt without waiting, as no reply can be due.
    if (!send_to_device(device, payload)) continue;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
    std::string in;
    sockaddr_in from{};
    while (receive(&in, &from, remaining_ms(deadline))) {
      // Replies to earlier attempts or requests, and notifications, are
      // passed over.
      if (!from_device(device, in, from) || in.size() < MAC_PREFIX + 1 + tag.size() ||
          in.compare(in.size() - tag.size(), tag.size(), tag) != 0)
        continue;
      // For tag "|z7" and a 32-byte reply ending in "Aabc|z7", the code is byte 25 and the body
      // starts at 26 with 32 - 25 - 1 - 3 = 3 characters, "abc". The size test above keeps this
      // subtraction from wrapping.
      reply->code = in[MAC_PREFIX];
      reply->body = in.substr(MAC_PREFIX + 1, in.size() - MAC_PREFIX - 1 - tag.size());
      return true;
    }
  }
  return false;
}

bool MonitorLink::send_untagged(const Device& device, const std::string& command) {
  return send_to_device(device, addressed(device, command));
}

// Nothing ties the result to a particular request: the next datagram from the device is returned,
// a "J" notification included, and a tag would stay in the body.
bool MonitorLink::receive_from(const Device& device, Reply* reply, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::string in;
  sockaddr_in from{};
  while (receive(&in, &from, remaining_ms(deadline))) {
    if (!from_device(device, in, from) || in.size() < MAC_PREFIX + 1) continue;
    reply->code = in[MAC_PREFIX];
    reply->body = in.substr(MAC_PREFIX + 1);
    return true;
  }
  return false;
}

// Replies with other codes that arrive during the wait are consumed and dropped, so call this when
// no reply is still expected.
bool MonitorLink::wait_notification(const Device& device, std::string* status, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Reply r;
  while (receive_from(device, &r, remaining_ms(deadline))) {
    if (r.code == 'J') {
      *status = "J" + r.body;
      return true;
    }
  }
  return false;
}

}  // namespace zelkctl
