// The own stack on a fake interface: frames fed in one at a time through
// the OS loop's input step, frames sent captured; the socket table reset,
// with circular buffers placed in data memory for the tests' sockets.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "net/packet_if.h"
#include "net/sock_table.h"

namespace zelk::test {

using Bytes = std::vector<uint8_t>;

inline constexpr std::array<uint8_t, 6> OWN_MAC = {0x02, 0, 0, 0, 0, 0x0A};
inline constexpr std::array<uint8_t, 6> PEER_MAC = {0x02, 0, 0, 0, 0, 0x01};
inline constexpr std::array<uint8_t, 6> BCAST_MAC = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr std::array<uint8_t, 4> OWN_IP = {192, 0, 2, 10};
inline constexpr std::array<uint8_t, 4> PEER_IP = {192, 0, 2, 1};

class FakeNicTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Feeds one frame (from eth0, or from lo) and runs the loop's input step
  // on it.
  void deliver(const Bytes& frame, bool from_lo = false);
  // Queues a frame for the reader without processing it.
  void queue_frame(const Bytes& frame, bool from_lo = false);
  // Frames the stack sent since the last call.
  std::vector<Bytes> take_sent();
  // Gives socket s rx and tx buffers of `pages` pages each.
  void give_buffers(uint8_t s, uint32_t pages);
  // A UDP socket accepting any peer on `port`.
  void udp_socket(uint8_t s, uint16_t port, uint32_t pages = 4);
  // The VM event records queued since the last call.
  std::vector<Bytes> vm_events();
  std::vector<uint16_t> os_events();
  // The committed contents of a buffer (without consuming them).
  static Bytes contents(uint32_t handle);

  uint32_t next_handle_ = 0x2000;
};

// Frame builders.
Bytes eth(const std::array<uint8_t, 6>& dst, const std::array<uint8_t, 6>& src, uint16_t type, const Bytes& payload);
Bytes ipv4(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst, uint8_t proto, const Bytes& payload);
Bytes udp(const std::array<uint8_t, 4>& src, const std::array<uint8_t, 4>& dst, uint16_t sport, uint16_t dport,
          const Bytes& data, bool checksum = true);
Bytes icmp_echo(const Bytes& data, uint8_t type = 8);
Bytes udp_frame(uint16_t sport, uint16_t dport, const Bytes& data, const std::array<uint8_t, 6>& dst_mac = OWN_MAC,
                const std::array<uint8_t, 4>& dst_ip = OWN_IP);
Bytes pattern(size_t n);
// One's-complement sum of bytes (folded).
uint16_t ones_sum(const uint8_t* p, size_t n, uint32_t start = 0);

}  // namespace zelk::test
