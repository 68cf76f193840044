// A user-space link between the device and the peer of a rig made with
// NetRig::Link::middle: a thread of the test process whose packet sockets
// live in the middle namespace copies frames between "mdev" and "mpeer",
// dropping, holding back (reordering) and duplicating IPv4 frames with
// seeded, repeatable decisions. ARP and other frames always pass, so the
// two ends find each other whatever the impairment.
//
//   NetRig rig(NetRig::Link::middle);
//   LossyLink link(rig, 7);                 // transparent at first
//   ASSERT_TRUE(link.ok()) << link.error();
//   link.set({.loss = 0.1});                // 10% of IPv4 frames lost
//   link.set({.drop_all = true});           // the cable cut
//   link.set({.cut_after = 400});           // the cable cut after 400 frames
//
// The thread ends with the object, or after `lifetime` at the latest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/net_rig.h"

namespace zelk::test {

struct Impairment {
  double loss = 0;       // share of IPv4 frames dropped
  double reorder = 0;    // share held back and sent after the next frame
  double duplicate = 0;  // share sent twice
  bool drop_all = false;
  // Non-zero: every IPv4 frame is dropped once this many frames have been
  // forwarded (a cut at a fixed point of a transfer, however fast it runs).
  uint64_t cut_after = 0;
  // The cut drops only the device's frames: the peer's data still arrives,
  // so the device surely has unacknowledged bytes of its own to resend.
  bool cut_device_side = false;
};

struct LinkCounts {
  uint64_t forwarded = 0;  // frames sent on (duplicates included)
  uint64_t dropped = 0;
  uint64_t reordered = 0;
  uint64_t duplicated = 0;
  uint64_t oversize = 0;  // frames longer than Ethernet allows: not forwarded
  uint64_t failed = 0;    // sends the kernel refused
  int last_error = 0;     // errno of the last refused send
};

class LossyLink {
 public:
  LossyLink(const NetRig& rig, uint64_t seed, std::chrono::seconds lifetime = std::chrono::seconds(600));
  ~LossyLink();
  LossyLink(const LossyLink&) = delete;
  LossyLink& operator=(const LossyLink&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void set(const Impairment& impairment);
  LinkCounts counts() const;

 private:
  void run(int ns_fd, std::chrono::seconds lifetime);

  std::string error_;
  mutable std::mutex mutex_;  // impairment_ and counts_
  Impairment impairment_;
  LinkCounts counts_;
  uint64_t seed_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};  // 1 running, -1 failed
  std::thread thread_;
};

}  // namespace zelk::test
