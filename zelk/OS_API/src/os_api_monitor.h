// The monitor/debug protocol: short text requests in `str` from the network
// (UDP port 65535) or a serial debug line, one reply per request built in
// the same buffer. proc_dbg_cmd (below) is the entry point.
//
// Request: "_" ["[" MAC text "]"] command-letter arguments ["|" tag].
// Reply: "[" MAC as 3-digit numbers "]" reply-code [body] ["|" tag].
//
// The login state lives with the OS loop (os_state.login_*), which counts
// its timers down; the debugger's address and the restart request live in
// monitor_link, which the UDP layer reads.
#pragma once

#include <cstdint>

inline constexpr uint8_t CMD_SRC_NET = 0;
inline constexpr uint8_t CMD_SRC_SERIAL = 1;

inline constexpr uint32_t MON_MAC_TEXT_LEN = 25;  // "[000.001.002.003.004.200]"
inline constexpr uint32_t MON_STATUS_LEN = 63;
inline constexpr uint32_t MON_BLOCK_SIZE = 128;
inline constexpr uint16_t MON_APP_BLOCKS = 63488;  // flash blocks 2048 to the end
inline constexpr uint32_t MON_APP_FIRST_BLOCK = 2048;
inline constexpr uint8_t MON_LOGIN_TIME = 240;      // half-seconds
inline constexpr uint8_t MON_CHALLENGE_TIME = 120;  // half-seconds
inline constexpr uint8_t MON_PASSWORD_MAX = 16;
// The longest a request waits for the VM thread (to stop, to step, to run a
// property call) before it gives up with a failure reply.
inline constexpr uint32_t MON_VM_WAIT_MS = 2000;

// EEPROM records.
inline constexpr uint32_t EE_MAC_RECORD = 0;       // length 6, MAC, check byte
inline constexpr uint32_t EE_PASSWORD_RECORD = 8;  // length n, n bytes, 3 digest bytes

// Reply codes of finish_reply.
enum MonReply : uint8_t {
  REPLY_O = 0,  // no room
  REPLY_R,      // needs debug mode
  REPLY_D,      // login required or failed
  REPLY_B,      // another station is logged in
  REPLY_C,      // malformed, unknown or out of range
  REPLY_F,      // write failed or the application failed its check
  REPLY_S,      // block out of sequence
  REPLY_A,      // accepted, no body
  REPLY_BODY = 9,  // the body in monitor.body, sent as built
  REPLY_NONE = 10,
};

// The machine's registers (and the last system call's status) as the status
// line shows them.
struct MachineRegs {
  uint32_t a = 0, b = 0;
  uint8_t pc2 = 0;
  uint16_t pc = 0;
  uint8_t sc = 0, flags = 0, pm_stat = 0;
};

struct MonitorState {
  uint32_t bcastsel = 0;  // the current request is addressed to this device
  uint8_t pos = 0;        // index of the character before the command letter
  uint8_t seq_len = 0;    // length of the tag kept at the end of str
  uint8_t cmd_src = 0;
  uint16_t curr_block = 0;
  uint16_t last_programmed_block = 0;
  uint8_t fware_upload = 0;  // the upload in progress is a runtime executable
  uint8_t login_challenge_str[16] = {};  // the outstanding challenge, hexadecimal
  // The registers when the machine was last seen stopped: while it runs,
  // the VM thread is changing them.
  MachineRegs regs;
  // The reply body being built (the MAC and the tag are added around it).
  uint8_t body[256] = {};
  uint8_t body_len = 0;
};
extern MonitorState monitor;

// The registers as last seen stopped (taken now when the machine is stopped).
const MachineRegs& machine_regs();
// The status line: 63 characters into buf, "J" first for the unsolicited
// status, "A" in a reply. Taken under the global lock.
void print_debug_status(char* buf, bool unsolicited);

// "a.b.c.d.e.f" (decimal, each taken modulo 256) up to the first character
// that is neither a digit nor "."; false when fewer than six numbers.
bool get_mac(const uint8_t* text, uint32_t len, uint8_t mac[6]);

// The password record: its length n when valid, else 0.
uint8_t check_password_presence();

// The loadable commands (os_api_monitor_loadable.cpp); the reply code.
MonReply proc_dbg_cmd_loadable(uint8_t letter);
// Their login and EEPROM record part (os_api_monitor_login.cpp).
MonReply mon_cmd_set_mac();       // "H"
MonReply mon_cmd_set_password();  // "K"
MonReply mon_cmd_challenge();     // "Y"
MonReply mon_cmd_login();         // "L"

// Helpers shared by the command files.
const uint8_t* mon_msg();   // m[1..L]: mon_msg()[i] is m[i]
uint32_t mon_len();         // L
uint8_t mon_char(uint32_t i);  // m[i], 0 past L
const char* mon_text(uint32_t i);        // &m[i]
uint32_t mon_left_from(uint32_t i);      // characters from m[i] to the end, 0 past it
uint32_t mon_hex_at(uint32_t i);         // hexadecimal number from m[i], 0 when none
uint16_t mon_dec_at(uint32_t i);         // decimal number from m[i]
uint32_t mon_find(char c, uint32_t from);  // index of the first c at or after m[from], 0 when none
void mon_body_reset();
void mon_body_add(const void* data, uint32_t len);
void mon_body_char(char c);
MonReply mon_status_reply();  // the status line (with "A") as the body
// Waits until done() holds, serving meanwhile what the VM thread may be
// waiting for from this loop (the freeze); false when it did not within
// MON_VM_WAIT_MS.
bool mon_wait_for_vm(bool (*done)());
// True while the machine runs a handler: what stopping waits out.
bool mon_machine_busy();
// Runs system call `number` on the VM thread (direction: 0 read, 1 write)
// and waits until it has been done; false when a call asked for earlier is
// still running or this one did not finish in time (it then finishes on
// its own, and the next request finds it done).
bool mon_exec_syscall(uint16_t number, uint8_t direction);

// Processes the request in `str` (cmd_src 0: from UDP, 1: from the serial
// debug channel), leaves the reply there and returns its length (0: nothing
// to send).
uint16_t proc_dbg_cmd(uint8_t cmd_src);
void monitor_login_init();                 // OS loop start
void monitor_send_status_notification();  // OS event 0xC0
