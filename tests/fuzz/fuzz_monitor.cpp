// The monitor protocol set up in-process for the fuzz targets.
#include "tests/fuzz/fuzz_monitor.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "net/packet_if.h"
#include "tests/support/pcode_asm.h"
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
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"
#include "zelk/OS_API/src/os_api_timer.h"

namespace zelk::fuzz {
namespace {

const uint8_t OWN[6] = {0, 1, 2, 3, 4, 200};
const uint8_t STATIONS[2][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}};
const std::string ME = "[000.001.002.003.004.200]";
constexpr uint32_t EE_MONITOR_RECORDS = 28;

// Made once and removed at exit, before the board's registries go.
test::VirtualBoard* board = nullptr;
test::TestProject debug_project;

// The VM thread's side of the monitor's waits: a system call is "done"
// without running, a running machine stops at once.
void stand_in_vm() {
  for (;;) {
    if (vm_thread.need_exec_syscall.load() != 0) vm_thread.need_exec_syscall.store(0);
    if (pcode.pmst.load() == 1 && pcode.pmex.load() == 1) pcode.pmst.store(0);
    std::this_thread::yield();
  }
}

std::string hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += {digits[p[i] >> 4], digits[p[i] & 15]};
  return out;
}

}  // namespace

void monitor_init() {
  board = new test::VirtualBoard();
  std::atexit([] { delete board; });
  std::filesystem::current_path(board->root());  // the EEPROM file and uploads live here
  test::PcodeAsm a;
  a.ldi(5).op("ret");
  const uint32_t handler = a.here();
  a.mem("lda.32", 0x40).imm("ldb.u8", 1).op("add").mem("sta.32", 0x44).op("ret");
  debug_project.code = a.code;
  debug_project.debug = true;
  debug_project.handlers = {{1, handler, 0}};
  start_stand_in_vm();
}

void start_stand_in_vm() {
  os_state.proc2_started.store(1);  // the stand-in is the VM thread
  std::thread(stand_in_vm).detach();
}

void monitor_reset() {
  std::memcpy(os_api_net_mac(), OWN, 6);
  monitor = MonitorState{};
  monitor_link = MonitorLink{};
  uint8_t erased[EE_MONITOR_RECORDS];
  std::memset(erased, 0xFF, sizeof erased);
  ee_set(0, sizeof erased, erased);
  init_login_state();
  fuzz_check(test::load_test_project(debug_project) == PROJ_LOADED, "the debug project does not load");
  os_state.appdataerr = 0;
  init_pcode();
  pcode.pdm = 1;
  pcode.debug_print_needed = 0;
  syscall_state.pm_stat = 0;
  timer_state.proc2_tmr = 0;
  vm_thread.need_exec_syscall = 0;
  pat_state.debug_buzz = 0;
  ev2_fifo_init();
  ev_fifo_init();
  std::memset(user_buffer, 0, sizeof user_buffer);
}

std::string monitor_request(const std::string& request, bool serial, uint8_t station) {
  const uint8_t* mac = STATIONS[station & 1];
  std::memcpy(monitor_link.src_mac, mac, 6);
  const uint8_t ip[4] = {192, 0, 2, mac[5]};
  std::memcpy(monitor_link.src_ip, ip, 4);
  monitor_link.src_port = static_cast<uint16_t>(40000 + mac[5]);
  const size_t n = std::min<size_t>(request.size(), 255);
  str[0] = static_cast<uint8_t>(n);
  std::memcpy(str + 1, request.data(), n);
  const uint16_t len = proc_dbg_cmd(serial ? CMD_SRC_SERIAL : CMD_SRC_NET);
  fuzz_check(len == str[0] && len < sizeof str, "the reply length is not the message length");
  const std::string reply(reinterpret_cast<const char*>(str + 1), len);
  fuzz_check(reply.empty() || reply.rfind(ME, 0) == 0, "the reply does not begin with the own address");
  monitor_link.need_reboot = 0;  // a restart request is only noted
  uint8_t rec[EV2_RECORD_MAX];
  while (ev2_fifo_out(rec) == 0) {}
  return reply;
}

std::string monitor_login_response() {
  uint8_t record[1 + MON_PASSWORD_MAX] = {};
  ee_get(EE_PASSWORD_RECORD, sizeof record, record);
  const uint8_t n = record[0] <= MON_PASSWORD_MAX ? record[0] : 0;
  std::string input(reinterpret_cast<const char*>(record + 1), n);
  input.append(reinterpret_cast<const char*>(monitor.login_challenge_str), 16);
  uint8_t digest[16];
  os_api_md5(reinterpret_cast<const uint8_t*>(input.data()), input.size(), digest);
  return hex(digest, 16);
}

}  // namespace zelk::fuzz
