// The monitor protocol as request and reply bytes through proc_dbg_cmd, on
// the virtual board (its EEPROM and MD button), with the VM thread run on a
// test thread where a command needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/packet_if.h"
#include "src/eeprom.h"
#include "src/exec.h"
#include "src/led.h"
#include "src/restart.h"
#include "src/zelk_api.h"
#include "tests/support/fresh_runtime.h"
#include "tests/support/pcode_asm.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "tests/support/virtual_board_fixture.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_digest.h"
#include "zelk/OS_API/src/os_api_eeprom.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"
#include "zelk/OS_API/src/os_api_timer.h"

namespace {

using zelk::test::PcodeAsm;
using zelk::test::TestProject;

// Each number is padded to three digits here, while to_me sends them unpadded. Both have to agree
// with OWN_MAC.
const std::string ME = "[000.001.002.003.004.200]";  // the reply prefix
const std::string VERSION = "<KVRB3-3.72.01>";
const uint8_t OWN_MAC[6] = {0, 1, 2, 3, 4, 200};
const uint8_t STATION[6] = {2, 0, 0, 0, 0, 1};
const uint8_t OTHER_STATION[6] = {2, 0, 0, 0, 0, 2};
// The monitor's own records lie below this address: the MAC record in bytes 0 to 7 and the
// password record from 8. The longest password record has 1 + 16 + 3 = 20 bytes and ends just
// before 28.
constexpr uint32_t EE_STOR_START = 28;

std::string to_me(const std::string& command) { return "_[0.1.2.3.4.200]" + command; }
// High byte first, as block numbers travel in the protocol: 5 becomes 00 05.
std::string be16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}
std::string hex(const std::string& s) { return hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Runs the VM thread's steps on a thread of the test while it lives.
class VmRunner {
 public:
  VmRunner()
      : thread_([this] {
          os_api_proc2_start();
          while (!stop_.load())
            if (os_api_proc2_step() == Proc2Step::idle) zelk_api_idle();
        }) {}
  ~VmRunner() {
    stop_ = true;
    // Stopped at the next instruction, or at the next jump in a release build.
    pcode.pdm = 1;
    pcode_attention(PM_ATTN_MODE);
    pcode_withdraw_run();
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The VM thread's stop path queues the monitor's status event after the
// machine's state is written: seeing it, the test may read that state.
bool vm_stopped() {
  uint16_t entry = 0;
  while (ev_fifo_out(&entry) == 0)
    if ((entry & 0xF0) == OS_EV_MONITOR_STATUS) return true;
  return false;
}

// Tries about 5000 times with a sleep of 1 ms between, then checks a last time after the final
// sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_dir_ = std::filesystem::current_path();
    std::filesystem::current_path(board_.root());  // the EEPROM file lives here
    std::memcpy(os_api_net_mac(), OWN_MAC, 6);
    zelk::test::fresh_runtime();
    station(STATION);
    // The board keeps one EEPROM per process: erase the monitor's records.
    const uint8_t erased[EE_STOR_START] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(ee_set(0, sizeof erased, erased), 0);
    monitor_login_init();
    os_state.appdataerr = 1;
    saved_started_ = os_state.proc2_started.exchange(1);  // no real VM thread
  }
  void TearDown() override {
    os_state.proc2_started = saved_started_;
    zelk::test::fresh_runtime();
    std::filesystem::current_path(previous_dir_);
  }

  static void station(const uint8_t mac[6]) {
    std::memcpy(monitor_link.src_mac, mac, 6);
    const uint8_t ip[4] = {192, 0, 2, mac[5]};
    std::memcpy(monitor_link.src_ip, ip, 4);
    monitor_link.src_port = static_cast<uint16_t>(40000 + mac[5]);
  }
  // The buffer is a string with its length in byte 0, so a request may have at most 255 bytes. The
  // reply replaces the request in place, and the returned count has to match the new length byte.
  static std::string send(const std::string& msg, uint8_t src = CMD_SRC_NET) {
    str[0] = static_cast<uint8_t>(msg.size());
    std::memcpy(str + 1, msg.data(), msg.size());
    const uint16_t n = proc_dbg_cmd(src);
    EXPECT_EQ(n, str[0]);
    return std::string(reinterpret_cast<const char*>(str + 1), n);
  }
  // The body of a reply from this device ("" when there was none).
  static std::string ask(const std::string& command) {
    const std::string reply = send(to_me(command));
    if (reply.empty()) return reply;
    EXPECT_EQ(reply.substr(0, ME.size()), ME);
    return reply.substr(ME.size());
  }
  static std::string eeprom(uint32_t address, uint32_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(ee_get(address, n, reinterpret_cast<uint8_t*>(out.data())), 0);
    return out;
  }
  // A debug build stopped inside a handler.
  static void stopped_in_handler() {
    pcode.pdm = 1;
    pcode.pmst = 0;
    pcode.pmex = 1;
  }
  // The response to a challenge is the MD5 of the password directly followed by the challenge
  // text, written as 32 hex digits.
  static std::string login_response(const std::string& password, const std::string& challenge) {
    const std::string input = password + challenge;
    uint8_t digest[16];
    os_api_md5(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
    return hex(digest, 16);
  }

  zelk::test::VirtualBoard board_;
  std::filesystem::path previous_dir_;
  uint8_t saved_started_ = 0;
};

// --- addressing, tags, reply codes

TEST_F(MonitorTest, AddressingAndDiscovery) {
  struct Case {
    std::string request;
    uint8_t src;
    std::string reply;  // "" = no reply
  };
  const std::string version = "A" + VERSION + "/";
  // A request without an address gets an answer on the serial line but not from the network,
  // except for "?", which is answered whatever address it carries. Since 256 modulo 256 is 0, the
  // address starting with 256 still names this device.
  const Case cases[] = {
      {"_?", CMD_SRC_NET, ME + "A"},
      {"_[1.2.3.4.5.6]?", CMD_SRC_NET, ME + "A"},
      {"_[1.2.3.4.5.6]X", CMD_SRC_NET, ""},
      {"_X", CMD_SRC_NET, ""},
      {"_X", CMD_SRC_SERIAL, ME + version},
      {to_me("X"), CMD_SRC_NET, ME + version},
      {"_[256.1.2.3.4.200]X", CMD_SRC_NET, ME + version},  // each number modulo 256
      {"_[0.1.2.3.4.200.7]X", CMD_SRC_NET, ME + version},  // six numbers are read
      {"_[0.1.2.3.4]X", CMD_SRC_NET, ""},                  // five are not a MAC
      {"_[0.1.2.3.4.200", CMD_SRC_NET, ""},                // no "]"
      {"_[0.1.2.3.4.200]", CMD_SRC_NET, ME + "C"},         // no command
      {"_[1.2.3.4.5.6]", CMD_SRC_NET, ""},
      {"", CMD_SRC_NET, ME + "C"},
      {"_", CMD_SRC_NET, ME + "C"},
      {to_me("Z"), CMD_SRC_NET, ME + "C"},
      {to_me("G"), CMD_SRC_NET, ME + "C"},   // second letter missing
      {to_me("PZ"), CMD_SRC_NET, ME + "C"},
      {to_me("GM0"), CMD_SRC_NET, ME + "R"},  // needs debug mode
      {to_me("CB"), CMD_SRC_NET, ME + "R"},
      {to_me("PS"), CMD_SRC_NET, ME + "R"},
      {to_me("B"), CMD_SRC_NET, ME + "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.request, c.src), c.reply) << c.request;
}

// Text without the leading "_" is answered with an error if the last request was for this device,
// and with silence if it was for another one.
TEST_F(MonitorTest, MessageWithoutLeadInDependsOnThePreviousRequest) {
  send(to_me("?"));
  EXPECT_EQ(send("x"), ME + "C");
  send("_[1.2.3.4.5.6]X");
  EXPECT_EQ(send("x"), "");
}

TEST_F(MonitorTest, TagIsSentBackAndCutToTheReplyLength) {
  EXPECT_EQ(send(to_me("X|17")), ME + "A" + VERSION + "/|17");
  EXPECT_EQ(send("_?|a|b"), ME + "A|a|b");
  EXPECT_EQ(send(to_me("Z|")), ME + "C") << "an empty tag adds nothing";
  const std::string long_tag(230, 't');
  const std::string reply = send(to_me("X|" + long_tag));
  // Uncut, the reply would have 25 + 17 + 1 + 230 = 273 characters. A string holds 255, so 212 of
  // the 230 tag characters come back.
  EXPECT_EQ(reply.size(), 255u);
  EXPECT_EQ(reply.substr(0, ME.size() + 18), ME + "A" + VERSION + "/|");
}

TEST_F(MonitorTest, VersionNamesTheLoadedProject) {
  TestProject p;
  p.code = {0x1F};
  p.id = "1234abcd-0000-0000-0000-00000000cafe";
  p.name = "blinker";
  ASSERT_EQ(zelk::test::load_test_project(p), PROJ_LOADED);
  os_state.appdataerr = 0;
  EXPECT_EQ(ask("X"), "A" + VERSION + "/" + p.id + "/blinker");
}

TEST_F(MonitorTest, IdentificationDarkensTheLeds) {
  pat_state.debug_buzz = 0;
  EXPECT_EQ(ask("B"), "A");
  EXPECT_GT(pat_state.debug_buzz.load(), 0);
}

// --- status line and memory

TEST_F(MonitorTest, StatusLine) {
  pcode.pm_reg_a = 0x12AB;
  pcode.pm_reg_b = 0xFFFFFFFF;
  pcode.set_pc(0x01A2B3);
  pcode.pm_sc = 3;
  pcode.pm_flags = PM_FLAG_Z | PM_FLAG_O;
  syscall_state.pm_stat = 10;
  timer_state.proc2_tmr = 123;
  pcode.pmex = 1;
  // After the reply code A, C stands for the missing application, *B for stopped in a handler, and
  // 0A is pm_stat in hex. The registers follow in hex, the * between Z and O marks a clear flag,
  // and the timer is decimal with five digits.
  EXPECT_EQ(ask("PC"), "AC*B/0A/&h A:000012AB,B:FFFFFFFF,PC:0001A2B3,SP:03,FL:Z*O/00123");

  struct Run {
    uint8_t pmst, pmex, print, pmra;
    std::string chars;
  };
  // Running wins over the handler mark in the first row. With the machine stopped, pending debug
  // output turns B into P, and pmra moves the P to the front.
  const Run runs[] = {{1, 1, 0, 0, "R*"}, {0, 0, 0, 0, "**"}, {0, 1, 0, 0, "*B"},
                      {0, 1, 1, 0, "*P"}, {0, 1, 1, 1, "P*"}};
  os_state.appdataerr = 0;
  for (const Run& r : runs) {
    pcode.pmst = r.pmst;
    pcode.pmex = r.pmex;
    pcode.debug_print_needed = r.print;
    pcode.pmra = r.pmra;
    // Characters 1 to 3 are the application mark, now * because appdataerr is 0, and the two
    // machine letters.
    EXPECT_EQ(ask("PC").substr(1, 3), "*" + r.chars) << r.chars;
  }
}

TEST_F(MonitorTest, MemoryDump) {
  stopped_in_handler();
  // Known bytes A0 to BF from address 0xAB on, so that a dump of the wrong place or length shows.
  for (uint32_t i = 0; i < 32; ++i) user_buffer[0xAB + i] = static_cast<uint8_t>(0xA0 + i);
  user_buffer[USER_BUFF_SIZE - 1] = 0x5A;
  const std::string head = "AC*B/00/&h";
  EXPECT_EQ(ask("GMab,3"), head + "000000AB: A0,A1,A2");
  EXPECT_EQ(ask("GMAB,3"), ask("GMab,3"));
  EXPECT_EQ(ask("GMAB"), head + "000000AB: A0");
  EXPECT_EQ(ask("GMAB,0"), head + "000000AB:");
  // The count is hex: 14 is 20 bytes, and a dump stops at 16, so the last value is A0 + 15 = AF.
  const std::string sixteen = ask("GMAB,14");  // 20 asked, 16 given
  EXPECT_EQ(sixteen.size(), head.size() + 10 + 16 * 3 - 1);
  EXPECT_EQ(sixteen.substr(sixteen.size() - 2), "AF");
  EXPECT_EQ(ask("GM104FA,10"), "C");  // 66810 + 16 > 66816
  EXPECT_EQ(ask("GM104FF,1"), head + "000104FF: 5A");
  // Address plus count overflows 32 bits here, to 1, so a plain comparison of the sum with the
  // memory size would let it pass.
  EXPECT_EQ(ask("GMFFFFFFFF,2"), "C");
  pcode.pmst = 1;
  EXPECT_EQ(ask("GMAB,3"), "ACRB/00") << "no memory while running";
}

TEST_F(MonitorTest, SetMachineState) {
  stopped_in_handler();
  struct Case {
    std::string command;
    std::function<bool()> check;
  };
  const Case cases[] = {
      {"SP0012AB", [] { return pcode.pm_pc2 == 0 && pcode.pm_pc == 0x12AB; }},
      {"SP1A2B3", [] { return pcode.pm_pc2 == 1 && pcode.pm_pc == 0xA2B3; }},
      {"SP1a2b3", [] { return pcode.pm_pc2 == 1 && pcode.pm_pc == 0xA2B3; }},
      {"SP123456789", [] { return pcode.pm_pc2 == 0x12 && pcode.pm_pc == 0x3456; }},
      {"SPab", [] { return pcode.pm_pc2 == 0 && pcode.pm_pc == 0xAB; }},
      {"SAdeadBEEF", [] { return pcode.pm_reg_a == 0xDEADBEEF; }},
      {"SB7", [] { return pcode.pm_reg_b == 7; }},
      {"SF0F", [] { return pcode.pm_flags == 7; }},
      {"SS1f", [] { return pcode.pm_sc == 0x1F; }},
      {"SM100,1,2,ff", [] { return user_buffer[0x100] == 1 && user_buffer[0x101] == 2 && user_buffer[0x102] == 0xFF; }},
      {"SM104FF,9,8", [] { return user_buffer[USER_BUFF_SIZE - 1] == 9; }},  // the 8 would leave memory
  };
  for (const Case& c : cases) {
    // Set anew for each command to show that changing the machine's state also clears pending
    // debug output.
    pcode.debug_print_needed = 1;
    const std::string reply = ask(c.command);
    EXPECT_EQ(reply.substr(0, 2), "AC") << c.command;
    EXPECT_EQ(reply.size(), MON_STATUS_LEN) << c.command;
    EXPECT_TRUE(c.check()) << c.command;
    EXPECT_EQ(pcode.debug_print_needed.load(), 0) << c.command;
  }
  EXPECT_EQ(ask("S"), "C");
  EXPECT_EQ(ask("SX1"), "C");
  // The same kind of command is refused with R once debug mode is off.
  pcode.pdm = 0;
  EXPECT_EQ(ask("SA1"), "R");
}

TEST_F(MonitorTest, BreakpointsAndRunOptions) {
  stopped_in_handler();
  // Addresses are hex in either letter case, and the new list replaces the old one.
  ask("CB1A,2b,3");
  EXPECT_EQ(pcode.pm_bp_num, 3);
  EXPECT_EQ(pcode.pm_bp_arr[1], 0x2Bu);
  std::string many = "CB";
  // One entry more than the table takes; the 17th is dropped and the count stays at 16.
  for (int i = 0; i < 17; ++i) many += std::to_string(i) + ",";
  ask(many);
  EXPECT_EQ(pcode.pm_bp_num, 16);
  ask("CB");
  EXPECT_EQ(pcode.pm_bp_num, 0);

  // The address before + is a one-time breakpoint, and the list after + replaces the stored
  // breakpoints.
  ask("PR1F+5,6");
  EXPECT_EQ(pcode.pm_bp_temp_en, 1);
  EXPECT_EQ(pcode.pm_bp_temp, 0x1Fu);
  EXPECT_EQ(pcode.pm_bp_num, 2);
  EXPECT_EQ(pcode.pmst.load(), 1);
  EXPECT_EQ(pcode.pmrun.load(), 1u);
  ask("PR+9");  // running: nothing changes
  EXPECT_EQ(pcode.pm_bp_num, 2);
  pcode.pmst = 0;
  ask("PR");
  EXPECT_EQ(pcode.pm_bp_temp_en, 0);
  EXPECT_EQ(pcode.pm_bp_num, 2) << "without + the breakpoints stay";

  pcode.pmst = 0;
  // Step over from 10 with a length of 4 at call depth 2, then one breakpoint at 7. Without
  // -length, as below, the length is 1.
  ask("PO10-4,2+7");
  EXPECT_EQ(pcode.cbs, 1u);
  EXPECT_EQ(pcode.pm_cb_fr, 0x10u);
  EXPECT_EQ(pcode.pm_cb_len, 4u);
  EXPECT_EQ(pcode.sbs, 1u);
  EXPECT_EQ(pcode.pm_cb_sp, 2);
  EXPECT_EQ(pcode.pm_bp_num, 1);
  pcode.pmst = 0;
  ask("PO10+1,2");
  EXPECT_EQ(pcode.pm_cb_len, 1u);
  EXPECT_EQ(pcode.sbs, 0u) << "the list's commas are no depth";
  pcode.pmst = 0;
  ask("PO");
  EXPECT_EQ(pcode.cbs, 0u);
}

// --- a debug session on the VM thread

// Initialisation code: ldi; ret. Handler of event 1: Y = X + 1.
struct DebugProgram {
  static constexpr uint32_t X = 0x40, Y = 0x44;
  uint32_t handler = 0, add = 0;
  TestProject project;
  DebugProgram() {
    PcodeAsm a;
    a.ldi(5).op("ret");
    handler = a.here();
    a.mem("lda.32", X).imm("ldb.u8", 1);
    add = a.here();
    a.op("add").mem("sta.32", Y).op("ret");
    project.code = a.code;
    project.debug = true;
    project.handlers = {{1, handler, 0}};
  }
};

TEST_F(MonitorTest, DebugSessionBreakStepChangeAndResume) {
  DebugProgram prog;
  ASSERT_EQ(zelk::test::load_test_project(prog.project), PROJ_LOADED);
  os_state.appdataerr = 0;
  const uint8_t init_event[] = {0x01};
  // Queued before the VM thread starts, so the thread finds work at once and stops at the first
  // instruction because the project is a debug build.
  ev2_fifo_in(init_event);
  VmRunner vm;
  ASSERT_TRUE(eventually(vm_stopped)) << "stops before the first instruction";
  EXPECT_EQ(ask("PS").substr(0, 4), "A**B");
  // The step ran the ldi and left the program counter at 5, on the ret.
  EXPECT_EQ(pcode.pc(), 5u);

  char bp[16];
  // Written in hex because the command reads its addresses as hex.
  std::snprintf(bp, sizeof bp, "PR+%X", prog.handler);
  ask(bp);
  // Both parts are needed: the address alone could be seen while the machine is still running.
  ASSERT_TRUE(eventually([&] { return pcode.pmst == 0 && pcode.pc() == prog.handler; }));
  ask("SM40,29");  // X = 41
  const std::string stepped = ask("PS");
  EXPECT_NE(stepped.find("A:00000029"), std::string::npos) << stepped;
  // A was loaded with 41 from X. Setting it to 100 now means the next two steps load B with 1 and
  // add them, and Y ends up as 101, not 42.
  ask("SA64");  // A = 100 before the add
  ask("PS");
  ask("PS");
  EXPECT_EQ(pcode.pc(), prog.add + 1);
  // Cleared first so that nothing stops the handler before its end.
  ask("CB");
  ask("PR");
  ASSERT_TRUE(eventually([] { return pcode.pmex == 0; })) << "the handler ends";
  EXPECT_EQ(user_buffer_load(DebugProgram::Y, 4), 101u);
  EXPECT_EQ(ask("GM44,1").substr(0, 4), "A*R*") << "running: no memory shown";
}

TEST_F(MonitorTest, PropertyCallsThroughTheVmThread) {
  DebugProgram prog;
  ASSERT_EQ(zelk::test::load_test_project(prog.project), PROJ_LOADED);
  VmRunner vm;
  ASSERT_TRUE(eventually(vm_stopped));
  // The monitor exchanges property values through the memory just behind the project's variables.
  const uint32_t scratch = project.var_size;
  ask("GP74");  // stor.size
  // 2048 bytes of EEPROM less the 28 reserved at its start. With the base set to 1 below, the
  // property gives the full 2048.
  EXPECT_EQ(user_buffer_load(scratch, 2), 2020u);
  char set[32];
  // Writes the bytes 1 and 0, a 16-bit 1 with the low byte first, as the argument for the property
  // setter that follows.
  std::snprintf(set, sizeof set, "SM%X,1,0", scratch);
  ask(set);
  ask("SR182");  // eeprom base = 1
  EXPECT_EQ(stor_state.eeprom_access_base, 1);
  ask("GP74");
  EXPECT_EQ(user_buffer_load(scratch, 2), 2048u);
}

TEST_F(MonitorTest, BreakStopsARunningHandler) {
  PcodeAsm a;
  a.op("ret");
  const uint32_t loop = a.here();
  // A jump to itself: this handler does not end on its own, so only the PB command can bring it to
  // a stop, with the program counter still at the loop.
  a.jump("jmp", loop);
  TestProject p;
  p.code = a.code;
  p.debug = true;
  p.handlers = {{1, loop, 0}};
  ASSERT_EQ(zelk::test::load_test_project(p), PROJ_LOADED);
  const uint8_t init_event[] = {0x01};
  ev2_fifo_in(init_event);
  VmRunner vm;
  ASSERT_TRUE(eventually(vm_stopped));
  ask("PR");
  ASSERT_TRUE(eventually([&] { return pcode.pmex == 1; }));
  EXPECT_EQ(ask("PB").substr(0, 4), "AC*B");
  EXPECT_EQ(pcode.pmst.load(), 0);
  EXPECT_EQ(pcode.pc(), loop);
}

// --- the machine while it runs: requests that stop it never hang

// Initialisation code that runs `body` (system calls, say) and then loops
// on it for ever; `debug` builds a debug image.
struct LoopProgram {
  uint32_t loop = 0, back = 0;  // the loop's start; its jump back
  TestProject project;
  LoopProgram(bool debug, const std::function<void(PcodeAsm&)>& body) {
    PcodeAsm a;
    loop = a.here();
    body(a);
    a.mem("lda.32", 0x40).imm("ldb.u8", 1).op("add").mem("sta.32", 0x40);
    back = a.here();
    a.jump("jmp", loop);
    project.code = a.code;
    project.debug = debug;
  }
};

// The loop's counter, read while the machine runs: the test looks at data
// memory as a debugger's probe would, without the VM's cooperation (the
// thread sanitizer's suppressions name this reader).
__attribute__((noinline)) uint32_t peek_running_counter() { return user_buffer_load(0x40, 4); }

// Code that runs `text` through the shell (the sys object's call), a
// system call that takes as long as the command.
void run_shell(PcodeAsm& a, const std::string& text) {
  constexpr uint32_t CMD = 0x80;
  a.store_string(CMD, text, 200).ldi(CMD).mem("sta.32", 0).ldi(0x60).mem("sta.32", 4).sys(824);
}

template <typename F>
std::chrono::milliseconds timed(F f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// The OS loop around the monitor: between requests it serves the VM
// thread's freeze handshake, as its passes do; a request (ask) runs in its
// place, and only the monitor's own waiting serves the freeze meanwhile.
class OsLoop {
 public:
  OsLoop() {
    os_state.proc1_running = 1;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        {
          std::lock_guard<std::mutex> pass(mutex_);
          proc1_serve_while_waiting();
        }
        zelk_api_idle();
      }
    });
  }
  ~OsLoop() {
    stop_ = true;
    thread_.join();
    os_state.proc1_running = 0;
    os_state.proc1_freezerq = 0;
    os_state.proc1_freezeok = 0;
    os_state.frozen = false;
  }
  // Runs `request` as one pass of the loop, timed.
  std::chrono::milliseconds pass(const std::function<void()>& request) {
    std::lock_guard<std::mutex> pass(mutex_);
    return timed(request);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(MonitorTest, LoadableCommandStopsALoopWithoutSystemCalls) {
  LoopProgram prog(false, [](PcodeAsm&) {});
  ASSERT_EQ(zelk::test::load_test_project(prog.project), PROJ_LOADED);
  os_state.appdataerr = 0;
  pcode.pmst = 1;
  VmRunner vm;
  ASSERT_TRUE(eventually([] { return peek_running_counter() > 1000; })) << "the loop runs";
  std::string reply;
  EXPECT_LT(timed([&] { reply = ask("Y"); }).count(), 1000);
  EXPECT_EQ(reply.size(), 17u) << reply;
  EXPECT_EQ(pcode.pdm.load(), 0u);
  EXPECT_EQ(pcode.pmst.load(), 1) << "the application goes on";
  const uint32_t count = peek_running_counter();
  EXPECT_TRUE(eventually([&] { return peek_running_counter() > count; }));
}

TEST_F(MonitorTest, BreakpointSetWhileRunningStopsThere) {
  LoopProgram prog(true, [](PcodeAsm&) {});
  ASSERT_EQ(zelk::test::load_test_project(prog.project), PROJ_LOADED);
  os_state.appdataerr = 0;
  VmRunner vm;
  ASSERT_TRUE(eventually(vm_stopped)) << "a debug image waits before its first instruction";
  ask("PR");
  ASSERT_TRUE(eventually([] { return peek_running_counter() > 1000; }));
  char cb[16];
  std::snprintf(cb, sizeof cb, "CB%X", prog.back);
  EXPECT_EQ(ask(cb).substr(0, 2), "A*") << "the reply may already show the stop";
  ASSERT_TRUE(eventually(vm_stopped));
  EXPECT_EQ(pcode.pc(), prog.back);
  EXPECT_EQ(ask("PC").substr(0, 4), "A**B");
}

TEST_F(MonitorTest, CallsThatFreezeTheLoopDoNotDeadlockTheMonitor) {
  // The application allocates buffers over and over: each call freezes
  // the OS loop, which is busy in the monitor's request. A release image
  // gets a login challenge; a debug image is broken into and then runs the
  // same call for the monitor.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "release");
    LoopProgram prog(debug, [](PcodeAsm& a) { a.sys(82); });
    ASSERT_EQ(zelk::test::load_test_project(prog.project), PROJ_LOADED);
    os_state.appdataerr = 0;
    pcode.pmst = debug ? 0 : 1;
    std::memset(user_buffer + 0x40, 0, 4);
    OsLoop loop;
    VmRunner vm;
    std::string reply;
    if (debug) {
      ASSERT_TRUE(eventually(vm_stopped));
      loop.pass([&] { reply = ask("PR"); });
    }
    ASSERT_TRUE(eventually([] { return peek_running_counter() > 10; }));
    if (!debug) {
      EXPECT_LT(loop.pass([&] { reply = ask("Y"); }).count(), 1000);
      EXPECT_EQ(reply.size(), 17u) << "a login while buffers are being allocated: " << reply;
      continue;
    }
    EXPECT_LT(loop.pass([&] { reply = ask("PB"); }).count(), 1000);
    EXPECT_EQ(reply.substr(0, 4), "A**B");
    EXPECT_LT(loop.pass([&] { reply = ask("GP82"); }).count(), 1000);
    EXPECT_EQ(reply.substr(0, 4), "A**B");
  }
}

TEST_F(MonitorTest, MachineThatDoesNotStopInTimeGetsAFailureAndGoesOn) {
  // A system call that takes three seconds (the first time round): the stop
  // cannot come sooner.
  ASSERT_NE(zelk_api_exec_table_alloc(), 0);  // where the call keeps the command's lines
  LoopProgram prog(false, [](PcodeAsm& a) { run_shell(a, "[ -e slept ] || { touch slept; sleep 3; }"); });
  ASSERT_EQ(zelk::test::load_test_project(prog.project), PROJ_LOADED);
  os_state.appdataerr = 0;
  pcode.pmst = 1;
  VmRunner vm;
  ASSERT_TRUE(eventually([] { return pcode.pmex == 1; }));
  std::string reply;
  const auto waited = timed([&] { reply = ask("Y"); });
  EXPECT_EQ(reply, "F");
  EXPECT_GE(waited.count(), static_cast<long>(MON_VM_WAIT_MS) - 10);
  EXPECT_LT(waited.count(), static_cast<long>(MON_VM_WAIT_MS) + 900);
  EXPECT_EQ(pcode.pdm.load(), 0u) << "nothing changed";
  EXPECT_EQ(pcode.pmrun.load(), 1u);
  // The call ends and the loop goes round: the application was not stopped.
  ASSERT_TRUE(eventually([] { return peek_running_counter() >= 1; }));
  EXPECT_EQ(pcode.pmst.load(), 1);
}

// --- loadable commands: the machine around them, upload, activation

TEST_F(MonitorTest, LoadableCommandPausesAReleaseApplication) {
  pcode.pmst = 1;
  pcode.pmrun = 1;
  os_state.appdataerr = 0;
  // One reply code and 16 characters of challenge make 17. The command pauses the machine while it
  // works, and a release application has to be running outside debug mode afterwards.
  EXPECT_EQ(ask("Y").size(), 17u);
  EXPECT_EQ(pcode.pdm.load(), 0u);
  EXPECT_EQ(pcode.pmst.load(), 1) << "resumed";
  ask("E");
  EXPECT_EQ(monitor_link.need_reboot, 1);
  EXPECT_EQ(pcode.pmst.load(), 0) << "stays stopped for the restart";
  EXPECT_EQ(pcode.pdm.load(), 1u);
  // The C asks for another kind of restart, noted as 2.
  ask("EC");
  EXPECT_EQ(monitor_link.need_reboot, 2);
}

TEST_F(MonitorTest, UploadStartAnswersPerChannel) {
  EXPECT_EQ(ask("Q"), "A");
  EXPECT_EQ(send("_Q", CMD_SRC_SERIAL), ME + "A8");
}

TEST_F(MonitorTest, BlockUploadSequence) {
  project.max_app_size = 8388608;
  ask("Q");
  std::string block0(MON_BLOCK_SIZE, 'x');
  block0[3] = '|';  // data may hold the tag character
  // The reply repeats the block number, which tells the sender which block was accepted.
  EXPECT_EQ(ask("D" + be16(0) + block0), "A" + be16(0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(os_api_flash + FLASH_APP_BASE), MON_BLOCK_SIZE), block0);
  EXPECT_EQ(os_state.appdataerr.load(), 1);
  EXPECT_EQ(ask("D" + be16(1) + std::string(MON_BLOCK_SIZE, 'y')), "A" + be16(1));
  // A sender that lost the reply repeats its block. It gets the same answer, but the flash keeps
  // the first data, as the 'y' below shows.
  EXPECT_EQ(ask("D" + be16(1) + std::string(MON_BLOCK_SIZE, 'z')), "A" + be16(1)) << "repeated: not written";
  EXPECT_EQ(os_api_flash[FLASH_APP_BASE + MON_BLOCK_SIZE], 'y');
  // Block 2 is expected, so 5 is out of sequence and is answered with S.
  EXPECT_EQ(ask("D" + be16(5) + std::string(MON_BLOCK_SIZE, 'y')), "S" + be16(5));
  // A block of the wrong length is an error and leaves the position at 2.
  EXPECT_EQ(ask("D" + be16(2) + std::string(10, 'y')), "C");
  EXPECT_EQ(monitor.curr_block, 2);
  EXPECT_EQ(monitor.last_programmed_block, 1);

  EXPECT_EQ(ask("M" + be16(3) + be16(4)), "S");
  // Skips blocks: the first number must be the expected block 2, and a count of 4 moves the
  // position to 6.
  EXPECT_EQ(ask("M" + be16(2) + be16(4)), "A" + be16(2));
  EXPECT_EQ(monitor.curr_block, 6);
  // 6 + 65535 does not fit into a 16-bit block number, so the sum must not be allowed to wrap.
  EXPECT_EQ(ask("M" + be16(6) + be16(0xFFFF)), "C") << "past the last block number";
  EXPECT_EQ(ask("M" + be16(6)), "C");
  // Moves the position straight to the end of the application area, where a further block is
  // answered with O.
  monitor.curr_block = MON_APP_BLOCKS;
  EXPECT_EQ(ask("D" + be16(MON_APP_BLOCKS) + block0), "O" + be16(MON_APP_BLOCKS));
}

// The red status LED is on while a locked application block (0x0000, 0x0400,
// ...) is stored, and back as it was afterwards; the LED driver reads the
// state from another thread meanwhile, as the timer thread does.
TEST_F(MonitorTest, RedLedIsOnWhileALockedBlockIsStored) {
  constexpr const char* RED_LED = "SG";  // the board wires the LEDs crosswise
  project.max_app_size = 8388608;
  zelk_api_led_show(&pat_state.os_api_led_red, &pat_state.os_api_led_green);
  ASSERT_EQ(zelk_api_led_init(), 1);
  pat_state.os_api_led_red = 1;
  os_api_led_refresh();
  std::atomic<bool> done{false};
  std::thread driver([&done] {
    while (!done) os_api_led_refresh();
  });
  ask("Q");
  const std::string data(MON_BLOCK_SIZE, 'x');
  struct Step {
    uint16_t block;
    bool locked;
  };
  const Step steps[] = {{0x0000, true}, {0x0001, false}, {0x0400, true}, {0x0401, false}, {0x1400, true}};
  for (const Step& s : steps) {
    monitor.curr_block = s.block;
    const unsigned before = zelk::board::led_changes(RED_LED);
    EXPECT_EQ(ask("D" + be16(s.block) + data), "A" + be16(s.block));
    // On and off again: two changes.
    EXPECT_EQ(zelk::board::led_changes(RED_LED) - before, s.locked ? 2u : 0u) << std::hex << s.block;
    EXPECT_EQ(pat_state.os_api_led_red.load(), 1) << "back off after block " << std::hex << s.block;
  }
  done = true;
  driver.join();
  EXPECT_EQ(zelk::board::led_brightness(RED_LED), 1) << "off (the red LED is active-low)";
  zelk_api_led_close();
}

// Sends an image as upload blocks (the last one padded with 0xFF).
void upload(const std::vector<uint8_t>& image, const std::function<std::string(const std::string&)>& ask) {
  // Q puts the upload back to block 0, so a second image can be sent in the same test.
  ASSERT_EQ(ask("Q"), "A");
  for (uint32_t b = 0; b * MON_BLOCK_SIZE < image.size(); ++b) {
    std::string data(MON_BLOCK_SIZE, '\xFF');
    const size_t n = std::min<size_t>(MON_BLOCK_SIZE, image.size() - b * MON_BLOCK_SIZE);
    std::memcpy(data.data(), image.data() + b * MON_BLOCK_SIZE, n);
    ASSERT_EQ(ask("D" + be16(static_cast<uint16_t>(b)) + data), "A" + be16(static_cast<uint16_t>(b)));
  }
}

TEST_F(MonitorTest, ActivationChecksTheUploadedApplication) {
  project.max_app_size = 8388608;
  TestProject p;
  p.code = {0x1F};
  p.name = "uploaded";
  upload(zelk::test::build_image(p), &MonitorTest::ask);
  EXPECT_EQ(ask("T"), "A");
  EXPECT_EQ(os_state.appdataerr.load(), 0);
  EXPECT_EQ(monitor_link.need_reboot, 1);
  EXPECT_EQ(pcode.pmst.load(), 0) << "the new code waits for the restart";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(project.proj_name), 8), "uploaded");
  // Activation also queues the initialisation event, code 1, for the new application.
  uint8_t record[16];
  ASSERT_EQ(ev2_fifo_out(record), 0);
  EXPECT_EQ(record[0], ev2_record_byte(1));

  monitor_link.need_reboot = 0;
  std::vector<uint8_t> damaged = zelk::test::build_image(p);
  // One flipped bit in the last byte is enough for the check to fail. The application is then
  // marked as faulty and no restart is requested.
  damaged[damaged.size() - 1] ^= 1;
  upload(damaged, &MonitorTest::ask);
  EXPECT_EQ(ask("T"), "F");
  EXPECT_EQ(monitor_link.need_reboot, 0);
  EXPECT_EQ(os_state.appdataerr.load(), 1);
}

// --- login, password and MAC records

TEST_F(MonitorTest, MacRecord) {
  EXPECT_EQ(ask("H0.1.2.3.4.99"), "A");
  // The sum is 115, or 0x73, over the length byte and the six address bytes. Its complement 0x8C
  // is stored as the eighth byte.
  const uint8_t sum = static_cast<uint8_t>(6 + 0 + 1 + 2 + 3 + 4 + 99);
  EXPECT_EQ(eeprom(0, 8), std::string("\x06\x00\x01\x02\x03\x04\x63", 7) + static_cast<char>(~sum));
  EXPECT_EQ(ask("H1.2.3"), "C");
  EXPECT_EQ(ask("H"), "C");
}

TEST_F(MonitorTest, PasswordRecord) {
  EXPECT_EQ(ask("K736563726574"), "A");  // "secret"
  EXPECT_EQ(eeprom(8, 7), "\x06secret");
  uint8_t digest[16];
  os_api_md5(reinterpret_cast<const uint8_t*>("\x06secret"), 7, digest);
  // The record is the length, the text and the first 3 bytes of an MD5 over both. For "secret"
  // that is bytes 8 to 14 followed by 15 to 17.
  EXPECT_EQ(eeprom(15, 3), std::string(reinterpret_cast<char*>(digest), 3));
  EXPECT_EQ(os_state.login_password_set, 1);
  EXPECT_EQ(check_password_presence(), 6);

  // With a password set, K itself requires a login, so the test marks this station as logged in.
  os_state.login_status = 1;  // logged in from here on
  std::memcpy(os_state.login_mac, STATION, 6);
  EXPECT_EQ(ask("K" + hex(std::string(17, 'p'))), "C");
  EXPECT_EQ(ask("KZZ"), "C");
  EXPECT_EQ(ask("K414"), "A") << "the odd digit is ignored";
  EXPECT_EQ(eeprom(8, 2), "\x01" "A");
  // 16 characters is the longest password; 17 were refused above.
  EXPECT_EQ(ask("K" + hex(std::string(16, 'p'))), "A");
  EXPECT_EQ(check_password_presence(), 16);

  // Changes the first character only. The digest no longer fits, and the record then counts as no
  // password at all.
  const uint8_t damaged = 'q';
  ASSERT_EQ(ee_set(9, 1, &damaged), 0);
  EXPECT_EQ(check_password_presence(), 0);
  ASSERT_EQ(ee_set(9, 1, reinterpret_cast<const uint8_t*>("p")), 0);
  monitor_login_init();  // as at start-up
  EXPECT_EQ(os_state.login_password_set, 1);

  EXPECT_EQ(ask("K"), "A");
  EXPECT_EQ(os_state.login_password_set, 0) << "K alone removes the password";
}

TEST_F(MonitorTest, LoginGate) {
  ASSERT_EQ(ask("K" + hex("pw")), "A");
  // K worked without a login while no password was set. From here on the gate applies.
  os_state.login_status = 0;
  for (const char* cmd : {"D", "E", "H1.2.3.4.5.6", "K", "M", "N", "Q", "T"})
    EXPECT_EQ(ask(cmd), "D") << cmd;
  EXPECT_EQ(monitor_link.need_reboot, 0);
  EXPECT_EQ(ask("SA1").substr(0, 2), "AC") << "S passes the gate";
  EXPECT_EQ(ask("Y").size(), 17u);
  EXPECT_EQ(send("_Q", CMD_SRC_SERIAL), ME + "A8") << "the serial line needs no login";
  board_.button(true);
  EXPECT_EQ(ask("Q"), "A") << "the MD button opens the gate";
  EXPECT_EQ(ask("L"), "A") << "... and logs in at once";
  board_.button(false);
  // The button is released, but the login made while it was held stays in force.
  EXPECT_EQ(ask("Q"), "A");
  station(OTHER_STATION);
  // A login belongs to the MAC address it was made from. Another station stays locked out, and its
  // own attempt gets B while the first login lasts.
  EXPECT_EQ(ask("Q"), "D");
  EXPECT_EQ(ask("L" + std::string(32, '0')), "B");
}

TEST_F(MonitorTest, LoginWithChallenge) {
  ASSERT_EQ(ask("K" + hex("hunter2")), "A");
  os_state.login_status = 0;
  // Correct in length only. It separates a refused response, D, from a malformed one, C, which the
  // two lines with other lengths produce.
  const std::string right(32, '0');
  EXPECT_EQ(ask("L" + right), "D") << "no challenge";
  EXPECT_EQ(ask("L"), "C");
  EXPECT_EQ(ask("L" + right + "0"), "C");

  std::string challenge = ask("Y").substr(1);
  ASSERT_EQ(challenge.size(), 16u);
  EXPECT_EQ(challenge, std::string(reinterpret_cast<char*>(monitor.login_challenge_str), 16));
  EXPECT_EQ(os_state.login_challenge_timer, MON_CHALLENGE_TIME);
  // Any attempt uses up the challenge, so the correct response to it is refused afterwards and a
  // new Y is needed.
  EXPECT_EQ(ask("L" + login_response("hunter3", challenge)), "D");
  EXPECT_EQ(ask("L" + login_response("hunter2", challenge)), "D") << "the challenge is used up";

  challenge = ask("Y").substr(1);
  std::string response = login_response("hunter2", challenge);
  // Response digits may be in lower case.
  for (char& c : response) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(ask("L" + response), "A");
  EXPECT_EQ(os_state.login_status, 1);
  EXPECT_EQ(std::memcmp(os_state.login_mac, STATION, 6), 0);
  EXPECT_EQ(ask("Q"), "A");
  EXPECT_EQ(os_state.login_timer, MON_LOGIN_TIME);

  EXPECT_EQ(ask("L" + right), "D") << "a failed attempt ends the login";
  EXPECT_EQ(os_state.login_status, 0);
  EXPECT_EQ(ask("Q"), "D");
}

// --- firmware

TEST_F(MonitorTest, FirmwareUploadReplacesTheExecutable) {
  zelk::test::TempDir exe_dir;
  const std::string exe = exe_dir / "zelk";
  // Works on a copy in a temporary directory, since the install step replaces the file that
  // process_state.executable names.
  std::filesystem::copy_file("/bin/true", exe);
  std::filesystem::permissions(exe, std::filesystem::perms(0750));
  const std::string saved_exe = process_state.executable;
  process_state.executable = exe;
  std::ifstream in("/bin/sh", std::ios::binary);
  // The 16 zero bytes shift the program within the upload. The installed file must start with the
  // program itself.
  std::vector<uint8_t> image(16, 0);  // leading padding is dropped
  image.insert(image.end(), std::istreambuf_iterator<char>(in), {});

  ASSERT_EQ(ask("QF"), "A");
  EXPECT_EQ(monitor.fware_upload, 1);
  for (uint32_t b = 0; b * MON_BLOCK_SIZE < image.size(); ++b) {
    std::string data(MON_BLOCK_SIZE, '\0');
    const size_t n = std::min<size_t>(MON_BLOCK_SIZE, image.size() - b * MON_BLOCK_SIZE);
    std::memcpy(data.data(), image.data() + b * MON_BLOCK_SIZE, n);
    // Only the reply code is compared; the block number after it differs from round to round.
    ASSERT_EQ(ask("D" + be16(static_cast<uint16_t>(b)) + data).substr(0, 1), "A");
  }
  EXPECT_EQ(ask("N"), "A");
  process_state.executable = saved_exe;

  std::ifstream got(exe, std::ios::binary);
  const std::vector<uint8_t> installed{std::istreambuf_iterator<char>(got), {}};
  // The last block is filled up with zeros, so the installed file may be longer than the program
  // but not shorter.
  ASSERT_GE(installed.size(), image.size() - 16);
  EXPECT_TRUE(std::equal(image.begin() + 16, image.end(), installed.begin())) << "shifted back by 16";
  EXPECT_EQ(std::filesystem::status(exe).permissions(), std::filesystem::perms(0750));
  // A relative path, so it is looked up in the board's directory, which SetUp made current.
  EXPECT_FALSE(std::filesystem::exists("update"));
}

TEST_F(MonitorTest, FirmwareThatCannotRunHereIsRefused) {
  zelk::test::TempDir exe_dir;
  const std::string exe = exe_dir / "zelk";
  std::filesystem::copy_file("/bin/true", exe);
  const std::string saved_exe = process_state.executable;
  process_state.executable = exe;
  ASSERT_EQ(ask("QF"), "A");
  // A block of 'x' is accepted during the upload, since the content is judged only by N, which
  // then leaves the old executable in place.
  EXPECT_EQ(ask("D" + be16(0) + std::string(MON_BLOCK_SIZE, 'x')), "A" + be16(0));
  EXPECT_EQ(ask("N"), "F");
  process_state.executable = saved_exe;
  EXPECT_EQ(std::filesystem::file_size(exe), std::filesystem::file_size("/bin/true"));

  // A plain Q ends the firmware mode that QF had switched on.
  EXPECT_EQ(ask("Q"), "A");
  EXPECT_EQ(ask("N"), "A") << "no firmware upload: nothing to finish";
}

// --- the unsolicited status

TEST_F(MonitorTest, StatusNotificationGoesToTheRecordedDebugger) {
  str[0] = 0;
  monitor_send_status_notification();
  EXPECT_EQ(str[0], 0) << "no debugger yet";
  // A request addressed to the device records its sender as the debugger; port and address come
  // from station.
  ask("?");
  EXPECT_EQ(monitor_link.debug_src_port, 40001);
  EXPECT_EQ(monitor_link.debug_src_ip[3], 1);
  monitor_send_status_notification();
  const std::string sent(reinterpret_cast<char*>(str + 1), str[0]);
  // J marks a status nobody asked for; the same status line as in a normal reply follows it.
  EXPECT_EQ(sent.substr(0, ME.size() + 2), ME + "JC");
  EXPECT_EQ(sent.size(), ME.size() + MON_STATUS_LEN);
  EXPECT_EQ(monitor_link.sendnotif, 0);
}

// --- hostile requests

// Requests made of the protocol's own pieces in random order, cut and
// filled with junk: each gets a reply that fits the buffer or none, and the
// device still answers afterwards. Commands that run system calls, wait for
// the VM thread or install firmware are left out.
TEST_F(MonitorTest, DamagedRequestsNeverBreakTheMonitor) {
  const std::string pieces[] = {
      "_", "[0.1.2.3.4.200]", "[0.1.2.3.4.201]", "[", "]", "[999.1.2.3.4.5]", "[0.1.2", "|", "|tag", "?", "X", "B",
      "PC", "CB", "CB1A,2B,", "GM", "GM0,", "GM10400,FF", "GMFFFFFFFF,10", "D", "D\x00\x00", "D\xff\xff", "E", "EC", "H",
      "H1.2.3.4.5.6", "K", "K41424344", "L", "L0123456789ABCDEF0123456789ABCDEF", "M\x00\x00\x00\x05", "Q", "S", "SA",
      "SAFFFFFFFF", "SM10,1,2,3", "SMFFFFF,1", "SP123456789", "SS", "SF7", "SZ", "T", "Y", ",", "\r\n",
      std::string(1, '\0'), std::string(130, 'x'), std::string(200, ','),
  };
  stopped_in_handler();
  // A fixed seed gives the same requests in each run, so the index printed by a failure leads back
  // to one message.
  std::mt19937 rng(5101);
  for (int i = 0; i < 20000; ++i) {
    std::string msg;
    for (size_t n = 1 + rng() % 6; n-- > 0;) msg += pieces[rng() % std::size(pieces)];
    // In one of four messages a random byte replaces one character, to reach input that the pieces
    // alone cannot form.
    if (rng() % 4 == 0 && !msg.empty()) msg[rng() % msg.size()] = static_cast<char>(rng());
    // The length has to fit into the buffer's first byte.
    msg.resize(std::min<size_t>(msg.size(), 255));
    str[0] = static_cast<uint8_t>(msg.size());
    std::memcpy(str + 1, msg.data(), msg.size());
    const uint16_t n = proc_dbg_cmd(rng() % 8 == 0 ? CMD_SRC_SERIAL : CMD_SRC_NET);
    // The largest reply that still leaves room for the length byte.
    ASSERT_LE(n, sizeof str - 1) << i;
    monitor_link.need_reboot = 0;  // a restart request is only noted
    // A request may have started or released the machine. Putting it back keeps the commands for a
    // stopped debug build reachable in the next round.
    stopped_in_handler();
  }
  // Whatever the requests changed (a password, the MAC record, the upload
  // position), the device still answers a plain request.
  EXPECT_EQ(ask("?"), "A");
}

// --- EEPROM and the stor object

TEST_F(MonitorTest, EepromTransfers) {
  uint8_t buf[40] = {};
  // A transfer of no bytes succeeds, while a single byte at EE_SIZE is already outside and fails.
  EXPECT_EQ(zelk_api_eeprom_read(0, 0, buf), 1);
  EXPECT_EQ(zelk_api_eeprom_read(EE_SIZE, 1, buf), 0);
  std::memset(buf, 0xAB, sizeof buf);
  // The first 20 of the 40 bytes fit and are written before the call reports failure, so a failed
  // write may have changed the EEPROM.
  EXPECT_EQ(zelk_api_eeprom_write(EE_SIZE - 20, 40, buf), 0) << "crosses the end";
  uint8_t back[20] = {};
  EXPECT_EQ(zelk_api_eeprom_read(EE_SIZE - 20, 20, back), 1);
  EXPECT_EQ(back[19], 0xAB) << "the pieces before the end stay written";
}

}  // namespace
