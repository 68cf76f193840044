// End to end: the i2c-sensor example in the network rig reads the sample
// virtual board's I2C device through the ssi object; `zelkctl board` sets
// the device's registers from outside and a peer asks over UDP.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/net_rig.h"

namespace zelk::test {
namespace {

std::string board_request(const std::string& dir, const std::string& request) {
  const std::string command = std::string(ZELK_TOOLS_DIR) + "/zelkctl -C " + dir + " board " + request + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  ::pclose(pipe);
  return out;
}

TEST(SsiProcessTest, ExampleReadsTheBoardsI2cDeviceForAPeer) {
  if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/examples/i2c-sensor/i2c-sensor.zs");
  ASSERT_TRUE(rig.start_source(std::string(std::istreambuf_iterator<char>(in), {}))) << rig.error();
  ASSERT_TRUE(rig.wait_for_ping(NetRig::DEVICE_IP)) << rig.log();

  const std::string ask = "echo x | socat -t3 - UDP:" + std::string(NetRig::DEVICE_IP) + ":5002";
  EXPECT_EQ(rig.peer_run(ask).output, "&h0") << rig.log();
  board_request(rig.work_dir(), "i2c 1 0x48 set 0 0x19 0x80");
  EXPECT_EQ(board_request(rig.work_dir(), "i2c 1 0x48 get 0 2"), "19 80\n");
  EXPECT_EQ(rig.peer_run(ask).output, "&h1980") << rig.log();
  EXPECT_EQ(board_request(rig.work_dir(), "i2c 1 0x48 nack"), "");
  EXPECT_EQ(rig.peer_run(ask).output, "&h0") << "a device that does not answer reads as zeros";
  EXPECT_EQ(rig.log().find("Sanitizer"), std::string::npos) << rig.log();
}

}  // namespace
}  // namespace zelk::test
