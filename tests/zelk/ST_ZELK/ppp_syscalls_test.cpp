// The ppp, pppoe and gprs objects through their dispatch slots: property
// limits and address texts, the defaults at VM start, and the start calls'
// parameters reaching the host's files (with the stand-in systemctl).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/temp_dir.h"
#include "vm/object_defaults.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_ppp.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

class PppSyscallTest : public ::testing::Test {
 protected:
  void SetUp() override { zelk::test::fresh_runtime(); }
  void TearDown() override { zelk::test::fresh_runtime(); }

  static std::string get_text(const char* name) {
    SyscallCall sc;
    const uint32_t r = sc.var(0, 2 + 40);
    user_buffer[r + 1] = 40;
    sc.call(name);
    return SyscallCall::text(r);
  }
  static void set_text(const char* name, const std::string& text) {
    SyscallCall sc;
    sc.str(0, text);
    sc.call(name);
  }
};

TEST_F(PppSyscallTest, SettersStoreTheValueCutToItsLimit) {
  struct Case {
    const char* getter;
    const char* setter;
    uint32_t size, value, stored;
  };
  const Case cases[] = {
      {"p2_sc_ppp_enabled_g", "p2_sc_ppp_enabled_s", 1, 7, 1},
      {"p2_sc_ppp_portnum_g", "p2_sc_ppp_portnum_s", 1, 2, 2},
      {"p2_sc_ppp_portnum_g", "p2_sc_ppp_portnum_s", 1, 9, 3},
      {"p2_sc_pppoe_sessionid_g", "p2_sc_pppoe_sessionid_s", 2, 0xBEEF, 0xBEEF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setter);
    set_value(c.setter, c.value, c.size);
    EXPECT_EQ(get_value(c.getter, c.size, 0), c.stored);
  }
  EXPECT_EQ(os_api_ppp_enabled(), 1);
}

TEST_F(PppSyscallTest, AddressesAsDottedDecimalAndThePppAddressFixedWhileEnabled) {
  set_text("p2_sc_pppoe_acmac_s", "2.0.0.0.0.172");
  EXPECT_EQ(get_text("p2_sc_pppoe_acmac_g"), "2.0.0.0.0.172");
  EXPECT_EQ(ppp_state.pppoe_acmac[5], 172);
  set_text("p2_sc_pppoe_ip_s", "192.0.2.20");
  EXPECT_EQ(get_text("p2_sc_pppoe_ip_g"), "192.0.2.20");

  set_text("p2_sc_ppp_ip_s", "192.0.2.30");
  EXPECT_EQ(get_text("p2_sc_ppp_ip_g"), "192.0.2.30");
  set_value("p2_sc_ppp_enabled_s", 1, 1);
  set_text("p2_sc_ppp_ip_s", "192.0.2.31");
  EXPECT_EQ(get_text("p2_sc_ppp_ip_g"), "192.0.2.30") << "ignored while PPP is enabled";
}

TEST_F(PppSyscallTest, DefaultsAtVmStartAndTheBufferSize) {
  set_value("p2_sc_ppp_portnum_s", 2, 1);
  set_value("p2_sc_pppoe_sessionid_s", 5, 2);
  set_text("p2_sc_pppoe_acmac_s", "1.2.3.4.5.6");
  set_text("p2_sc_pppoe_ip_s", "192.0.2.20");
  ppp_proc2_defaults();
  EXPECT_EQ(get_value("p2_sc_ppp_portnum_g", 1, 0), 0u);
  EXPECT_EQ(get_value("p2_sc_pppoe_sessionid_g", 2, 0), 0u);
  EXPECT_EQ(get_text("p2_sc_ppp_ip_g"), "1.0.0.1");
  EXPECT_EQ(get_text("p2_sc_pppoe_ip_g"), "0.0.0.0");
  EXPECT_EQ(get_text("p2_sc_pppoe_acmac_g"), "0.0.0.0.0.0");

  const uint16_t saved = buff_state.ppp_buff_size;
  buff_state.ppp_buff_size = 3;
  EXPECT_EQ(get_value("p2_sc_ppp_buffsize_get", 4, 0), 768u);
  buff_state.ppp_buff_size = saved;
}

// Adds a temporary directory tree that stands for the host's file system, with the templates the
// start calls fill in and an empty pap-secrets file.
class HostLinkSyscallTest : public PppSyscallTest {
 protected:
  void SetUp() override {
    PppSyscallTest::SetUp();
    for (const char* dir : {"opt/kzp-shared/gprs-tpl", "etc/ppp/peers", "etc/chatscripts", "lib/systemd/system",
                            "usr/bin"})
      fs::create_directories(root_ / dir);
    // The link puts the test program where systemctl is looked up. It appends its name and
    // arguments, separated by tabs, to tool-calls, which the test reads back.
    fs::create_symlink(std::string(ZELK_TEST_PROGRAMS_DIR) + "/ppp_tool", root_ / "usr/bin/systemctl");
    // A fatal failure in SetUp keeps the test body from running, so a missing template is reported
    // here and not as a wrong output file later.
    ASSERT_TRUE(write_file(root_ / "opt/kzp-shared/gprs-tpl/gprs.template", "/dev/{T.TTY}\n{T.user}\n"));
    ASSERT_TRUE(write_file(root_ / "opt/kzp-shared/gprs-tpl/chat.template", "{T.CHAT}\n"));
    ASSERT_TRUE(write_file(root_ / "opt/kzp-shared/gprs-tpl/pppoe.template", "{T.TTY} {T.user}\n"));
    ASSERT_TRUE(write_file(root_ / "opt/kzp-shared/gprs-tpl/pppoe@.service", "x\n"));
    ASSERT_TRUE(write_file(root_ / "etc/ppp/pap-secrets", ""));
    // Sets the root under which the calls look for their files. TearDown removes the variable so
    // that later tests do not keep using this fixture's directory.
    setenv("ZELK_ROOT", root_.path().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZELK_ROOT");
    PppSyscallTest::TearDown();
  }
  std::string file(const std::string& rel) { return read_file(root_ / rel); }

  TempDir root_;
};

TEST_F(HostLinkSyscallTest, StartCallsTakeTheirTextsInOrder) {
  SyscallCall gprs;
  const char* texts[] = {"user", "pass", "ttyO5", "ATZ", "apn.example", "*99#"};
  // Each string parameter takes four bytes, so the six texts sit at offsets 0, 4, 8, 12, 16 and
  // 20, in the order user, password, device, init command, APN and dial number.
  for (uint32_t i = 0; i < 6; ++i) gprs.str(4 * i, texts[i]);
  gprs.call("p2_sc_gprs_start");
  // {T.TTY} becomes the device name, and {T.user} becomes a whole option, the word "user" followed
  // by the name.
  EXPECT_EQ(file("etc/ppp/peers/Plzelk"), "/dev/ttyO5\nuser user\n");
  // The init command, APN and number become one chat line each, after a fixed ATE0 line.
  EXPECT_EQ(file("etc/chatscripts/Plzelk.chat"),
            "OK\t\tATE0\nOK\t\tATZ\nOK\t\t'AT+cgdcont=1, \"IP\", \"apn.example\"'\nOK\t\tATD*99#\n");
  EXPECT_EQ(file("etc/ppp/pap-secrets"), "user\t*\tpass\t*\n");
  SyscallCall().call("p2_sc_gprs_stop");
  // The file keeps the calls in order, so this checks both that stop follows start and that both
  // name the same unit instance.
  EXPECT_EQ(file("tool-calls"), "systemctl\tstart\tppp@Plzelk\nsystemctl\tstop\tppp@Plzelk\n");

  SyscallCall pppoe;
  pppoe.str(0, "isp");
  pppoe.str(4, "pw");
  // Interface 1 shows up as wlan0 in the peers file.
  pppoe.u8(8, 1);
  pppoe.call("p2_sc_pppoe_start");
  EXPECT_EQ(file("etc/ppp/peers/pppoe-lzelk"), "wlan0 user isp\n");
}

TEST_F(HostLinkSyscallTest, LinkWithoutInterfaceHasNoAddressAndNoCounts) {
  EXPECT_EQ(get_text("p2_sc_gprs_ip"), "0.0.0.0");
  EXPECT_EQ(get_text("p2_sc_pppoe_ip"), "0.0.0.0");
  for (const char* name : {"p2_sc_gprs_rx", "p2_sc_gprs_tx", "p2_sc_pppoe_rx", "p2_sc_pppoe_tx"})
    EXPECT_EQ(get_value(name, 4, 0), 0u) << name;
}

}  // namespace
}  // namespace zelk::test
