// The host's PPP links under a test root: files written from the templates,
// the service manager's argument vectors and the link monitor, with the
// stand-in tool (tests/support/ppp_tool) as systemctl and ifconfig.
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/ppp.h"
#include "tests/support/temp_dir.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_ppp.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

const char* const GPRS_TEMPLATE =
    "/dev/{T.TTY}\n"
    "115200\n"
    "{T.user}\n"
    "connect \"/usr/sbin/chat -v -f /etc/chatscripts/{T.PROFILE}.chat\"\n"
    "init \"/usr/local/bin/modem-on {T.GPI} {T.PROFILE}\"\n"
    "{T.UNIT}\n"
    "{T.DEBUG}\n"
    "noauth\n";

const char* const USB3G_TEMPLATE =
    "/dev/{T.TTY}\n"
    "{T.user}\n"
    "connect \"/usr/sbin/chat -f /etc/chatscripts/{T.PROFILE}.chat\"\n"
    "{T.UNIT}\n";

// {T.CHAT} grows into several lines: four when an init command is given, three without one.
const char* const CHAT_TEMPLATE =
    "ABORT\tBUSY\n"
    "''\t\tAT\n"
    "{T.CHAT}\n"
    "CONNECT\t''\n";

// A placeholder with nothing to say takes its whole line with it: {T.DEBUG} leaves no blank line
// in the files expected below.
const char* const PPPOE_TEMPLATE =
    "plugin rp-pppoe.so {T.TTY}\n"
    "{T.user}\n"
    "{T.UNIT}\n"
    "{T.DEBUG}\n"
    "persist\n";

// %i belongs to systemd, which puts the instance name there (lzelk for pppoe@lzelk), so it must
// pass through the template step unchanged.
const char* const PPPOE_SERVICE_TEMPLATE =
    "[Service]\n"
    "ExecStart=/usr/sbin/pppd call pppoe-%i nodetach # on {T.TTY}\n";

class PppHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"opt/kzp-shared/gprs-tpl", "etc/ppp/peers", "etc/chatscripts", "lib/systemd/system",
                            "usr/bin", "sbin"})
      fs::create_directories(root_ / dir);
    const std::string tool = std::string(ZELK_TEST_PROGRAMS_DIR) + "/ppp_tool";
    fs::create_symlink(tool, root_ / "usr/bin/systemctl");
    fs::create_symlink(tool, root_ / "sbin/ifconfig");
    setenv("ZELK_ROOT", root_.path().c_str(), 1);
    templates({{"gprs.template", GPRS_TEMPLATE},
               {"usb3g.template", USB3G_TEMPLATE},
               {"chat.template", CHAT_TEMPLATE},
               {"pppoe.template", PPPOE_TEMPLATE},
               {"pppoe@.service", PPPOE_SERVICE_TEMPLATE}});
    ppp_host.gprs_up = 0;
    ppp_host.pppoe_up = 0;
    zelk_api_ppp_report_links(os_api_ppp_link_changed);
    ev2_fifo_init();
  }
  void TearDown() override { unsetenv("ZELK_ROOT"); }

  void templates(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) ASSERT_TRUE(write_file(root_ / ("opt/kzp-shared/gprs-tpl/" + name), text));
  }
  std::string file(const std::string& rel) { return read_file(root_ / rel); }
  unsigned mode(const std::string& rel) { return static_cast<unsigned>(fs::status(root_ / rel).permissions()); }
  // The tools run since the last call, one line each.
  std::string calls() {
    const std::string text = file("tool-calls");
    // Removing a file that is not there is no error, so calls() also works when no tool has run
    // and then returns an empty text.
    fs::remove(root_ / "tool-calls");
    return text;
  }
  // Drains the queue and keeps the first byte of each record, the event code.
  static std::vector<int> events() {
    std::vector<int> codes;
    uint8_t record[EV2_RECORD_MAX];
    while (ev2_fifo_out(record) == 0) codes.push_back(record[0]);
    return codes;
  }

  TempDir root_;
};

// ppp250 is the GPRS link and ppp350 the PPPoE link. The codes are 0x30 and 0x31 for GPRS up and
// down, 0x32 and 0x33 for PPPoE up and down.
TEST_F(PppHostTest, MonitorQueuesAnEventForEachLinkChange) {
  ASSERT_TRUE(write_file(root_ / "interfaces", "eth0: flags=4163<UP>\nppp250: flags=4305<UP,POINTOPOINT>\n"));
  ppp_monitor_pass();
  EXPECT_EQ(ppp_host.gprs_up, 1);
  EXPECT_EQ(ppp_host.pppoe_up, 0);
  EXPECT_EQ(events(), std::vector<int>{0x30});
  EXPECT_EQ(calls(), "ifconfig\n") << "run by its path, no arguments";

  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{}) << "no change, no event";

  // ppp250 is gone and ppp350 is new, so one pass queues two events, GPRS first.
  ASSERT_TRUE(write_file(root_ / "interfaces", "ppp350: flags=4305<UP,POINTOPOINT>\n"));
  ppp_monitor_pass();
  EXPECT_EQ(events(), (std::vector<int>{0x31, 0x32}));
}

// An event that finds no room must leave the stored link state as it was. Otherwise the next pass
// would see no difference and the change would be lost.
TEST_F(PppHostTest, ChangeMetByAFullEventQueueIsReportedOnTheNextLook) {
  const uint8_t filler[1] = {0x33};
  // Fills the queue until it refuses a record.
  while (ev2_fifo_in(filler) == 0) {
  }
  ASSERT_TRUE(write_file(root_ / "interfaces", "ppp250: flags=4305<UP,POINTOPOINT>\n"));
  ppp_monitor_pass();
  // Throws the filler records away so that the second pass has room.
  events();
  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{0x30});
  EXPECT_EQ(ppp_host.gprs_up, 1);
}

// Without ifconfig there is no list to search, so both links that were up are reported as down.
TEST_F(PppHostTest, InterfaceListThatCannotBeReadCountsAsDown) {
  ppp_host.gprs_up = 1;
  ppp_host.pppoe_up = 1;
  fs::remove(root_ / "sbin/ifconfig");
  ppp_monitor_pass();
  EXPECT_EQ(events(), (std::vector<int>{0x31, 0x33}));
}

TEST_F(PppHostTest, GprsOnASerialModemWritesPeersChatAndSecretsAndStartsTheUnit) {
  // Only secrets files that already exist are updated, so this one is set up first while
  // pap-secrets is left out on purpose.
  ASSERT_TRUE(write_file(root_ / "etc/ppp/chap-secrets", "# client\tserver\tsecret\tIP\nalice\t*\told\t*\n"));
  // The arguments are user, password, device, init command, access point name and number to dial.
  // The unit number 250 in the peers file gives the interface name ppp250 that the monitor looks
  // for.
  zelk_api_gprs_start("alice", "s3cret", "ttyO4", "AT+CFUN=1", "internet", "*99#");
  EXPECT_EQ(file("etc/ppp/peers/Plzelk"),
            "/dev/ttyO4\n"
            "115200\n"
            "user alice\n"
            "connect \"/usr/sbin/chat -v -f /etc/chatscripts/{T.PROFILE}.chat\"\n"
            "init \"/usr/local/bin/modem-on S15 Plzelk\"\n"
            "unit 250\n"
            "noauth\n");
  // The order is what the modem needs: echo off, the caller's init command, the access point, and
  // dialing last.
  EXPECT_EQ(file("etc/chatscripts/Plzelk.chat"),
            "ABORT\tBUSY\n"
            "''\t\tAT\n"
            "OK\t\tATE0\n"
            "OK\t\tAT+CFUN=1\n"
            "OK\t\t'AT+cgdcont=1, \"IP\", \"internet\"'\n"
            "OK\t\tATD*99#\n"
            "CONNECT\t''\n");
  EXPECT_EQ(mode("etc/chatscripts/Plzelk.chat"), 0600u);
  EXPECT_EQ(file("etc/ppp/chap-secrets"), "# client\tserver\tsecret\tIP\nalice\t*\ts3cret\t*\n");
  EXPECT_FALSE(fs::exists(root_ / "etc/ppp/pap-secrets")) << "a secrets file is never created";
  EXPECT_EQ(calls(), "systemctl\tstart\tppp@Plzelk\n");

  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{0x30}) << "the stand-in daemon brought ppp250 up";
  zelk_api_gprs_stop();
  // The ifconfig line comes from the monitor pass before the stop.
  EXPECT_EQ(calls(), "ifconfig\nsystemctl\tstop\tppp@Plzelk\n");
  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{0x31});
}

TEST_F(PppHostTest, ModemControlLineFollowsThePort) {
  const std::pair<const char*, const char*> cases[] = {
      {"ttyO0", "S19"}, {"ttyO3", "S7"}, {"ttyO4", "S15"}, {"ttyO5", "S11"}, {"ttyS1", "S3"}};
  for (const auto& [tty, line] : cases) {
    SCOPED_TRACE(tty);
    zelk_api_gprs_start("", "", tty, "", "apn", "*99#");
    // Each start writes the peers file anew, so the search sees the line for this port alone.
    EXPECT_NE(file("etc/ppp/peers/Plzelk").find(std::string("modem-on ") + line + " Plzelk"), std::string::npos);
  }
}

TEST_F(PppHostTest, GprsWithoutUserOrInitCommand) {
  ASSERT_TRUE(write_file(root_ / "etc/ppp/chap-secrets", "bob\t*\tpw\t*\n"));
  // A user without a password counts as no login: no user line is written and bob's existing
  // secret stays.
  zelk_api_gprs_start("bob", "", "ttyO3", "", "web", "123");
  const std::string peers = file("etc/ppp/peers/Plzelk");
  EXPECT_EQ(peers.find("user"), std::string::npos) << "no user line without a password";
  EXPECT_EQ(file("etc/ppp/chap-secrets"), "bob\t*\tpw\t*\n") << "secrets untouched";
  EXPECT_EQ(file("etc/chatscripts/Plzelk.chat"),
            "ABORT\tBUSY\n''\t\tAT\nOK\t\tATE0\nOK\t\t'AT+cgdcont=1, \"IP\", \"web\"'\nOK\t\tATD123\nCONNECT\t''\n")
      << "three dialing lines";
}

TEST_F(PppHostTest, UsbModemTemplateNamesTheProfileEverywhere) {
  // A ttyUSB device selects the USB template, which has neither a speed nor an init line.
  zelk_api_gprs_start("u", "p", "ttyUSB2", "", "apn", "*99#");
  EXPECT_EQ(file("etc/ppp/peers/Plzelk"),
            "/dev/ttyUSB2\nuser u\nconnect \"/usr/sbin/chat -f /etc/chatscripts/Plzelk.chat\"\nunit 250\n");
}

// Each file is handled by itself: the peers file without a template keeps its old text, while the
// chat script is still written and the unit started.
TEST_F(PppHostTest, MissingTemplateLeavesItsFileButStartsTheService) {
  ASSERT_TRUE(write_file(root_ / "etc/ppp/peers/Plzelk", "old peers\n"));
  fs::remove(root_ / "opt/kzp-shared/gprs-tpl/gprs.template");
  zelk_api_gprs_start("", "", "ttyO0", "", "apn", "1");
  EXPECT_EQ(file("etc/ppp/peers/Plzelk"), "old peers\n");
  EXPECT_NE(file("etc/chatscripts/Plzelk.chat"), "");
  EXPECT_EQ(calls(), "systemctl\tstart\tppp@Plzelk\n");
}

TEST_F(PppHostTest, SecretsReplaceOnlyTheLinesOfThatClient) {
  ASSERT_TRUE(write_file(root_ / "etc/ppp/chap-secrets",
                         "carol\t*\tbob\t*\n"    // bob as a password: not bob's line
                         "xbob\t*\tpw\t*\n"      // another client ending in bob
                         "\"bob\" * older *\n"   // bob's, quoted
                         "bob *\told\t*\n"));    // bob's again
  ASSERT_TRUE(write_file(root_ / "etc/ppp/pap-secrets", "dave\t*\tpw\t*"));  // no line end
  // A leftover temporary file must not add its line to the results, and it must be gone
  // afterwards.
  ASSERT_TRUE(write_file(root_ / "etc/ppp/secrets.tmp", "stale line\n"));
  set_ppp_secrets("bob", "new");
  // Both of bob's lines, quoted or not, are replaced where they stand, which gives two equal
  // lines. Only the first field decides, so carol's password "bob" and the client xbob are left
  // alone.
  EXPECT_EQ(file("etc/ppp/chap-secrets"), "carol\t*\tbob\t*\nxbob\t*\tpw\t*\nbob\t*\tnew\t*\nbob\t*\tnew\t*\n");
  // Bob has no line here, so one is appended, after the line end the file lacked.
  EXPECT_EQ(file("etc/ppp/pap-secrets"), "dave\t*\tpw\t*\nbob\t*\tnew\t*\n");
  EXPECT_EQ(mode("etc/ppp/chap-secrets"), 0600u);
  EXPECT_EQ(mode("etc/ppp/pap-secrets"), 0600u);
  EXPECT_FALSE(fs::exists(root_ / "etc/ppp/secrets.tmp"));
}

TEST_F(PppHostTest, TextsBecomeSingleWordsOrAreRefused) {
  ASSERT_TRUE(write_file(root_ / "etc/ppp/chap-secrets", ""));
  // Texts with blanks, quotes or backslashes are put in double quotes and the last two escaped: a
  // b"c becomes "a b\"c" and p\w d becomes "p\\w d".
  zelk_api_gprs_start("a b\"c", "p\\w d", "ttyO4", "", "apn", "1");
  EXPECT_EQ(file("etc/ppp/chap-secrets"), "\"a b\\\"c\"\t*\t\"p\\\\w d\"\t*\n");
  EXPECT_NE(file("etc/ppp/peers/Plzelk").find("\nuser \"a b\\\"c\"\n"), std::string::npos);
  // Drops the record of this start so that the refused cases begin with an empty one.
  calls();

  struct Case {
    const char* name;
    std::vector<std::string> args;  // user, password, tty, init, apn, dial
  };
  // Each text would change the meaning of the file it goes into: a line break would add an option
  // or chat line, a quote or backslash could end the quoted access point name early, and a blank
  // would split a word. pppd takes a secret that begins with @ as the name of a file to read.
  const Case refused[] = {
      {"newline in the password", {"u", "p\nnoauth", "ttyO4", "", "apn", "1"}},
      {"newline in the init command", {"", "", "ttyO4", "AT\nOK ATH", "apn", "1"}},
      {"quote in the access point name", {"", "", "ttyO4", "", "apn\"'", "1"}},
      {"backslash in the access point name", {"", "", "ttyO4", "", "apn\\", "1"}},
      {"blank in the device", {"", "", "ttyO4 nodetach", "", "apn", "1"}},
      {"blank in the number", {"", "", "ttyO4", "", "apn", "1 2"}},
      {"shell command in the device", {"", "", "ttyO4;reboot", "", "apn", "1"}},
      {"shell substitution in the device", {"", "", "tty$(reboot)", "", "apn", "1"}},
      {"password read from a file", {"u", "@/etc/shadow", "ttyO4", "", "apn", "1"}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // With the file removed first, its absence afterwards shows that the refused start wrote
    // nothing.
    fs::remove(root_ / "etc/ppp/peers/Plzelk");
    const auto& a = c.args;
    zelk_api_gprs_start(a[0], a[1], a[2], a[3], a[4], a[5]);
    EXPECT_FALSE(fs::exists(root_ / "etc/ppp/peers/Plzelk"));
    EXPECT_EQ(calls(), "") << "not started";
  }
  // The PPPoE start refuses the same kinds of password.
  for (const char* password : {"line\nbreak", "@/etc/shadow"}) {
    zelk_api_pppoe_start("u", password, 0);
    EXPECT_EQ(calls(), "") << password;
  }
  EXPECT_EQ(file("etc/ppp/chap-secrets"), "\"a b\\\"c\"\t*\t\"p\\\\w d\"\t*\n") << "secrets untouched";

  // Device paths as udev names them, and a file-like password without a
  // user (it goes nowhere), are taken.
  zelk_api_gprs_start("", "@/x", "serial/by-path/platform-usb-0:1.4:1.0-port0", "", "apn", "*99#");
  EXPECT_NE(file("etc/ppp/peers/Plzelk").find("/dev/serial/by-path/platform-usb-0:1.4:1.0-port0\n"),
            std::string::npos);
}

TEST_F(PppHostTest, PppoeWritesPeersAndUnitThenReloadsAndStarts) {
  ASSERT_TRUE(write_file(root_ / "etc/ppp/pap-secrets", ""));
  // The last argument picks the interface: 1 gives wlan0, 0 gives eth0. Unit 350 makes the link
  // ppp350.
  zelk_api_pppoe_start("isp-user", "pw", 1);
  EXPECT_EQ(file("etc/ppp/peers/pppoe-lzelk"), "plugin rp-pppoe.so wlan0\nuser isp-user\nunit 350\npersist\n");
  EXPECT_EQ(file("lib/systemd/system/pppoe@.service"),
            "[Service]\nExecStart=/usr/sbin/pppd call pppoe-%i nodetach # on wlan0\n");
  EXPECT_EQ(file("etc/ppp/pap-secrets"), "isp-user\t*\tpw\t*\n");
  // The unit file has just been rewritten, so systemd must reload before the start or it would use
  // the definition it already holds.
  EXPECT_EQ(calls(), "systemctl\tdaemon-reload\nsystemctl\tstart\tpppoe@lzelk\n");
  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{0x32});

  zelk_api_pppoe_start("isp-user", "pw", 0);
  EXPECT_EQ(file("etc/ppp/peers/pppoe-lzelk"), "plugin rp-pppoe.so eth0\nuser isp-user\nunit 350\npersist\n");
  // Drops the tool runs of the second start, so the next check sees the stop alone.
  calls();
  zelk_api_pppoe_stop();
  EXPECT_EQ(calls(), "systemctl\tstop\tpppoe@lzelk\n");
  ppp_monitor_pass();
  EXPECT_EQ(events(), std::vector<int>{0x33});
}

// PPPoE needs both a user and a password; with either one empty nothing is written or run.
TEST_F(PppHostTest, PppoeWithoutUserOrPasswordDoesNothing) {
  zelk_api_pppoe_start("user", "", 0);
  zelk_api_pppoe_start("", "pw", 0);
  EXPECT_FALSE(fs::exists(root_ / "etc/ppp/peers/pppoe-lzelk"));
  EXPECT_EQ(calls(), "");
}

// In a network namespace of its own: an interface named like the GPRS
// link carries an address but no PPP statistics.
TEST(PppInterfaceTest, AddressOfTheLinkAndCountersThatCannotBeRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // unshare changes the calling process, so it is done in a child that reports through its exit
  // code: 10 and up mean the setup failed and the test is skipped, 1 to 3 name a failed check.
  // _exit keeps the child from running the parent's test cleanup.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(10);
    if (std::system("ip link add ppp250 type veth peer name ppp250peer && ip addr add 192.0.2.5/24 dev ppp250") != 0)
      _exit(11);
    // Room for the longest dotted address, 15 characters, and the ending zero.
    char ip[16];
    zelk_api_ppp_get_ip(ip, "ppp250");
    if (std::string(ip) != "192.0.2.5") _exit(1);
    // There is no ppp350 in this namespace, and a link without an address reads as 0.0.0.0.
    zelk_api_ppp_get_ip(ip, "ppp350");
    if (std::string(ip) != "0.0.0.0") _exit(2);
    // A counter that cannot be read gives 0, whether the interface has no PPP statistics (ppp250)
    // or does not exist (ppp350).
    if (zelk_api_ppp_get_bytes(0, "ppp250") != 0 || zelk_api_ppp_get_bytes(1, "ppp350") != 0) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) >= 10) GTEST_SKIP() << "no network namespace with a veth pair here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: address, 2: no address, 3: counters";
}

}  // namespace
}  // namespace zelk::test
