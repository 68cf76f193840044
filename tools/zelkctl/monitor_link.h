// zelkctl's side of the monitor protocol: UDP datagrams to port 65535,
// requests addressed by the device's MAC, replies matched to their request
// by a tag ("|z<n>"), lost datagrams sent again.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zelkctl {

struct LinkOptions {
  std::string broadcast = "255.255.255.255";
  std::string bind_ip;  // source address; any when empty
  uint16_t port = 65535;
  int timeout_ms = 300;  // per attempt
  int retries = 5;       // attempts after the first
};

struct Device {
  uint8_t mac[6] = {};
  sockaddr_in addr{};
  std::string mac_text() const;   // "0.1.2.3.4.200", as the protocol writes it
  std::string mac_shown() const;  // "00:01:02:03:04:c8", as people type it
  std::string ip_text() const;
};

// A reply: its code letter and what follows it (tag removed).
struct Reply {
  char code = 0;
  std::string body;
};

class MonitorLink {
 public:
  explicit MonitorLink(const LinkOptions& options);
  ~MonitorLink();
  MonitorLink(const MonitorLink&) = delete;
  MonitorLink& operator=(const MonitorLink&) = delete;

  // False (with error()) when no socket could be set up.
  bool open();
  const std::string& error() const { return error_; }
  const LinkOptions& options() const { return options_; }
  // What the last broadcast could not reach ("" when it went out).
  const std::string& broadcast_note() const { return broadcast_note_; }

  // Every device that answers "_?" within one timeout (broadcast, sent
  // retries + 1 times).
  std::vector<Device> discover();
  // A device named by IPv4 address or by MAC ("0.1.2.3.4.200" or
  // "00:01:02:03:04:c8"); false with error() when none answers.
  bool resolve(const std::string& name, Device* device);

  // One request to the device, sent again until its reply arrives; false
  // when every attempt timed out.
  bool request(const Device& device, const std::string& command, Reply* reply);
  // For pipelined uploads: a request without a tag, and any reply from
  // the device within timeout_ms (false when none).
  bool send_untagged(const Device& device, const std::string& command);
  bool receive_from(const Device& device, Reply* reply, int timeout_ms);
  // An unsolicited status ("J") from the device within timeout_ms.
  bool wait_notification(const Device& device, std::string* status, int timeout_ms);

 private:
  bool send_to(const sockaddr_in& to, const std::string& payload);
  // To the broadcast address; when the limited broadcast 255.255.255.255
  // cannot be sent (no default route), to each interface's own broadcast
  // address. What failed is kept for the "no device answers" message.
  bool send_broadcast(const std::string& payload);
  bool send_to_device(const Device& device, const std::string& payload);
  // A datagram within timeout_ms: its payload and sender.
  bool receive(std::string* payload, sockaddr_in* from, int timeout_ms);

  LinkOptions options_;
  int fd_ = -1;
  uint32_t next_tag_ = 1;
  std::string error_;
  std::string broadcast_note_;  // what the last broadcast could not reach
};

// "0.1.2.3.4.200" or "00:01:02:03:04:c8" to six bytes.
bool parse_mac(const std::string& text, uint8_t mac[6]);
// What a reply code means, in words.
const char* explain_reply(char code);

}  // namespace zelkctl
