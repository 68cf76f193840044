// The network test rig: a private pair of network namespaces joined by a
// veth pair, a working directory and host root for the runtime, and the
// runtime started inside with an application.
//
//   device namespace  "zr<pid>d<n>": eth0 = 192.0.2.2/24 (the board's own
//                     Linux), lo up; the runtime runs here and its stack
//                     takes the address the application sets (192.0.2.10 by
//                     convention, NetRig::DEVICE_IP).
//   peer namespace    "zr<pid>p<n>": peer0 = 192.0.2.1/24, lo up; the test's
//                     side: commands (peer_run), sockets in a forked child
//                     (in_peer), crafted frames (AF_PACKET on peer0).
//   middle namespace  "zr<pid>m<n>", only with NetRig::Link::middle: eth0's
//                     pair is "mdev" there and peer0's pair "mpeer", both
//                     up without addresses; nothing crosses until a
//                     forwarder copies frames between them (lossy_link.h).
//
// Everything is removed by the destructor (the runtime and its children are
// killed by process group, then the namespaces deleted, which deletes the
// veth pair). A rig left by a test program that was killed is removed by the
// next rig (namespaces of dead test pids are swept at construction).
// Addresses come from 192.0.2.0/24 only; nothing touches the machine's own
// network namespace. Needs root: use net_rig_unavailable() to skip.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace zelk::test {

// Why the rig cannot run here ("" when it can).
std::string net_rig_unavailable();

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not end normally in time
  std::string output;  // standard output and error
};

class NetRig {
 public:
  static constexpr const char* PEER_IP = "192.0.2.1";
  static constexpr const char* DEVICE_HOST_IP = "192.0.2.2";
  static constexpr const char* DEVICE_IP = "192.0.2.10";
  static constexpr const char* PEER_IF = "peer0";

  static constexpr const char* MIDDLE_DEVICE_IF = "mdev";
  static constexpr const char* MIDDLE_PEER_IF = "mpeer";

  // direct: eth0 and peer0 are one veth pair. middle: each has its pair in
  // a middle namespace, where a forwarder joins them.
  enum class Link { direct, middle };

  explicit NetRig(Link link = Link::direct);
  ~NetRig();
  NetRig(const NetRig&) = delete;
  NetRig& operator=(const NetRig&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& device_ns() const { return device_ns_; }
  const std::string& peer_ns() const { return peer_ns_; }
  const std::string& middle_ns() const { return middle_ns_; }  // "" for a direct link
  const std::string& work_dir() const { return work_dir_; }
  const std::string& host_root() const { return host_root_; }
  // eth0's hardware address in the device namespace (the stack's own MAC),
  // "aa:bb:cc:dd:ee:ff".
  std::string device_mac() const;
  std::array<uint8_t, 6> device_mac_bytes() const;

  // Writes the project image into a fresh flash image in the working
  // directory and starts the runtime in the device namespace. False when it
  // could not be started.
  bool start(std::span<const uint8_t> project_image, std::vector<std::pair<std::string, std::string>> env = {});
  // Assembles `source` (zasm) and starts it; false (with the errors in
  // error()) when it does not assemble.
  bool start_source(const std::string& source);
  ZelkProcess& zelk() { return *zelk_; }
  std::string log() const { return zelk_ ? zelk_->log() : ""; }

  // Runs `command` through sh in the peer (or device) namespace, bounded
  // by `timeout`.
  CommandResult peer_run(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  CommandResult device_run(const std::string& command, std::chrono::seconds timeout = std::chrono::seconds(30)) const;

  // Runs `fn` in a forked child that has entered the peer namespace; what
  // it returns comes back as the result (nullopt when the child failed or
  // overran `timeout` and was killed).
  std::optional<std::string> in_peer(const std::function<std::string()>& fn,
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // The same in the device namespace (the board's own Linux).
  std::optional<std::string> in_device(const std::function<std::string()>& fn,
                                       std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // Starts `fn` in a forked child in the device namespace and leaves it
  // running until the rig ends (a listener holding a port, say).
  bool background_in_device(const std::function<void()>& fn);

  // Polls the kernel's ping from the peer until one echo of `size` data
  // bytes to `ip` is answered.
  bool wait_for_ping(const std::string& ip, std::chrono::seconds timeout = std::chrono::seconds(30),
                     int size = 56) const;

  // Removes the namespaces of rigs whose test program has ended.
  static void sweep_stale();

 private:
  bool sh(const std::string& command);
  bool make_direct_link();
  bool make_middle_link(const std::string& n);
  std::optional<std::string> in_namespace(const std::string& ns, const std::function<std::string()>& fn,
                                          std::chrono::seconds timeout) const;

  std::string error_;
  std::string device_ns_;
  std::string peer_ns_;
  std::string middle_ns_;
  TempDir dir_;
  std::string work_dir_;
  std::string host_root_;
  std::unique_ptr<ZelkProcess> zelk_;
  std::vector<pid_t> background_;
};

// Runs `command` through sh with output captured, bounded by `timeout`.
CommandResult run_command(const std::string& command, std::chrono::seconds timeout);

}  // namespace zelk::test
