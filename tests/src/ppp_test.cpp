// The PPP link monitor against a stand-in "ifconfig" found first on PATH.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ppp.h"
#include "tests/support/temp_dir.h"
#include "zelk/OS_API/src/os_api_events.h"

namespace zelk::test {
namespace {

class PppMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ASSERT_TRUE(write_file(bin_ / "ifconfig", "#!/bin/sh\ncat " + bin_ / "interfaces" + "\n"));
    ASSERT_EQ(chmod((bin_ / "ifconfig").c_str(), 0755), 0);
    setenv("PATH", (bin_.path() + ":" + saved_path_).c_str(), 1);
    ppp_host.gprs_up = 0;
    ppp_host.pppoe_up = 0;
    ev2_fifo_init();
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  void interfaces(const std::string& text) { ASSERT_TRUE(write_file(bin_ / "interfaces", text)); }

  static std::vector<int> events() {
    std::vector<int> codes;
    uint8_t record[EV2_RECORD_MAX];
    while (ev2_fifo_out(record) == 0) codes.push_back(record[0]);
    return codes;
  }

  TempDir bin_;
  std::string saved_path_;
};

TEST_F(PppMonitorTest, EachLinkChangeQueuesItsEvent) {
  interfaces("eth0: flags=4163<UP>\nppp250: flags=4305<UP,POINTOPOINT>\n");
  ppp_monitor_pass();
  EXPECT_EQ(ppp_host.gprs_up, 1);
  EXPECT_EQ(ppp_host.pppoe_up, 0);
  EXPECT_EQ(events(), std::vector<int>{0x30});

  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{}) << "no change, no event";

  interfaces("ppp350: flags=4305<UP,POINTOPOINT>\n");
  ppp_monitor_pass();
  EXPECT_EQ(events(), (std::vector<int>{0x31, 0x32}));
}

TEST_F(PppMonitorTest, InterfaceListThatCannotBeReadCountsAsDown) {
  ppp_host.gprs_up = 1;
  ppp_host.pppoe_up = 1;
  setenv("PATH", (bin_ / "nothing-here").c_str(), 1);
  ppp_monitor_pass();
  EXPECT_EQ(events(), (std::vector<int>{0x31, 0x33}));
}

}  // namespace
}  // namespace zelk::test
