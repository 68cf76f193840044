// lsock system calls that need no network: properties, the local port list,
// the timeout counter, and the host address configuration against stand-in
// tools and files under a temporary ZELK_ROOT.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/fresh_runtime.h"
#include "tests/support/syscall_fixture.h"
#include "tests/support/temp_dir.h"
#include "zelk/OS_API/src/os_api_io_buffer.h"
#include "zelk/OS_API/src/os_api_lsock.h"
#include "zelk/OS_API/src/os_api_proc1.h"

namespace {

using zelk::test::get_text;
using zelk::test::get_value;
using zelk::test::read_file;
using zelk::test::set_text;
using zelk::test::set_u8;
using zelk::test::SyscallCall;
using zelk::test::TempDir;
using zelk::test::write_file;

class LsockSyscallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelk::test::fresh_runtime();
    os_api_lsock_initialize_buffers();
    os_api_lsock_initialize_properties();
  }
};

TEST_F(LsockSyscallTest, LocalPortListParsesAndPrintsWithBareCommas) {
  struct Case {
    const char* text;
    const char* stored;
  };
  // Each port keeps its low 16 bits: 70000 - 65536 = 4464. Parsing ends at the first character
  // that does not belong, so "80;81" keeps only 80 and "x80" keeps nothing; a trailing comma adds
  // no entry.
  const Case cases[] = {
      {"80 , 81,  82", "80,81,82"},
      {"  80;81", "80"},
      {"", ""},
      {"65536,70000", "0,4464"},  // low 16 bits
      {"1,2,", "1,2"},
      {"x80", ""},
  };
  for (const Case& c : cases) {
    set_text("p2_sc_lsock_localportlist_s", c.text);
    EXPECT_EQ(get_text("p2_sc_lsock_localportlist_g"), c.stored) << c.text;
  }
  std::string many;
  for (int i = 0; i < 200; ++i) many += std::to_string(10000 + i) + ",";
  // The 255 characters hold 42 entries of six characters and then "100", the start of the next
  // one.
  set_text("p2_sc_lsock_localportlist_s", many.substr(0, 255));
  EXPECT_EQ(get_text("p2_sc_lsock_localportlist_g").size(), 255u);  // cut to the result
  // The cut goes by characters, not by entries, so the second port ends after its first digit.
  EXPECT_EQ(get_text("p2_sc_lsock_localportlist_g", 7), "10000,1");
}

TEST_F(LsockSyscallTest, NumSelectsAtMostSocket254AndMakesItActive) {
  EXPECT_EQ(get_value("p2_sc_lsock_numofsock_g", 1, 0), 255u);
  EXPECT_EQ(lsock_state.socks[0].active, 1);
  EXPECT_EQ(lsock_state.socks[254].active, 0);
  set_u8("p2_sc_lsock_num_s", 255);
  EXPECT_EQ(get_value("p2_sc_lsock_num_g", 1, 0), 254u);
  EXPECT_EQ(lsock_state.socks[254].active, 1);
}

TEST_F(LsockSyscallTest, SettersLimitAndMarkTheListeningForRefresh) {
  set_u8("p2_sc_lsock_num_s", 7);
  LsockRecord& r = lsock_state.socks[7];
  for (const char* setter : {"p2_sc_lsock_inconmode_s", "p2_sc_lsock_reconmode_s"}) {
    r.refresh = 0;
    set_u8(setter, 9);
    EXPECT_EQ(r.refresh, 1) << setter;
  }
  EXPECT_EQ(get_value("p2_sc_lsock_inconmode_g", 1, 0), 3u);
  EXPECT_EQ(get_value("p2_sc_lsock_reconmode_g", 1, 0), 3u);
  set_u8("p2_sc_lsock_protocol_s", 5);
  EXPECT_EQ(get_value("p2_sc_lsock_protocol_g", 1, 0), 1u);

  // inconenabledmaster marks every socket, but only when it changes.
  for (LsockRecord& s : lsock_state.socks) s.refresh = 0;
  set_u8("p2_sc_lsock_inconenabledmaster_s", 1);
  EXPECT_EQ(lsock_state.socks[200].refresh, 0);
  set_u8("p2_sc_lsock_inconenabledmaster_s", 0);
  EXPECT_EQ(lsock_state.socks[200].refresh, 1);

  set_text("p2_sc_lsock_targetip_s", "10.0.0.5");
  EXPECT_EQ(get_text("p2_sc_lsock_targetip_g"), "10.0.0.5");
}

TEST_F(LsockSyscallTest, ProtocolAndStateBoundCallsActOnlyWhenIdle) {
  set_u8("p2_sc_lsock_num_s", 3);
  LsockRecord& r = lsock_state.socks[3];
  set_u8("p2_sc_lsock_protocol_s", LSOCK_UDP);
  EXPECT_NE(r.io->packet_mode, 0);
  set_u8("p2_sc_lsock_protocol_s", LSOCK_TCP);
  EXPECT_EQ(r.io->packet_mode, 0);

  r.state = LSOCK_CONNECTED;
  set_u8("p2_sc_lsock_protocol_s", LSOCK_UDP);
  EXPECT_EQ(r.protocol, LSOCK_TCP);
  SyscallCall rq;
  rq.u16(0, 3);
  rq.var(2, 2);
  rq.call("p2_sc_lsock_rxbuffrq");
  EXPECT_EQ(r.io->rx_pages_requested, 0);
  SyscallCall().call("p2_sc_lsock_connect");
  EXPECT_EQ(r.state, LSOCK_CONNECTED);
  SyscallCall().call("p2_sc_lsock_close");
  EXPECT_EQ(r.state, LSOCK_CLOSING);
  SyscallCall().call("p2_sc_lsock_connect");
  EXPECT_EQ(r.state, LSOCK_CLOSING);
}

TEST_F(LsockSyscallTest, ToutcounterCountsIdleHalfSecondsUpToTheTimeout) {
  LsockRecord& r = lsock_state.socks[0];
  EXPECT_EQ(get_value("p2_sc_lsock_toutcounter_g", 2, 0), 0u);  // nothing exchanged yet
  os_state.sys_timercount.store(1000);
  r.last_exchange = 975;
  EXPECT_EQ(get_value("p2_sc_lsock_toutcounter_g", 2, 0), 1u);  // connectiontout 0: at most 1
  r.connectiontout = 10;
  EXPECT_EQ(get_value("p2_sc_lsock_toutcounter_g", 2, 0), 10u);
  r.connectiontout = 100;
  EXPECT_EQ(get_value("p2_sc_lsock_toutcounter_g", 2, 0), 25u);
}

// Host address configuration: files and tools under a temporary root.
class LsockAddressTest : public LsockSyscallTest {
 protected:
  void SetUp() override {
    LsockSyscallTest::SetUp();
    // Files and tools are looked up below this root, so the host's own network settings are left
    // alone. The directories follow parent first, since mkdir creates one level only.
    setenv("ZELK_ROOT", root_.path().c_str(), 1);
    mkdir((root_ / "etc").c_str(), 0755);
    mkdir((root_ / "etc/systemd").c_str(), 0755);
    mkdir((root_ / "etc/systemd/network").c_str(), 0755);
    mkdir((root_ / "bin").c_str(), 0755);
    mkdir((root_ / "usr").c_str(), 0755);
    mkdir((root_ / "usr/bin").c_str(), 0755);
    tool("usr/bin/systemctl", "echo \"$@\" >> \"$ZELK_ROOT/systemctl.log\"");
  }
  void TearDown() override { unsetenv("ZELK_ROOT"); }
  // Writes a shell script and makes it executable. Calling it again for the same path replaces the
  // tool in the middle of a test.
  void tool(const std::string& path, const std::string& body) {
    ASSERT_TRUE(write_file(root_ / path, "#!/bin/sh\n" + body + "\n"));
    chmod((root_ / path).c_str(), 0755);
  }
  // Two single bytes come first, so the four strings start at offset 2 and the result byte is at
  // 18. It is 0 for success and 1 for failure.
  static uint8_t set_address(uint8_t iface, uint8_t dhcp, const char* ip, const char* mask, const char* gw,
                             const char* dns) {
    SyscallCall c;
    c.u8(0, iface);
    c.u8(1, dhcp);
    c.str(2, ip);
    c.str(6, mask);
    c.str(10, gw);
    c.str(14, dns);
    const uint32_t result = c.var(18, 1, 0xEE);
    c.call("p2_sc_lsock_setaddress");
    return user_buffer[result];
  }
  static std::string iface_text(const char* name, uint8_t iface) {
    SyscallCall c;
    c.u8(0, iface);
    const uint32_t s = c.str(1, "", 255);
    c.call(name);
    return SyscallCall::text(s);
  }
  TempDir root_;
};

TEST_F(LsockAddressTest, SetAddressWritesTheNetworkFileAndRestartsTheService) {
  ASSERT_EQ(set_address(0, 0, "192.0.2.7", "255.255.255.0", "192.0.2.1", ""), 0);
  EXPECT_EQ(read_file(root_ / "etc/systemd/network/wired.network"),
            "[Match]\nName = eth0\n\n[Network]\nAddress=192.0.2.7/24\nGateway=192.0.2.1\n");
  // Checked before the next call, because the log only grows.
  EXPECT_EQ(read_file(root_ / "systemctl.log"), "restart systemd-networkd\n");

  ASSERT_EQ(set_address(1, 0, "192.0.2.8", "255.0.255.0", "192.0.2.1", "192.0.2.53"), 0);
  EXPECT_EQ(read_file(root_ / "etc/systemd/network/wlan0.network"),
            "[Match]\nName = wlan0\n\n[Network]\nAddress=192.0.2.8/-1\nGateway=192.0.2.1\nDNS=192.0.2.53\n");

  // The file is rewritten, not extended: nothing of the earlier static address remains beside the
  // DHCP line.
  ASSERT_EQ(set_address(0, 1, "", "", "", ""), 0);
  EXPECT_EQ(read_file(root_ / "etc/systemd/network/wired.network"), "[Match]\nName = eth0\n\n[Network]\nDHCP=ipv4\n");
}

TEST_F(LsockAddressTest, SetAddressRefusesTextThatWouldAddSettingsAndReportsUnwritableFiles) {
  // The line breaks would turn one address into extra sections of the file, so the text is refused
  // before anything is written.
  EXPECT_EQ(set_address(0, 0, "192.0.2.7\n[Network]\nDNS=203.0.113.1", "255.255.255.0", "192.0.2.1", ""), 1);
  EXPECT_EQ(read_file(root_ / "etc/systemd/network/wired.network"), "");
  // With the directory gone the file cannot be created, even when the test runs as root, where
  // permission bits would not stop it.
  rmdir((root_ / "etc/systemd/network").c_str());
  EXPECT_EQ(set_address(0, 1, "", "", "", ""), 1);
  EXPECT_EQ(read_file(root_ / "systemctl.log"), "");  // nothing was run
}

TEST_F(LsockAddressTest, NetmaskPrefixes) {
  // 240 is 11110000 in binary, so the prefix is 24 + 4 = 28. A mask with a gap and text that is no
  // mask both give -1, which keeps them distinct from the valid prefix 0.
  EXPECT_EQ(lsock_netmask_prefix("255.255.255.240"), 28);
  EXPECT_EQ(lsock_netmask_prefix("0.0.0.0"), 0);
  EXPECT_EQ(lsock_netmask_prefix("255.255.255.255"), 32);
  EXPECT_EQ(lsock_netmask_prefix("255.0.255.0"), -1);
  EXPECT_EQ(lsock_netmask_prefix("mask"), -1);
}

TEST_F(LsockAddressTest, AddressesComeFromTheRouteListing) {
  tool("bin/ip", R"(test "$1" = r || exit 1
cat <<'END'
default via 192.0.2.1 dev eth0 proto static
default via 198.51.100.1 dev wlan0
192.0.2.0/28 dev eth0 proto kernel scope link src 192.0.2.7
198.51.100.0/0 dev wlan0 proto kernel scope link src 198.51.100.9
END)");
  EXPECT_EQ(iface_text("p2_sc_lsock_getip", 0), "192.0.2.7");
  EXPECT_EQ(iface_text("p2_sc_lsock_getnetmask", 0), "255.255.255.240");
  EXPECT_EQ(iface_text("p2_sc_lsock_gettw", 0), "192.0.2.1");
  EXPECT_EQ(iface_text("p2_sc_lsock_getip", 1), "198.51.100.9");
  // Prefix 0 is the edge case of the conversion: no bit of the mask may be set.
  EXPECT_EQ(iface_text("p2_sc_lsock_getnetmask", 1), "0.0.0.0");
  EXPECT_EQ(iface_text("p2_sc_lsock_gettw", 1), "198.51.100.1");
  // An interface number other than the two known ones gives an empty text.
  EXPECT_EQ(iface_text("p2_sc_lsock_getip", 2), "");
}

TEST_F(LsockAddressTest, NameServerFromTheLookupToolOutput) {
  // Both layouts of the label: padded with blanks, and with tabs.
  for (const char* server : {"Server:    192.0.2.53", "Server:\\t\\t192.0.2.53"}) {
    // The doubled backslashes leave \t and \n for the shell's printf to expand. The Address line
    // repeats the server with a port suffix, which must not end up in the result.
    tool("usr/bin/nslookup", std::string("printf '") + server + "\\nAddress:\\t192.0.2.53#53\\n'");
    SyscallCall c;
    const uint32_t s = c.str(1, "", 255);
    c.call("p2_sc_lsock_getdns");
    EXPECT_EQ(SyscallCall::text(s), "192.0.2.53") << server;
  }
  tool("usr/bin/nslookup", "echo ';; connection timed out'");
  SyscallCall d;
  // Without a server label in the output the old text has to be cleared.
  const uint32_t t = d.str(1, "old", 255);
  d.call("p2_sc_lsock_getdns");
  EXPECT_EQ(SyscallCall::text(t), "");
}

}  // namespace
