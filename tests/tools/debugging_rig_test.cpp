// The development environment must never lose the device: the runtime in
// its network namespace, reached through the real monitor path (datagrams
// from the peer namespace, zelkctl) while the application runs code that
// used to hang the monitor or the interpreter.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/net_rig.h"
#include "tests/support/temp_dir.h"
#include "tools/zasm/zasm.h"

namespace zelk::test {
namespace {

using namespace std::chrono_literals;

const std::string ZELKCTL = std::string(ZELK_TOOLS_DIR) + "/zelkctl";

// An application that takes DEVICE_IP and answers UDP datagrams on port
// 5000 with the number of times the start-up code ran, then does `tail` at
// the end of on_sys_init (a loop, say, or a jump past the code).
std::string app(const std::string& tail, bool debug = false) {
  return std::string(debug ? ".debug\n" : "") + R"(
.string ip, 16
.string ports, 8
.string text, 8
.var granted, 2
.var starts, 4
.var count, 4
.event on_sys_init, on_init
.event on_sock_data_arrival, on_data
start:  init_strings
        lda.32 starts
        ldb.u8 #1
        add
        sta.32 starts
        ret
on_init:
        strset ip, ")" + std::string(NetRig::DEVICE_IP) + R"("
        sys p2_sc_net_ip_s(ip)
        strset ip, "255.255.255.0"
        sys p2_sc_net_netmask_s(ip)
        sys p2_sc_sock_num_set(u8 0)
        sys p2_sc_sock_protocol_s(u8 0)
        sys p2_sc_sock_inconmode_s(u8 3)
        sys p2_sc_sock_reconmode_s(u8 3)
        strset ports, "5000"
        sys p2_sc_sock_localportlist_s(ports)
        sys p2_sc_sock_rxbuffrq(u16 2, &granted)
        sys p2_sc_sock_txbuffrq(u16 2, &granted)
        sys p2_sc_sys_buffalloc
)" + tail + R"(
on_data:
        sys p2_sc_str(u16 starts, text)
        sys p2_sc_sock_setdata(text)
        sys p2_sc_sock_send
        ret
)";
}

// The end of on_sys_init: a loop without system calls, whose jump back is
// at `back`.
const std::string SPIN = R"(
spin:   lda.32 count
        ldb.u8 #1
        add
        sta.32 count
back:   jmp spin
)";

class DebuggingRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = net_rig_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(rig_.ok()) << rig_.error();
  }
  zasm::Result start(const std::string& source) {
    zasm::Options options;
    options.file_name = "app.zs";
    zasm::Result r = zasm::assemble(source, options);
    EXPECT_TRUE(r.ok()) << r.error_text();
    EXPECT_TRUE(rig_.start(r.image)) << rig_.error();
    return r;
  }
  CommandResult zelkctl(const std::string& args, std::chrono::seconds limit = 30s) {
    // By MAC: a debug build has no address before it runs.
    return rig_.peer_run(ZELKCTL + " " + args + " --device " + rig_.device_mac() +
                             " --broadcast 192.0.2.255 --timeout 500 2>&1", limit);
  }
  // One monitor request as a datagram; the reply's body after the MAC.
  std::string request(const std::string& command) {
    const std::string msg = "_[" + dotted_mac() + "]" + command;
    const CommandResult r =
        rig_.peer_run("printf %s \"" + msg + "\" | socat -T3 - UDP:" + NetRig::DEVICE_IP + ":65535", 10s);
    // An unsolicited status the stop sent may follow the reply.
    const std::string body = r.output.size() > 25 ? r.output.substr(25) : r.output;
    return body.substr(0, body.find('['));
  }
  std::string dotted_mac() {
    const auto m = rig_.device_mac_bytes();
    std::string out;
    for (int i = 0; i < 6; ++i) out += (i ? "." : "") + std::to_string(m[i]);
    return out;
  }
  std::string echo() {
    return rig_.peer_run("echo x | socat -T2 - UDP:" + std::string(NetRig::DEVICE_IP) + ":5000", 10s).output;
  }
  // Runs a debug image that waits for the debugger.
  void run_debug() {
    CommandResult r;
    for (int i = 0; i < 100 && (r = zelkctl("run")).status != 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(r.status, 0) << r.output << rig_.log();
  }

  NetRig rig_;
};

TEST_F(DebuggingRig, ReleaseLoopWithoutSystemCallsAnswersUploadsWhilePingsGoOn) {
  start(app(SPIN));
  ASSERT_TRUE(rig_.wait_for_ping(NetRig::DEVICE_IP)) << rig_.log();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(request("Q"), "A") << rig_.log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  CommandResult ping = rig_.peer_run(std::string("ping -n -c 5 -i 0.2 -W 1 ") + NetRig::DEVICE_IP, 20s);
  EXPECT_EQ(ping.status, 0) << ping.output;
  EXPECT_EQ(request("Y").size(), 17u) << "the application was let go on: the next stop works too";

  // A whole upload through zelkctl: the new application echoes.
  const zasm::Result next = zasm::assemble(app("        ret\n"));
  ASSERT_TRUE(next.ok());
  const std::string img = rig_.work_dir() + "/next.img";
  ASSERT_TRUE(write_file(img, std::string(next.image.begin(), next.image.end())));
  const CommandResult up = zelkctl("upload " + img, 60s);
  ASSERT_EQ(up.status, 0) << up.output << rig_.log();
  ASSERT_TRUE(rig_.wait_for_ping(NetRig::DEVICE_IP));
  EXPECT_EQ(echo(), "1");
}

TEST_F(DebuggingRig, BreakpointSetOnARunningLoopStopsThere) {
  const zasm::Result r = start(app(SPIN, true));
  run_debug();
  ASSERT_TRUE(rig_.wait_for_ping(NetRig::DEVICE_IP)) << rig_.log();
  char bp[16];
  std::snprintf(bp, sizeof bp, "%llX", static_cast<long long>(r["back"]));
  const CommandResult b = zelkctl(std::string("break ") + bp);
  ASSERT_EQ(b.status, 0) << b.output;
  const CommandResult st = zelkctl("status --json");
  EXPECT_NE(st.output.find("\"state\":\"stopped\""), std::string::npos) << st.output;
  EXPECT_NE(st.output.find("\"pc\":" + std::to_string(r["back"]) + ","), std::string::npos) << st.output;
  EXPECT_EQ(rig_.peer_run(std::string("ping -n -c 1 -W 2 ") + NetRig::DEVICE_IP).status, 0);
}

TEST_F(DebuggingRig, MonitorDuringBufferAllocationsKeepsTheDeviceAnswering) {
  // on_sys_init allocates buffers for ever: every call freezes the OS loop
  // while the monitor's request holds it. A release build takes a login; a
  // debug build is broken into and runs the same call for the monitor.
  const std::string alloc = "again:  sys p2_sc_sys_buffalloc\n        jmp again\n";
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "release");
    start(app(alloc, debug));
    if (debug) run_debug();
    ASSERT_TRUE(rig_.wait_for_ping(NetRig::DEVICE_IP)) << rig_.log();
    // No password is set: any logs in.
    ASSERT_TRUE(write_file(rig_.work_dir() + "/pw", "any\n"));
    const CommandResult login = zelkctl("login --password-file " + rig_.work_dir() + "/pw", 15s);
    EXPECT_EQ(login.status, 0) << login.output << rig_.log();
    if (debug) {
      const CommandResult stop = zelkctl("stop --json");
      EXPECT_NE(stop.output.find("\"state\":\"stopped\""), std::string::npos) << stop.output;
      EXPECT_EQ(request("GP82").substr(0, 4), "A**B") << rig_.log();
    }
    EXPECT_EQ(request("?"), "A");
    EXPECT_EQ(rig_.peer_run(std::string("ping -n -c 1 -W 2 ") + NetRig::DEVICE_IP).status, 0);
  }
}

TEST_F(DebuggingRig, JumpPastTheEndOfTheCode) {
  // A release build ends on_sys_init there: the start-up code never runs
  // again and the application answers.
  start(app("        jmp 0x7FFFF0\n"));
  ASSERT_TRUE(rig_.wait_for_ping(NetRig::DEVICE_IP)) << rig_.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(echo(), "1");
}

TEST_F(DebuggingRig, JumpPastTheEndStopsADebugBuild) {
  start(app("        jmp 0x7FFFF0\n", true));
  run_debug();
  CommandResult st;
  for (int i = 0; i < 50; ++i) {
    st = zelkctl("status --json");
    if (st.output.find("\"state\":\"stopped\"") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(st.output.find("\"state\":\"stopped\""), std::string::npos) << st.output;
  EXPECT_NE(st.output.find("\"pc\":" + std::to_string(0x7FFFF0) + ","), std::string::npos) << st.output;
  EXPECT_NE(st.output.find("\"pm_stat\":10"), std::string::npos) << st.output;
}

// zelkctl's view of a debug session: the prints on the console, labels
// and file:line from the symbol file, the instruction at the program
// counter, text beside the memory dump.
TEST_F(DebuggingRig, ZelkctlConsoleNamesAndInstructions) {
  const std::string prints = R"(
        strset text, "one"
        sys p2_sc_sys_debugprint(text)
        strset text, "two"
        sys p2_sc_sys_debugprint(text)
        strset text, "three"
        sys p2_sc_sys_debugprint(text)
)";
  const zasm::Result r = start(app(prints + SPIN, true));
  const std::string img = rig_.work_dir() + "/app.img", sym = rig_.work_dir() + "/app.sym";
  ASSERT_TRUE(write_file(img, std::string(r.image.begin(), r.image.end())));
  ASSERT_TRUE(write_file(sym, zasm::symbol_table_text(r.symbols) + zasm::line_table_text(r)));
  run_debug();
  CommandResult c = zelkctl("console --wait-timeout 2000 --image " + img);
  EXPECT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(c.output, "one\ntwo\nthree\n");

  c = zelkctl("break back --symbols " + sym);
  ASSERT_EQ(c.status, 0) << c.output;
  c = zelkctl("status --image " + img + " --symbols " + sym);
  EXPECT_NE(c.output.find("next:        jmp spin"), std::string::npos) << c.output;
  c = zelkctl("step --image " + img);
  EXPECT_NE(c.output.find("next:        lda.32 0x"), std::string::npos) << c.output;
  char text_addr[16];
  std::snprintf(text_addr, sizeof text_addr, "%llX", static_cast<long long>(r["text"]));
  c = zelkctl(std::string("mem ") + text_addr + " 8");
  EXPECT_NE(c.output.find("|..three.|"), std::string::npos) << c.output;

  // The line of "back:" by file and line; a label that is none is refused.
  int back_line = 0;
  for (const zasm::ListingLine& l : r.listing)
    if (l.address == r["back"] && !l.bytes.empty()) back_line = l.line;
  ASSERT_EQ(zelkctl("break app.zs:" + std::to_string(back_line) + " --symbols " + sym).status, 0);
  c = zelkctl("run --wait --wait-timeout 5000 --json");
  EXPECT_NE(c.output.find("\"pc\":" + std::to_string(r["back"]) + ","), std::string::npos) << c.output;
  c = zelkctl("break nowhere --symbols " + sym);
  EXPECT_EQ(c.status, 2);
  EXPECT_NE(c.output.find("nowhere"), std::string::npos) << c.output;
}

}  // namespace
}  // namespace zelk::test
