// The loadable commands: they stop the machine for their duration and pass
// the login gate first. Upload of an application or a runtime executable
// in 128-byte blocks, activation, restart, and setting the machine state.
#include <algorithm>
#include <cstring>
#include <optional>

#include "src/io.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/loader.h"
#include "vm/pcode.h"
#include "vm/user_buffer.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_firmware.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_monitor_text.h"
#include "zelk/OS_API/src/os_api_pat.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {

constexpr uint32_t SM_MAX_VALUES = 16;
constexpr uint16_t LAST_BLOCK = 0xFFFF;
// Application blocks whose store runs under the global lock, with the red
// status LED on.
constexpr uint16_t locked_blocks[] = {0x0000, 0x0400, 0x0800, 0x0C00, 0x1000, 0x1400,
                                      0xF800, 0xF880, 0xF900, 0xF980, 0xFA00, 0xFC00};

// Characters past the end of the request read as 0, so a short request gives a number with zero
// bytes instead of a read beyond the text.
uint16_t be16_at(uint32_t i) { return static_cast<uint16_t>(mon_char(i) << 8 | mon_char(i + 1)); }
uint32_t args() { return monitor.pos + 2u; }  // the first character after the letter

bool from_login_station() {
  return os_state.login_status != 0 && std::memcmp(os_state.login_mac, monitor_link.src_mac, 6) == 0;
}

// REPLY_NONE when the command may run.
MonReply login_gate(uint8_t letter) {
  // Requests from the serial line, a device without a password and a pressed button need no login.
  if (monitor.cmd_src != CMD_SRC_NET || os_state.login_password_set == 0 || is_md_button_pressed())
    return REPLY_NONE;
  if (letter == 'S' || letter == 'Y') return REPLY_NONE;
  // A station may log in again over its own session, but while another one holds it the answer is
  // REPLY_B. 'Y' has already passed above, because the challenge must be obtainable before a
  // login.
  if (letter == 'L') return os_state.login_status != 0 && !from_login_station() ? REPLY_B : REPLY_NONE;
  return from_login_station() ? REPLY_NONE : REPLY_D;
}

// Stops the machine for the command; false when it did not stop in time
// (a system call that does not come back): then debug mode and the run
// permission are as they were and the application goes on. Decided under
// the lock, under which the VM thread also decides to stop.
bool stop_machine(bool old_debug_mode) {
  const uint32_t old_run = pcode.pmrun.load();
  pcode.pdm.store(1);
  pcode_attention(PM_ATTN_MODE);
  pcode_withdraw_run();
  if (!mon_wait_for_vm([] { return !mon_machine_busy(); })) {
    GlobalLock lock;
    if (mon_machine_busy()) {
      pcode.pdm.store(old_debug_mode ? 1 : 0);
      pcode.pmrun.store(old_run);
      pcode_attention(PM_ATTN_MODE | PM_ATTN_RUN);
      return false;
    }
  }
  pcode.pmst.store(0);
  return true;
}

// Echoes the two block-number bytes at m[at], which tell the station which block the code belongs
// to; the caller must have checked that they are there.
MonReply block_reply(char code, uint32_t at) {
  mon_body_reset();
  mon_body_char(code);
  mon_body_add(mon_msg() + at, 2);
  return REPLY_BODY;
}

bool locked_block(uint16_t block) {
  for (uint16_t b : locked_blocks)
    if (b == block) return true;
  return false;
}

// "D" + block number (2 bytes, most significant first) + 128 bytes.
MonReply program_block() {
  const uint32_t at = args();
  if (mon_left_from(monitor.pos + 1u) < 1 + 2 + MON_BLOCK_SIZE) return REPLY_C;
  os_state.appdataerr.store(1);
  const uint16_t block = be16_at(at);
  const uint8_t* data = mon_msg() + at + 2;
  if (monitor.curr_block < block) return block_reply('S', at);
  if (monitor.curr_block > block) return block_reply('A', at);  // stored before
  if (monitor.fware_upload != 0) {
    // Block numbers are 16 bits: past the last one they would start over.
    if (monitor.curr_block == LAST_BLOCK) return block_reply('O', at);
    if (os_api_firmware_write(block, data) != 0) return block_reply('F', at);
  } else {
    if (monitor.curr_block >= MON_APP_BLOCKS || monitor.curr_block >= project.max_app_size)
      return block_reply('O', at);
    const uint32_t flash_block = MON_APP_FIRST_BLOCK + monitor.curr_block;
    std::optional<GlobalLock> lock;
    std::optional<RedLedOn> red;
    if (locked_block(monitor.curr_block)) {
      lock.emplace();
      red.emplace();
    }
    if (fl_set_block(flash_block, data) != 0) return block_reply('F', at);
  }
  monitor.last_programmed_block = monitor.curr_block;
  ++monitor.curr_block;
  return block_reply('A', at);
}

// "M" + block number + count (2 bytes each, most significant first).
MonReply skip_blocks() {
  const uint32_t at = args();
  if (mon_left_from(at) < 4) return REPLY_C;
  if (be16_at(at) != monitor.curr_block) return REPLY_S;
  // Added in 32 bits so that the range test sees an overflow: 0xFFF0 + 0x20 is 0x10010 and is
  // refused, where 16 bits would wrap to 0x10.
  const uint32_t next = uint32_t{monitor.curr_block} + be16_at(at + 2);
  if (next > LAST_BLOCK) return REPLY_C;
  const uint16_t old = monitor.curr_block;
  monitor.curr_block = static_cast<uint16_t>(next);
  // The reply carries the position before the skip: from block 10 with a count of 20 it says 10,
  // and block 30 is expected next.
  const uint8_t reply[] = {'A', static_cast<uint8_t>(old >> 8), static_cast<uint8_t>(old)};
  mon_body_reset();
  mon_body_add(reply, sizeof reply);
  return REPLY_BODY;
}

MonReply start_upload() {
  // Without this reset, program_block would take the blocks of a new upload for ones already
  // stored and answer 'A' without writing them.
  monitor.curr_block = 0;
  if (mon_char(args()) == 'F') {
    set_boot_signature_and_reboot();
  } else {
    monitor.fware_upload = 0;
  }
  if (monitor.cmd_src != CMD_SRC_SERIAL) return REPLY_A;
  mon_body_reset();
  mon_body_add("A8", 2);
  return REPLY_BODY;
}

MonReply activate_application() {
  switch (init_tb_proj()) {
    case PROJ_LOADED: {
      // The loader arms the machine for the new code; it stays stopped
      // until the restart that follows the reply.
      GlobalLock lock;
      pcode.pmst.store(0);
      pcode.pmrun.store(0);
      const uint8_t init_event[] = {ev2_record_byte(EV_SYS_INIT)};
      ev2_fifo_in(init_event);
      os_state.appdataerr.store(0);
      os_state.appmemne.store(0);
      monitor_link.need_reboot = 1;
      return REPLY_A;
    }
    case PROJ_NO_MEMORY:
      os_state.appdataerr.store(0);
      os_state.appmemne.store(1);
      return REPLY_O;
    default:
      return REPLY_F;
  }
}

// "SP": six or more digits give pm_pc2 (two) and pm_pc (four); five give
// one and four; fewer give pm_pc alone.
void set_pc(uint32_t at) {
  uint32_t digits = 0;
  // The length test must come first: mon_char gives 0 past the end, and strchr finds that 0 as the
  // string's terminator, so the loop would not stop there.
  while (digits < mon_left_from(at) && std::strchr("0123456789ABCDEFabcdef", mon_char(at + digits)) != nullptr)
    ++digits;
  // "012345" gives pm_pc2 = 0x01 and pm_pc = 0x2345, "12345" gives 0x1 and 0x2345, and "1234"
  // gives 0 and 0x1234. Digits after the sixth are ignored.
  const uint32_t high = digits >= 6 ? 2 : digits == 5 ? 1 : 0;
  pcode.pm_pc2 = static_cast<uint8_t>(high != 0 ? hstr_to_int(mon_text(at), high) : 0);
  pcode.pm_pc = hstr_to_int(mon_text(at + high), std::min<uint32_t>(digits - high, 4));
}

// "SM" address {"," value}: bytes into data memory until one would leave it.
void write_memory(uint32_t at) {
  uint32_t addr = mon_hex_at(at);
  for (uint32_t n = 0; n < SM_MAX_VALUES; ++n) {
    // "SM10,AA,BB" stores 0xAA at 0x10 and 0xBB at 0x11. An empty value counts as 0 and still
    // takes up an address.
    const uint32_t comma = mon_find(',', at);
    if (comma == 0 || addr >= USER_BUFF_SIZE) break;
    at = comma + 1;
    user_buffer[addr++] = static_cast<uint8_t>(mon_hex_at(at));
  }
}

MonReply set_state(bool old_debug_mode) {
  if (!old_debug_mode) return REPLY_R;
  const uint8_t which = mon_char(args());
  const uint32_t at = args() + 1;
  switch (which) {
    case 'A':
      pcode.pm_reg_a = mon_hex_at(at);
      break;
    case 'B':
      pcode.pm_reg_b = mon_hex_at(at);
      break;
    case 'F':
      pcode.pm_flags = static_cast<uint8_t>((pcode.pm_flags & ~7u) | (mon_hex_at(at) & 7u));
      break;
    case 'M':
      write_memory(at);
      break;
    case 'P':
      set_pc(at);
      break;
    case 'R':
      if (!mon_exec_syscall(mon_dec_at(at), 1)) return REPLY_C;
      break;
    case 'S':
      pcode.pm_sc = static_cast<uint8_t>(mon_hex_at(at));
      break;
    default:
      return REPLY_C;
  }
  pcode.debug_print_needed.store(0);
  return mon_status_reply();
}

MonReply restart_request() {
  monitor_link.need_reboot = mon_char(args()) == 'C' ? 2 : 1;
  pcode.debug_print_needed.store(0);
  return mon_status_reply();
}

MonReply run_loadable(uint8_t letter, bool old_debug_mode) {
  switch (letter) {
    case 'D':
      return program_block();
    case 'E':
      return restart_request();
    case 'H':
      return mon_cmd_set_mac();
    case 'K':
      return mon_cmd_set_password();
    case 'L':
      return mon_cmd_login();
    case 'M':
      return skip_blocks();
    case 'N':
      return os_api_firmware_finish() == 0 ? REPLY_A : REPLY_F;
    case 'Q':
      return start_upload();
    case 'S':
      return set_state(old_debug_mode);
    case 'T':
      return activate_application();
    // Every letter not listed ends up here, so the caller must pass only loadable ones.
    default:  // 'Y'
      return mon_cmd_challenge();
  }
}

}  // namespace

MonReply proc_dbg_cmd_loadable(uint8_t letter) {
  const bool old_debug_mode = pcode.pdm.load() != 0;
  const bool old_appdataerr = os_state.appdataerr.load() != 0;
  if (!stop_machine(old_debug_mode)) return REPLY_F;
  MonReply reply = login_gate(letter);
  if (reply == REPLY_NONE) {
    os_state.login_timer = MON_LOGIN_TIME;
    reply = run_loadable(letter, old_debug_mode);
  }
  if (!old_debug_mode && !old_appdataerr && monitor_link.need_reboot == 0) {
    GlobalLock lock;
    pcode.pdm.store(0);
    pcode.pmst.store(1);
    pcode.pmrun.store(1);
    proc2_wake();
  }
  return reply;
}
