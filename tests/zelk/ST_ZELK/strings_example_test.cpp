// The strings example, assembled from its source: its system-init handler
// builds its lines of text through the string, date, float and long calls,
// and on the device it answers the kernel's UDP sockets with numbers in text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/fresh_runtime.h"
#include "tests/support/net_rig.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/test_image.h"
#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

zasm::Result assemble_example() { return zasm::assemble_file(ZELK_SOURCE_DIR "/examples/strings/strings.zs"); }

TEST(StringsExample, SystemInitBuildsItsLines) {
  const zasm::Result r = assemble_example();
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_TRUE(r.warnings.empty());
  zelk::test::fresh_runtime();
  zelk::test::write_app_image(r.image);
  project.max_app_size = FLASH_SIZE / FLASH_BLOCK_SIZE;
  ASSERT_EQ(init_tb_proj(), PROJ_LOADED);

  const uint8_t sys_init[] = {0x01};
  ASSERT_EQ(ev2_fifo_in(sys_init), 0);
  os_api_proc2_start();
  int steps = 0;
  while (os_api_proc2_step() == Proc2Step::busy && ++steps < 100000) {
  }
  EXPECT_EQ(syscall_state.pm_stat, 0);

  using zelk::test::SyscallCall;
  EXPECT_EQ(SyscallCall::text(r["date_line"]), "2026-12-18 Fri, day 9848");
  EXPECT_EQ(SyscallCall::text(r["circle_line"]), "r = 2.5: area 19.635 = 1.9635e+001");
  EXPECT_EQ(SyscallCall::text(r["long_line"]), "2^31 = 2147483648 = &h80000000, signed -2147483648");
}

// A peer socket's datagram to port 5001 and the device's answer (retrying a
// lost datagram a few times); "" when none came.
std::string ask(int fd, const std::string& text) {
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(5001);
  inet_pton(AF_INET, zelk::test::NetRig::DEVICE_IP, &device.sin_addr);
  // Each attempt sends again and waits up to 2 seconds, so a silent device costs about 6 seconds
  // per question.
  for (int attempt = 0; attempt < 3; ++attempt) {
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&device), sizeof device);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) continue;
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A datagram of zero length also counts as an answer, and the caller can't tell it from no
    // answer.
    if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  }
  return "";
}

TEST(StringsExample, AnswersDatagramsWithTheirNumberInText) {
  const std::string why = zelk::test::net_rig_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const zasm::Result r = assemble_example();
  ASSERT_TRUE(r.ok()) << r.error_text();
  zelk::test::NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.start(r.image)) << rig.error();
  // Waiting for the ping keeps the first questions from using up their attempts while the device
  // is still starting.
  ASSERT_TRUE(rig.wait_for_ping(zelk::test::NetRig::DEVICE_IP)) << rig.log();
  const auto result = rig.in_peer([] {
    // The rows cover the edges of the conversion: 0.1 becomes the single-precision value just
    // below it, not the nearest one, -1e10 stops at the lowest signed 32-bit number, 1e40 exceeds
    // the float range, and an empty datagram reads as zero.
    const struct {
      const char* text;
      const char* answer;
    } cases[] = {
        {"2.5", "2.5 = 2.5e+000 ~ 2\n"},
        {"0.1\n", "0.0999999940395355224609375 = 1e-001 ~ 0\n"},
        {"-1e10", "-1e+010 = -1e+010 ~ -2147483648\n"},
        {"1e40", "out of range\n"},
        {"", "0 = 0e+000 ~ 0\n"},
    };
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    std::string failures;
    for (const auto& c : cases) {
      const std::string got = ask(fd, c.text);
      if (got != c.answer) failures += std::string("'") + c.text + "' answered '" + got + "'; ";
    }
    close(fd);
    return failures.empty() ? std::string("ok") : failures;
  });
  // A peer that returns no result gives "peer failed", which can't equal "ok".
  EXPECT_EQ(result.value_or("peer failed"), "ok") << rig.log();
}

}  // namespace
