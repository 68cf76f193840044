// The packet sockets' sending thread, on lo in a network namespace of its
// own: every frame put arrives, whole and in order, also when the ring is
// full many times over and when the thread is stopped right after the puts.
#include "src/packet_socket_tx.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "src/packet_socket.h"

namespace zelk::test {
namespace {

constexpr uint16_t TEST_TYPE = 0x88B5;  // local experimental Ethertype
constexpr uint32_t FRAMES = 5 * PACKET_TX_SLOTS + 7;

// Frame k: broadcast, the test type, its number, then a length and bytes
// that change with k.
std::vector<uint8_t> frame_of(uint32_t k) {
  std::vector<uint8_t> f(ETHER_HDR_LEN + 4 + (k * 37) % 1400);
  std::memset(f.data(), 0xFF, 6);
  f[12] = TEST_TYPE >> 8;
  f[13] = TEST_TYPE & 0xFF;
  std::memcpy(f.data() + ETHER_HDR_LEN, &k, 4);
  for (size_t i = ETHER_HDR_LEN + 4; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7 + k);
  return f;
}

bool lo_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                  (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP), ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
  if (fd >= 0) close(fd);
  return up;
}

// The child's checks; its exit status: 0 all good, 1 a put refused, 2 a
// frame missing, wrong or out of order, 3 a put after the stop taken,
// 10 to 12 no namespace or sockets.
int send_and_check() {
  if (unshare(CLONE_NEWNET) != 0 || !lo_up()) return 10;
  const int lo = static_cast<int>(if_nametoindex("lo"));
  const int rx = packet_socket_open(lo);
  const int tx = socket(AF_PACKET, SOCK_RAW, 0);
  const int big = 64 << 20;
  if (rx < 0 || tx < 0 || setsockopt(rx, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) return 11;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = lo;
  to.sll_halen = 6;
  std::memset(to.sll_addr, 0xFF, 6);

  auto q = std::make_unique<PacketTxQueue>();
  if (!packet_tx_start(*q)) return 12;
  for (uint32_t k = 0; k < FRAMES; ++k) {
    const std::vector<uint8_t> f = frame_of(k);
    if (!packet_tx_put(*q, tx, to, f.data(), static_cast<uint32_t>(f.size()))) return 1;
  }
  packet_tx_stop(*q);
  const std::vector<uint8_t> late = frame_of(0);
  if (packet_tx_put(*q, tx, to, late.data(), static_cast<uint32_t>(late.size()))) return 3;

  std::vector<uint8_t> buf(2048);
  uint32_t next = 0;
  for (;;) {
    const PacketFrame got = packet_socket_receive(rx, buf.data(), buf.size());
    if (got.len <= 0) break;
    if (got.outgoing || got.len < ETHER_HDR_LEN || buf[12] != TEST_TYPE >> 8 || buf[13] != (TEST_TYPE & 0xFF)) continue;
    const std::vector<uint8_t> want = frame_of(next);
    if (static_cast<size_t>(got.len) != want.size() || std::memcmp(buf.data(), want.data(), want.size()) != 0) return 2;
    ++next;
  }
  return next == FRAMES ? 0 : 2;
}

TEST(PacketTxTest, EveryFramePutLeavesWholeAndInOrderThroughAFullRing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(send_and_check());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10 && WEXITSTATUS(status) <= 12) GTEST_SKIP() << "no network namespace with packet sockets here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: put refused, 2: frame missing, wrong or out of order, 3: put after stop";
}

}  // namespace
}  // namespace zelk::test
