// zelkctl's monitor commands against the monitor protocol served in this
// process on a loopback UDP port (the runtime's stack is not involved: the
// datagrams go straight to proc_dbg_cmd), with a device that can lose
// datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "net/packet_if.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/user_buffer.h"
#include "zelk/OS_API/src/os_api_eeprom.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {

const uint8_t DEVICE_MAC[6] = {0, 1, 2, 3, 4, 200};

// The monitor behind a UDP socket on 127.0.0.1. Every `drop_every`th
// datagram is lost (0: none). A restart request reloads the project.
class LoopbackDevice {
 public:
  explicit LoopbackDevice(unsigned drop_every = 0) : drop_every_(drop_every) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackDevice() {
    // serve() waits at most 20 ms in poll() before it looks at the flag again. The socket is
    // closed only after the join, so the thread never polls a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  unsigned dropped() const { return dropped_; }

 private:
  // str carries both directions: the request's length goes in its first byte and the text after
  // it; proc_dbg_cmd() leaves the reply from str + 1 on and returns its length, 0 for none. This
  // thread works on the same globals as the tests, which touch them only while no zelkctl command
  // is running.
  void serve() {
    unsigned count = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The length has to fit the single byte str[0]. Datagrams skipped here do not count towards
      // the dropped ones.
      if (n <= 0 || n > 255 || buf[0] != '_') continue;
      // With drop_every 7, datagrams 7, 14, 21 and so on are lost. Testing for zero first avoids a
      // division by zero.
      if (drop_every_ != 0 && ++count % drop_every_ == 0) {
        ++dropped_;
        continue;
      }
      str[0] = static_cast<uint8_t>(n);
      std::memcpy(str + 1, buf, static_cast<size_t>(n));
      const uint8_t station[6] = {2, 0, 0, 0, 0, 1};
      std::memcpy(monitor_link.src_mac, station, 6);
      std::memcpy(monitor_link.src_ip, &from.sin_addr, 4);
      monitor_link.src_port = ntohs(from.sin_port);
      const uint16_t reply = proc_dbg_cmd(0);
      if (reply != 0) ::sendto(fd_, str + 1, reply, 0, reinterpret_cast<sockaddr*>(&from), len);
      // The reply goes out before the restart, so the client still gets the answer to the request
      // that caused it.
      if (monitor_link.need_reboot != 0) restart();
    }
  }
  // Clears the request so that the next datagram does not restart again, resets the monitor's
  // state and loads the project now in flash. appdataerr is 0 only when the loader accepts it.
  static void restart() {
    monitor_link.need_reboot = 0;
    monitor = MonitorState{};
    os_state.appdataerr = init_tb_proj() == PROJ_LOADED ? 0 : 1;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  unsigned drop_every_;
  std::atomic<unsigned> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct CtlRun {
  int status;
  std::string out, err;
};

class ZelkctlMonitor : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(board_.root());
    std::memcpy(os_api_net_mac(), DEVICE_MAC, 6);
    zelk::test::fresh_runtime();  // the VM's registers and the monitor as a new process has them
    os_api_io_init();             // the board's lines, which the fresh I/O object forgot
    const uint8_t erased[28] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(ee_set(0, sizeof erased, erased), 0);
    monitor_login_init();
    os_state.login_status = 0;
    os_state.appdataerr = 1;
    project.max_app_size = 8388608;
    saved_started_ = os_state.proc2_started.exchange(1);
  }
  void TearDown() override {
    os_state.proc2_started = saved_started_;
    os_state.appdataerr = 0;
    pcode.pdm = pcode.pmst = pcode.pmex = 0;
    std::filesystem::current_path(previous_);
  }

  // zelkctl aimed at the loopback device; `env` goes before the command.
  CtlRun zelkctl(const LoopbackDevice& dev, const std::string& args, const std::string& env = "") {
    const std::string out = dir_ / "out";
    const std::string err = dir_ / "err";
    // The options of `args` come after these and win.
    const size_t space = args.find(' ');
    // "mem 100" becomes "mem" and " 100", which keeps its space for the join below. Without a
    // space, as in "info", substr(0, npos) is the whole string and rest is empty.
    const std::string command = args.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : args.substr(space);
    const std::string cmd = env + " " + ZELK_TOOLS_DIR + "/zelkctl " + command +
                            " --device 127.0.0.1 --broadcast 127.0.0.1 --port " + std::to_string(dev.port()) +
                            " --timeout 100" + rest + " >" + out + " 2>" + err + " </dev/null";
    // Standard input is /dev/null, so a tool that reads it gets end of file instead of waiting.
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, zelk::test::read_file(out), zelk::test::read_file(err)};
  }

  zelk::test::VirtualBoard board_;
  zelk::test::TempDir dir_;
  std::filesystem::path previous_;
  uint8_t saved_started_ = 0;
};

TEST_F(ZelkctlMonitor, DiscoverAndInfo) {
  LoopbackDevice dev;
  CtlRun r = zelkctl(dev, "discover --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"mac\":\"00:01:02:03:04:c8\",\"ip\":\"127.0.0.1\",\"ok\":true,\"version\":\"<KVRB3-3.72.01>\",\"project_id\":\"\","
            "\"project\":\"\"}]\n");
  r = zelkctl(dev, "info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("mac:      00:01:02:03:04:c8"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(no application)"), std::string::npos) << r.out;
}

// The exit status tells the cases apart: 1 when the device refuses, 2 for a bad command line, 3
// when nothing answers.
TEST_F(ZelkctlMonitor, RefusalsAndTimeoutsAreExplained) {
  LoopbackDevice dev;
  CtlRun r = zelkctl(dev, "mem 100");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("refused (R): the command works only in debug mode"), std::string::npos) << r.err;
  r = zelkctl(dev, "login --password hunter2");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not taken from the command line"), std::string::npos) << r.err;
  r = zelkctl(dev, "status --retries 1 --device 127.0.0.2");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("no device answers at 127.0.0.2"), std::string::npos) << r.err;
}

TEST_F(ZelkctlMonitor, LoginWithPasswordFromTheEnvironmentOrAFile) {
  const uint8_t record_request[] = "_[0.1.2.3.4.200]K68756E74657232";  // "hunter2"
  // sizeof counts the closing zero, so 1 is taken off: the request is 31 characters long. No
  // device thread runs yet, so the test may fill str and call proc_dbg_cmd() itself.
  str[0] = sizeof record_request - 1;
  std::memcpy(str + 1, record_request, str[0]);
  monitor_link.src_port = 1;
  ASSERT_EQ(proc_dbg_cmd(0), 26u);
  ASSERT_EQ(os_state.login_password_set, 1);
  LoopbackDevice dev;
  CtlRun r = zelkctl(dev, "login", "ZELK_PASSWORD=hunter3");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("login: refused (D): login required, or the login failed"), std::string::npos) << r.err;
  r = zelkctl(dev, "reboot");
  EXPECT_EQ(r.status, 1) << "no password at hand: refused";
  // The file ends with a newline and the login still succeeds: the newline is not taken as part of
  // the password.
  ASSERT_TRUE(zelk::test::write_file(dir_ / "pw", "hunter2\n"));
  r = zelkctl(dev, "login --password-file " + (dir_ / "pw"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(os_state.login_status, 1);
  // Logged out by hand, so that set-mac is refused at first and has to log in with the password
  // from the environment.
  os_state.login_status = 0;
  r = zelkctl(dev, "set-mac 00:01:02:03:04:63 --json", "ZELK_PASSWORD=hunter2");
  EXPECT_EQ(r.status, 0) << r.err << "logs in by itself when refused";
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
}

TEST_F(ZelkctlMonitor, UploadResendsLostBlocksAndChecksTheNewProject) {
  zelk::test::TestProject p;
  p.code.assign(3000, 0x20);  // nops, 24 blocks of image
  p.code.push_back(0x1F);
  p.id = "0badcafe-0000-0000-0000-000000000042";
  p.name = "lossy";
  const std::vector<uint8_t> image = zelk::test::build_image(p);
  const std::string file = dir_ / "app.img";
  ASSERT_TRUE(zelk::test::write_file(file, std::string(image.begin(), image.end())));
  // Losing every seventh datagram is bound to hit an upload of 24 blocks; the dropped() check
  // below keeps the test from passing without a loss.
  LoopbackDevice dev(7);
  const CtlRun r = zelkctl(dev, "upload " + file + " --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(dev.dropped(), 0u);
  EXPECT_NE(r.out.find("\"project_id\":\"" + p.id + "\",\"project\":\"lossy\""), std::string::npos) << r.out;
  EXPECT_EQ(std::memcmp(os_api_flash + FLASH_APP_BASE, image.data(), image.size()), 0);
}

TEST_F(ZelkctlMonitor, DebugStateMemoryAndRegisters) {
  pcode.pdm = 1;
  pcode.pmex = 1;
  pcode.set_pc(0x1234);
  LoopbackDevice dev;
  CtlRun r = zelkctl(dev, "poke 200 de ad be ef");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(user_buffer_load(0x200, 4), 0xEFBEADDEu);
  r = zelkctl(dev, "mem 1FE 6");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0001FE: 00 00 DE AD BE EF                                |......|\n");
  r = zelkctl(dev, "regs a=29 pc=1A2B3 fl=5 --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"state\":\"stopped\",\"application_ok\":false,\"pm_stat\":0,\"a\":41,\"b\":0,\"pc\":107187,"
            "\"sp\":0,\"flags\":{\"z\":true,\"c\":false,\"o\":true},\"run_ticks\":0}\n");
  r = zelkctl(dev, "break 10 0x2a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(pcode.pm_bp_num, 2);
  EXPECT_EQ(pcode.pm_bp_arr[1], 0x2Au);
}

}  // namespace
