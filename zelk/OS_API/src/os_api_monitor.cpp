// Receiving a request (addressing, tag), the replies, the status line, and
// the commands handled directly: discovery, identification, version, and
// the debugger's breakpoints, memory dump, property reads, run, break and
// single step.
#include "zelk/OS_API/src/os_api_monitor.h"

#include <algorithm>
#include <cstring>

#include "net/packet_if.h"
#include "net/protocols.h"
#include "src/zelk_api.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/syscall_params.h"
#include "vm/user_buffer.h"
#include "vm/version.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_monitor_text.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"
#include "zelk/OS_API/src/os_api_timer.h"

// Shared by all the helpers below: the position parsed so far, the kept tag, the selection and the
// reply body. The request and the reply both use str, so requests must be handled one at a time.
MonitorState monitor;

namespace {

constexpr uint32_t GM_MAX_COUNT = 16;
constexpr uint32_t MAX_REPLY = 255;

// --- reply assembly

void add_mac_to_reply(uint8_t* out) {
  const uint8_t* mac = os_api_net_mac();
  char* p = reinterpret_cast<char*>(out);
  *p++ = '[';
  // Each byte takes three digits and a separator, so with the opening bracket the text is 1 + 6 *
  // 4 = 25 characters.
  for (int i = 0; i < 6; ++i) {
    char_to_str(mac[i], p);
    p += 3;
    *p++ = i < 5 ? '.' : ']';
  }
}

// Builds the reply in str: MAC, body, then the tag kept at the end of str
// (cut so that the whole reply fits its one-byte length). Its length.
uint16_t finish_reply(MonReply code) {
  // Indexed by the reply code, so the letters must stay in the order of the MonReply values.
  static const char letters[] = "ORDBCFSA";
  if (code == REPLY_NONE) {
    str[0] = 0;
    return 0;
  }
  // A one-letter reply discards whatever body a command had begun.
  if (code != REPLY_BODY) {
    mon_body_reset();
    mon_body_char(letters[code]);
  }
  uint8_t tag[MAX_REPLY];
  const uint32_t tag_len = monitor.seq_len;
  // The tag is copied out first, because the reply grows from the front of str and could run over
  // it.
  std::memcpy(tag, str + STR_SIZE - tag_len, tag_len);
  uint32_t len = MON_MAC_TEXT_LEN + monitor.body_len;
  add_mac_to_reply(str + 1);
  std::memcpy(str + 1 + MON_MAC_TEXT_LEN, monitor.body, monitor.body_len);
  if (tag_len != 0 && len < MAX_REPLY) {
    // With 250 characters already used, a 10-character tag keeps 255 - 250 - 1 = 4, and the total
    // is exactly 255.
    const uint32_t kept = std::min(tag_len, MAX_REPLY - len - 1);
    str[1 + len] = '|';
    std::memcpy(str + 2 + len, tag, kept);
    len += 1 + kept;
  }
  str[0] = static_cast<uint8_t>(len);
  return static_cast<uint16_t>(len);
}

// --- receiving

// The letter that decides whether a tag is looked for.
uint8_t tag_rule_letter(uint8_t cmd_src) {
  // A serial request has no address, so its letter follows the leading character. A network
  // request has it after "]"; without a bracket the first character is taken.
  if (cmd_src == CMD_SRC_SERIAL) return mon_char(2);
  const uint32_t close = mon_find(']', 1);
  return close != 0 && close < str[0] ? mon_char(close + 1) : mon_char(1);
}

// Must run before the request is parsed, since it shortens str[0] to exclude the tag. For "_X|12"
// the bar is at 3, so two characters are kept and the length becomes 2.
void cut_tag(uint8_t cmd_src) {
  monitor.seq_len = 0;
  if (tag_rule_letter(cmd_src) == 'D') return;  // block data may hold "|"
  const uint32_t bar = mon_find('|', 1);
  if (bar == 0) return;
  const uint32_t len = str[0];
  monitor.seq_len = static_cast<uint8_t>(len - bar);
  // A long request may reach into the end of str, so the two ranges can overlap.
  std::memmove(str + STR_SIZE - monitor.seq_len, str + bar + 1, monitor.seq_len);
  str[0] = static_cast<uint8_t>(bar - 1);
}

// Remembers the sender of a request that named this device, as the debugger that status
// notifications are meant for.
void record_debugger() {
  std::memcpy(monitor_link.debug_src_mac, monitor_link.src_mac, 6);
  std::memcpy(monitor_link.debug_src_ip, monitor_link.src_ip, 4);
  monitor_link.debug_src_port = monitor_link.src_port;
}

// The "[" MAC "]" part of a network request; false when it has no "]".
bool parse_address() {
  const uint32_t close = mon_find(']', 3);
  if (close == 0) return false;
  // From here pos is the character just before the command letter, whether that is "]" or "_".
  monitor.pos = static_cast<uint8_t>(close);
  uint8_t mac[6];
  // Another device's address is not an error: the function still returns true with bcastsel at 0,
  // so that discovery can be answered.
  if (get_mac(str + 3, close - 3, mac) && std::memcmp(mac, os_api_net_mac(), 6) == 0) {
    monitor.bcastsel = 1;
    record_debugger();
  }
  return true;
}

// --- the debugger's commands

bool stopped() { return pcode.pmst.load() != 1; }

// The list starting after the separator at m[sep] replaces the breakpoints
// (none when sep is 0); a running interpreter takes the new table at once.
void parse_bp_list(uint32_t sep) {
  uint32_t list[PM_MAX_BP];
  uint32_t n = 0;
  for (uint32_t at = sep; at != 0 && n < get_max_bp();) {
    list[n++] = mon_hex_at(at + 1);
    at = mon_find(',', at + 1);
  }
  pcode_set_breakpoints(list, n);
}

void extract_bp(uint32_t sep) { parse_bp_list(sep < str[0] ? sep : 0); }

// Lets the stopped machine go on, with run permission (`run` 1) or for one
// step (0).
void resume(uint8_t run) {
  {
    GlobalLock lock;
    timer_state.proc2_tmr.store(0);
    pcode.debug_print_needed.store(0);
    pcode.pmst.store(1);
    pcode.pmrun.store(run);
  }
  proc2_wake();
}

void run_freely() { resume(1); }

// "PR" [temporary breakpoint] ["+" list]
void command_p_loadable(uint32_t args) {
  const uint32_t plus = mon_find('+', args);
  // One past the last character, so end > args means that at least one character precedes the "+".
  // "_PR10+20,30" sets the temporary breakpoint to 10 hex and the list to 20 and 30.
  const uint32_t end = plus != 0 ? plus : str[0] + 1;
  pcode.pm_bp_temp_en = end > args ? 1 : 0;
  if (pcode.pm_bp_temp_en) pcode.pm_bp_temp = mon_hex_at(args);
  // Without a "+" the earlier breakpoints stay in force.
  if (plus != 0) parse_bp_list(plus);
}

// "PO" [from ["-" length] ["," depth]] ["+" list]
void command_p_step_range(uint32_t args) {
  const uint32_t plus = mon_find('+', args);
  const uint32_t end = plus != 0 ? plus : str[0] + 1;
  // Both are cleared first, so a bare "PO" drops the range and depth of an earlier command.
  pcode.cbs = pcode.sbs = 0;
  if (end > args) {
    pcode.cbs = 1;
    pcode.pm_cb_fr = mon_hex_at(args);
    const uint32_t dash = mon_find('-', args);
    // A dash or comma counts only before the "+": in "PO10+20,30" the comma belongs to the
    // breakpoint list and gives no depth. A range without a length covers 1.
    pcode.pm_cb_len = dash != 0 && dash < end ? mon_hex_at(dash + 1) : 1;
    const uint32_t comma = mon_find(',', args);
    if (comma != 0 && comma < end) {
      pcode.pm_cb_sp = static_cast<uint8_t>(mon_hex_at(comma + 1));
      pcode.sbs = 1;
    }
  }
  if (plus != 0) parse_bp_list(plus);
}

void single_step() {
  if (!stopped() || pcode.pmex.load() != 1) return;
  resume(0);
  // The step ends when the machine stops again, or when it finished the
  // handler: then it waits, stopped before the next handler's first
  // instruction, and nothing would stop it for this request. A step into a
  // system call that does not come back in time is reported running.
  mon_wait_for_vm([] { return !mon_machine_busy(); });
}

// A machine inside a system call that does not come back in time is left
// with its run permission withdrawn: it stops when the call returns (and
// says so with the unsolicited status); the reply shows it still running.
void break_machine() {
  pcode_withdraw_run();
  if (!mon_wait_for_vm([] { return !mon_machine_busy(); })) return;
  pcode.pmst.store(0);
  pcode.pmra.store(0);
}

MonReply memory_dump(uint32_t args) {
  const uint32_t addr = mon_hex_at(args);
  const uint32_t comma = mon_find(',', args);
  // No comma means one byte. A comma without a number means none, which leaves just the address in
  // the reply.
  const uint32_t count = comma != 0 ? std::min(mon_hex_at(comma + 1), GM_MAX_COUNT) : 1;
  // The sum is widened to 64 bits because address FFFFFFFF plus 1 would wrap to 0 and pass the
  // test.
  if (uint64_t{addr} + count > USER_BUFF_SIZE) return REPLY_C;
  mon_body_reset();
  mon_body_char('A');
  mon_body_char(os_state.appdataerr.load() ? 'C' : '*');
  mon_body_char(pcode.pmst.load() == 1 ? 'R' : '*');
  mon_body_char(pcode.pmex.load() == 1 ? 'B' : '*');
  char hex[8];
  char_to_hstr(machine_regs().pm_stat, hex);
  mon_body_char('/');
  mon_body_add(hex, 2);
  // While the machine runs, the reply ends after the flags and pm_stat. Stopped, two bytes at 10
  // hex read like "A**B/00/&h00000010: 01,02".
  if (pcode.pmst.load() == 1) return REPLY_BODY;
  mon_body_add("/&h", 3);
  u32_to_hstr(addr, hex);
  mon_body_add(hex, 8);
  mon_body_char(':');
  if (count == 0) return REPLY_BODY;
  mon_body_char(' ');
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) mon_body_char(',');
    char_to_hstr(user_buffer[addr + i], hex);
    mon_body_add(hex, 2);
  }
  return REPLY_BODY;
}

MonReply version_reply() {
  mon_body_reset();
  mon_body_char('A');
  mon_body_add(VER_STRING, sizeof VER_STRING - 1);
  mon_body_char('/');
  // With an application data error the project fields are not read and the reply ends after the
  // version and its slash.
  if (os_state.appdataerr.load() == 0) {
    uint32_t n = 0;
    while (n < sizeof project.proj_id && project.proj_id[n] >= 0x20 && project.proj_id[n] <= 0x7F) ++n;
    // The identifier ends at its first byte outside 20 to 7F hex, or at the end of the array if
    // there is none.
    mon_body_add(project.proj_id, n);
    mon_body_char('/');
    n = 0;
    while (n < sizeof project.proj_name && project.proj_name[n] != 0) ++n;
    mon_body_add(project.proj_name, n);
  }
  return REPLY_BODY;
}

// "C", "G" and "P" commands: a second letter, most of them debug mode.
MonReply debug_command(uint8_t first, uint8_t second) {
  const uint32_t args = monitor.pos + 3u;
  const bool known = (first == 'C' && second == 'B') || (first == 'G' && (second == 'M' || second == 'P')) ||
                     (first == 'P' && std::strchr("BCORS", second) != nullptr && second != 0);
  if (!known) return REPLY_C;
  if (first == 'P' && second == 'C') return mon_status_reply();
  if (pcode.pdm.load() == 0) return REPLY_R;
  switch (first * 256 + second) {
    case 'C' * 256 + 'B':
      extract_bp(args - 1);
      break;
    case 'G' * 256 + 'M':
      return memory_dump(args);
    case 'G' * 256 + 'P':
      if (stopped()) {
        pcode.debug_print_needed.store(0);
        if (!mon_exec_syscall(mon_dec_at(args), 0)) return REPLY_C;
      }
      break;
    case 'P' * 256 + 'B':
      break_machine();
      break;
    case 'P' * 256 + 'O':
      if (stopped()) {
        command_p_step_range(args);
        run_freely();
      }
      break;
    case 'P' * 256 + 'R':
      if (stopped()) {
        command_p_loadable(args);
        run_freely();
      }
      break;
    default:  // "PS"
      single_step();
      break;
  }
  return mon_status_reply();
}

// Reached only by requests selected for this device, so every command here may answer.
MonReply dispatch(uint8_t letter) {
  switch (letter) {
    case '?':
      return REPLY_A;
    case 'B':
      os_api_pat_identify();
      return REPLY_A;
    case 'X':
      return version_reply();
    case 'C':
    case 'G':
    case 'P':
      return debug_command(letter, mon_char(monitor.pos + 2u));
    case 'D':
    case 'E':
    case 'H':
    case 'K':
    case 'L':
    case 'M':
    case 'N':
    case 'Q':
    case 'S':
    case 'T':
    case 'Y':
      return proc_dbg_cmd_loadable(letter);
    default:
      return REPLY_C;
  }
}

MonReply process_request(uint8_t cmd_src) {
  if (str[0] == 0) return REPLY_C;
  // bcastsel has not been cleared yet, so this answers only if an earlier request left the device
  // selected.
  if (str[1] != '_') return monitor.bcastsel ? REPLY_C : REPLY_NONE;
  if (str[0] < 2) return REPLY_C;
  monitor.bcastsel = 0;
  monitor.pos = 1;
  // A serial request carries no address and is always taken as meant for this device.
  if (cmd_src == CMD_SRC_SERIAL) {
    monitor.bcastsel = 1;
  } else if (str[2] == '[') {
    if (!parse_address()) return REPLY_NONE;
    // Nothing after the address: malformed, but only this device says so.
    if (monitor.pos >= str[0]) return monitor.bcastsel ? REPLY_C : REPLY_NONE;
  }
  const uint8_t letter = mon_char(monitor.pos + 1u);
  if (letter == '?') return REPLY_A;  // discovery: every device answers
  // A network request without this device's address gets silence, so that several devices do not
  // answer at once.
  if (!monitor.bcastsel) return REPLY_NONE;
  return dispatch(letter);
}

}  // namespace

// --- shared helpers

const uint8_t* mon_msg() { return str; }
uint32_t mon_len() { return str[0]; }
// Positions count from 1, since str[0] is the length; anything outside the request reads as 0, so
// callers can look ahead without a length check.
uint8_t mon_char(uint32_t i) { return i >= 1 && i <= str[0] ? str[i] : 0; }
const char* mon_text(uint32_t i) { return reinterpret_cast<const char*>(str + i); }
// Counts the character at i too: with length 5, position 4 leaves 2.
uint32_t mon_left_from(uint32_t i) { return i >= 1 && i <= str[0] ? str[0] + 1u - i : 0; }
uint32_t mon_hex_at(uint32_t i) { return mon_left_from(i) != 0 ? hstr_to_u32(mon_text(i), mon_left_from(i)) : 0; }
uint16_t mon_dec_at(uint32_t i) { return mon_left_from(i) != 0 ? str_to_int(mon_text(i), mon_left_from(i)) : 0; }
// Returns a position from 1, which leaves 0 free for "not found". A start past the end also gives
// 0, so callers may pass at + 1 unchecked.
uint32_t mon_find(char c, uint32_t from) {
  return from == 0 || from > str[0] ? 0 : str_find_char(mon_text(1), c, str[0], from);
}
void mon_body_reset() { monitor.body_len = 0; }
void mon_body_add(const void* data, uint32_t len) {
  // What does not fit the body is dropped without notice.
  const uint32_t n = std::min<uint32_t>(len, sizeof monitor.body - monitor.body_len);
  std::memcpy(monitor.body + monitor.body_len, data, n);
  monitor.body_len = static_cast<uint8_t>(monitor.body_len + n);
}
void mon_body_char(char c) { mon_body_add(&c, 1); }

MonReply mon_status_reply() {
  char line[MON_STATUS_LEN];
  print_debug_status(line, false);
  mon_body_reset();
  mon_body_add(line, MON_STATUS_LEN);
  return REPLY_BODY;
}

bool mon_wait_for_vm(bool (*done)()) {
  const uint32_t start = zelk_api_get_time();
  while (!done()) {
    if (zelk_api_get_time() - start >= MON_VM_WAIT_MS) return done();
    proc1_serve_while_waiting();
    proc_switch();
  }
  return true;
}

bool mon_machine_busy() { return pcode.pmex.load() == 1 && pcode.pmst.load() == 1; }

bool mon_exec_syscall(uint16_t number, uint8_t direction) {
  if (vm_thread.need_exec_syscall.load() != 0) return false;
  syscall_state.exec_syscall_num = number;
  syscall_state.property_gs = direction;
  vm_thread.need_exec_syscall.store(1);
  proc2_wake();
  return mon_wait_for_vm([] { return vm_thread.need_exec_syscall.load() == 0; });
}

// The sixth number may end with the text or with a dot. On false, mac may be partly written, so it
// must not be used.
bool get_mac(const uint8_t* text, uint32_t len, uint8_t mac[6]) {
  uint32_t n = 0;
  uint32_t value = 0;
  bool digits = false;
  for (uint32_t i = 0; i < len && n < 6; ++i) {
    const uint8_t c = text[i];
    if (c >= '0' && c <= '9') {
      // The mask keeps a long run of digits from overflowing and does not affect the low byte, the
      // only part stored.
      value = (value * 10 + (c - '0')) & 0xFFFF;
      digits = true;
    } else if (c == '.') {
      // An empty group counts as 0: "1..2" gives 1, 0, 2.
      mac[n++] = static_cast<uint8_t>(value);
      value = 0;
      digits = false;
    } else {
      break;
    }
  }
  if (n < 6 && digits) mac[n++] = static_cast<uint8_t>(value);
  return n == 6;
}

// While the machine runs, this returns the registers from the last call made when it was stopped.
// The reference is to a shared copy that the next call may overwrite.
const MachineRegs& machine_regs() {
  // Only the monitor resumes the machine: stopped, it stays so while this
  // runs, and the VM thread wrote its state before it stopped.
  if (pcode.pmst.load() != 1)
    monitor.regs = {pcode.pm_reg_a, pcode.pm_reg_b, pcode.pm_pc2,    pcode.pm_pc,
                    pcode.pm_sc,    pcode.pm_flags, syscall_state.pm_stat};
  return monitor.regs;
}

void print_debug_status(char* buf, bool unsolicited) {
  static const char tmpl[] = "_***/00/&h A:00000000,B:00000000,PC:00000000,SP:00,FL:***/00000";
  static_assert(sizeof tmpl - 1 == MON_STATUS_LEN);
  // Held for the whole line, so run_freely and single_step cannot change the state halfway
  // through.
  GlobalLock lock;
  // The fields below overwrite the template at fixed offsets, so changing its text means changing
  // them too. The terminating zero is not copied, and callers must use the length.
  std::memcpy(buf, tmpl, MON_STATUS_LEN);
  buf[0] = unsolicited ? 'J' : 'A';
  buf[1] = os_state.appdataerr.load() ? 'C' : '*';
  const bool print = pcode.debug_print_needed.load() != 0;
  // Running is tested first and outranks the rest; a pending debug print is told from a plain
  // break only once the machine has stopped.
  if (pcode.pmst.load() == 1) {
    buf[2] = 'R';
  } else if (pcode.pmex.load() == 0) {
    // no executable application: "**"
  } else if (print && pcode.pmra.load() == 0) {
    buf[3] = 'P';
  } else if (print) {
    buf[2] = 'P';
  } else {
    buf[3] = 'B';
  }
  const MachineRegs& r = machine_regs();
  char_to_hstr(r.pm_stat, buf + 5);
  u32_to_hstr(r.a, buf + 13);
  u32_to_hstr(r.b, buf + 24);
  // The two 16-bit halves form one eight-digit field: pc2 = 1 and pc = 20 hex print as 00010020.
  int_to_hstr(r.pc2, buf + 36);
  int_to_hstr(r.pc, buf + 40);
  char_to_hstr(r.sc, buf + 48);
  buf[54] = (r.flags & PM_FLAG_Z) ? 'Z' : '*';
  buf[55] = (r.flags & PM_FLAG_C) ? 'C' : '*';
  buf[56] = (r.flags & PM_FLAG_O) ? 'O' : '*';
  int_to_str(timer_state.proc2_tmr.load(), buf + 58);
}

// Takes the request from str and leaves the reply there, returning its length, with 0 meaning that
// nothing is to be sent. The tag is cut first and put back last, so the commands do not see it.
uint16_t proc_dbg_cmd(uint8_t cmd_src) {
  monitor.cmd_src = cmd_src;
  cut_tag(cmd_src);
  return finish_reply(process_request(cmd_src));
}

void monitor_send_status_notification() {
  if (monitor_link.debug_src_port == 0) return;  // no debugger has spoken yet
  char line[MON_STATUS_LEN];
  print_debug_status(line, true);
  mon_body_reset();
  mon_body_add(line, MON_STATUS_LEN);
  // Otherwise the tag of the last request would be appended to a message nobody asked for.
  monitor.seq_len = 0;
  // Overwrites str, so a request still waiting there would be lost.
  finish_reply(REPLY_BODY);
  // Raised only around this one send, so that later replies do not go out marked as notifications.
  monitor_link.sendnotif = 1;
  os_api_send_udp(1, 0);
  monitor_link.sendnotif = 0;
}
