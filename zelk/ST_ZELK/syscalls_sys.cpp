// The sys object's system calls and those of the small rtc, tpram and adc objects.
#include "zelk/ST_ZELK/syscalls_sys.h"

#include <algorithm>
#include <cstring>

#include "src/device.h"
#include "src/zelk_api.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_dispatch.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "vm/version.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_timer.h"
#include "zelk/ST_ZELK/syscalls_text.h"

SysState sys_state;

namespace {

// Host hooks with no hardware behind them.
void set_sys_speed(uint8_t) {}
void hse_pll_on() {}
void hse_pll_off() {}

// A run of spaces separates like a single one, so no piece is empty; text left over after max
// pieces is dropped.
std::vector<std::string> split_at_spaces(const std::string& text, size_t max) {
  std::vector<std::string> pieces;
  for (size_t pos = 0; pieces.size() < max;) {
    pos = text.find_first_not_of(' ', pos);
    if (pos == std::string::npos) break;
    // For the last piece find returns npos, which min turns into the end of the text.
    const size_t end = std::min(text.find(' ', pos), text.size());
    pieces.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return pieces;
}

}  // namespace

void p2_set_wd_ll(uint8_t, uint16_t) {}

void p2_set_wd_period(uint16_t period) {
  // The scale is chosen so that the reload stays below 4096: period 240 gives 4080 and code 2
  // unscaled, 241 gives 4097 and code 3 with reload 2048. SYS_WDPERIOD_MAX gives 51000, so code 6
  // with reload 3187.
  const uint32_t t = uint32_t{period} * 17;
  uint8_t code = 6;
  uint32_t reload = t / 16;
  if (t < 4096) {
    code = 2, reload = t;
  } else if (t < 8192) {
    code = 3, reload = t / 2;
  } else if (t < 16384) {
    code = 4, reload = t / 4;
  } else if (t < 32768) {
    code = 5, reload = t / 8;
  }
  p2_set_wd_ll(code, static_cast<uint16_t>(reload));
}

// A chain of escaped spaces ('a\ b\ c') is joined whole.
ExecVectors p2_exec_vectors(const std::string& path, const std::string& args, const std::string& env) {
  ExecVectors v;
  v.argv.push_back(path);
  for (auto& piece : split_at_spaces(args, 30)) v.argv.push_back(std::move(piece));
  // The index stays put after a join, because the joined entry may itself end with a backslash:
  // 'a\', 'b\', 'c' becomes 'a b\', 'c' and then 'a b c'. The path in argv[0] takes part too, and
  // a backslash on the last entry is kept since nothing follows it.
  for (size_t i = 0; i + 1 < v.argv.size();) {
    std::string& entry = v.argv[i];
    if (entry.empty() || entry.back() != '\\') {
      ++i;
      continue;
    }
    entry.back() = ' ';
    entry += v.argv[i + 1];
    v.argv.erase(v.argv.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  v.envp = split_at_spaces(env, 31);
  return v;
}

// Before 2000 the clock reads 0.
RtcReading p2_rtc_reading(time_t now) {
  struct tm base = {};
  base.tm_year = 100;
  base.tm_mon = 0;
  base.tm_mday = 1;
  base.tm_isdst = 0;
  // mktime reads the base as local time, so the days begin at local midnight in standard time.
  const double s = std::max(0.0, difftime(now, mktime(&base)));
  // Each unit is cut to whole numbers and taken off before the next: 90061 seconds give day 1 with
  // 3661 left, then minute 61 and second 1.
  const auto days = static_cast<uint16_t>(static_cast<uint32_t>(s / 60 / 60 / 24));
  const double r = s - static_cast<uint32_t>(days * 86400u);
  const auto minutes = static_cast<uint16_t>(static_cast<uint32_t>(r / 60));
  const auto seconds = static_cast<uint8_t>(static_cast<uint32_t>(r - minutes * 60u));
  return {days, minutes, seconds};
}

// A stored priority of 0 means no pause at all.
void zelk_api_priotity() {
  if (sys_state.sys_priority_var > 0) zelk_api_nanosleep(sys_state.sys_priority_var);
}

void p2_sc_sys_reboot() { zelk_api_reboot(); }
void p2_sc_sys_runmode_get() { p2_get_param8(pcode.pdm.load() != 0 ? 1 : 0); }

// Only the low 16 bits are returned, so this count goes from 65535 back to 0 while the 32-bit
// getter goes on.
void p2_sc_sys_timercount_get() { p2_get_param16(static_cast<uint16_t>(os_state.sys_timercount.load())); }
void p2_sc_sys_timercount32_g() { p2_get_param32(os_state.sys_timercount.load()); }
void p2_sc_sys_timercountms_g() { p2_get_param32(timer_state.sys_timercountms.load()); }
void p2_sc_sys_timercountms_s() { timer_state.sys_timercountms.store(os_api_user_buffer_get_u32(0)); }
void p2_sc_on_sys_timer_period_get() { p2_get_param8(timer_state.ev2_tmr_period.load()); }
void p2_sc_on_sys_timer_period_set() { timer_state.ev2_tmr_period.store(os_api_user_buffer_get_u8(0)); }

// A serial number shorter than 12 characters ends at its zero.
void p2_sc_sys_serialnum_g() {
  char serial[13] = {};
  // The cap keeps the scan inside the array whatever count the host call returns.
  const uint32_t n = std::min<uint32_t>(zelk_api_get_serial_number(serial, 12), 12);
  store_vm_string(0, serial, strnlen(serial, n));
}

void p2_sc_sys_version_g() { store_vm_string(0, VER_STRING, sizeof VER_STRING - 1); }

// Under the debugger the text goes to the monitor's scratch area and the
// interpreter stops before its next instruction. The virtual board shows
// every print (src/device.h).
void p2_sc_sys_debugprint() {
  uint8_t chars[255];
  const uint8_t len = os_api_user_buffer_get_string(0, chars);
  zelk_api_dev_debug_print(chars, len);
  if (pcode.pdm.load() == 0) return;
  uint8_t* scratch = user_buffer_range(project.var_size, 2u + len);
  if (scratch == nullptr) return;
  scratch[0] = len;
  scratch[1] = 255;
  std::memcpy(scratch + 2, chars, len);
  pcode.debug_print_needed = 1;
}

void p2_cs_sys_exec() {
  const ExecVectors v = p2_exec_vectors(StringParam(0).str(), StringParam(4).str(), StringParam(8).str());
  // These arrays only point into the strings of v, which must therefore stay alive and unchanged
  // until the host call; each array ends with a null pointer.
  std::vector<char*> argv, envp;
  for (const auto& a : v.argv) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : v.envp) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  zelk_api_exec(argv[0], argv.data(), envp.data());
}

void p2_sc_sys_exec_with_result() {
  const std::string command = StringParam(0).str();
  // Only the low 8 bits of the host's return value reach the application.
  os_api_user_buffer_set_u8(4, static_cast<uint8_t>(zelk_api_exec_with_result(command.c_str())));
}

void p2_sc_sys_exec_result() {
  char line[256] = {};
  zelk_api_exec_result(os_api_user_buffer_get_u8(0), line);
  store_vm_string(1, line, strnlen(line, 255));
}

void p2_sc_sys_priority_g() {
  const uint32_t v = sys_state.sys_priority_var;
  // Undoes the setter's mapping; without it the cast would turn the stored 500000 into 32 instead
  // of 2.
  p2_get_param8(v == SYS_PRIORITY_HIGH ? 2 : static_cast<uint8_t>(v));
}

void p2_sc_sys_priority_s() {
  const uint8_t v = os_api_user_buffer_get_u8(0);
  sys_state.sys_priority_var = v == 2 ? SYS_PRIORITY_HIGH : v;
}

void p2_sc_sys_wdautoreset_g() { p2_get_param8(sys_state.sys_wdautoreset_var); }

void p2_sc_sys_wdautoreset_s() {
  sys_state.sys_wdautoreset_var = os_api_user_buffer_get_u8(0) != 0 ? 1 : 0;
  if (sys_state.sys_wdautoreset_var != 0) {
    // With automatic reset on, a fixed setting replaces the one derived from the period; switching
    // it off brings the stored period back.
    p2_set_wd_ll(2, 4095);
  } else {
    p2_set_wd_period(sys_state.sys_wdperiod_var);
  }
}

void p2_sc_sys_wdperiod_g() { p2_get_param16(sys_state.sys_wdperiod_var); }

void p2_sc_sys_wdperiod_s() {
  p2_set_param16(&sys_state.sys_wdperiod_var, SYS_WDPERIOD_MAX);
  p2_set_wd_period(sys_state.sys_wdperiod_var);
}

void p2_sc_sys_speed_s() { set_sys_speed(os_api_user_buffer_get_u8(0)); }

void p2_sc_sys_hsclock_s() {
  if (os_api_user_buffer_get_u8(0) != 0) {
    hse_pll_on();
  } else {
    hse_pll_off();
  }
}

void p2_sc_sys_getexceptioninfo() {
  for (uint32_t i = 0; i < 5; ++i) os_api_user_buffer_set_u32(4 * i, sys_state.exception_log[i]);
}

void p2_sc_tpram_nvramcapacity_g() { p2_get_param16(TPRAM_NVRAM_CAPACITY); }

void p2_sc_rtc_getdata() {
  // The clock is read once, so that day, minute and second belong to the same moment.
  const RtcReading r = p2_rtc_reading(time(nullptr));
  os_api_user_buffer_set_u16(0, r.days);
  os_api_user_buffer_set_u16(4, r.minutes);
  os_api_user_buffer_set_u8(8, r.seconds);
}

void p2_sc_rtc_running() { p2_get_param8(1); }

// Properties and methods with nothing behind them on this platform: getters
// leave the application's variable as it was, setters and methods change
// nothing.
void p2_sc_sys_resetcause() {}
void p2_sc_sys_setserialnum() {}
void p2_sc_sys_extresettype_g() {}
void p2_sc_sys_sleep() {}
void p2_sc_sys_stop() {}
void p2_sc_sys_stabdby() {}
void p2_sc_sys_wdenabled_g() {}
void p2_sc_sys_wdenabled_s() {}
void p2_sc_sys_wdreset() {}
void p2_sc_sys_speed_g() {}
void p2_sc_sys_hsclock_g() {}
void p2_sc_sys_wakeupperiod_g() {}
void p2_sc_sys_wakeupperiod_s() {}
void p2_sc_sys_causeexception() {}
void p2_sc_sys_monver_g() {}
void p2_sc_rtc_setdata() {}
void p2_sc_rtc_clock512_g() {}
void p2_sc_rtc_clock512_s() {}
void p2_sc_rtc_calibration_g() {}
void p2_sc_rtc_calibration_s() {}
void p2_sc_tpram_triggerpolarity_g() {}
void p2_sc_tpram_triggerpolarity_s() {}
void p2_sc_tpram_tamperdetection_g() {}
void p2_sc_tpram_tamperdetection_s() {}
void p2_sc_tpram_timestamping_g() {}
void p2_sc_tpram_timestamping_s() {}
void p2_sc_tpram_getdata() {}
void p2_sc_tpram_setdata() {}
void p2_sc_tpram_gettimestamp() {}
void p2_sc_adc_num_g() {}
void p2_sc_adc_num_s() {}
void p2_sc_adc_enabled_g() {}
void p2_sc_adc_enabled_s() {}
void p2_sc_adc_getdata() {}
