// The monitor's records in the EEPROM (the MAC record and the password
// record) and the login with an MD5 challenge.
//
// The password is kept as it is: the station proves that it knows it by
// sending MD5(password + challenge), which the device can only check with
// the password itself at hand. The three digest bytes after it only tell a
// written record from an erased or damaged one.
#include <cstring>

#include "src/io.h"
#include "src/random.h"
#include "zelk/OS_API/src/os_api_digest.h"
#include "zelk/OS_API/src/os_api_eeprom.h"
#include "zelk/OS_API/src/os_api_monitor.h"
#include "zelk/OS_API/src/os_api_monitor_text.h"
#include "zelk/OS_API/src/os_api_proc1.h"
#include "zelk/OS_API/src/os_api_str.h"

namespace {

constexpr uint32_t CHALLENGE_BYTES = 8;
constexpr uint32_t CHALLENGE_LEN = 2 * CHALLENGE_BYTES;
constexpr uint32_t RESPONSE_LEN = 32;
constexpr uint32_t RECORD_CHECK = 3;  // digest bytes after the password

bool is_hex(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// n pairs of hexadecimal digits from m[at] on into out; false when one of
// the characters is not a digit.
bool hex_pairs(uint32_t at, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < 2 * n; ++i)
    if (!is_hex(mon_char(at + i))) return false;
  for (uint32_t i = 0; i < n; ++i)
    out[i] = static_cast<uint8_t>(hstr_to_int(reinterpret_cast<const char*>(mon_msg() + at + 2 * i), 2));
  return true;
}

// The record at EEPROM address 8: length byte, password, first three bytes
// of the MD5 digest of the length byte and the password.
void record_check(const uint8_t* record, uint8_t n, uint8_t* check) {
  uint8_t digest[16];
  os_api_md5(record, 1u + n, digest);
  std::memcpy(check, digest, RECORD_CHECK);
}

// Compares without stopping at the first difference, so that the time taken
// tells nothing about where the response went wrong.
bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t n) {
  uint8_t diff = 0;
  for (uint32_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

void log_in() {
  std::memcpy(os_state.login_mac, monitor_link.src_mac, 6);
  os_state.login_status = 1;
}

}  // namespace

uint8_t check_password_presence() {
  uint8_t record[1 + MON_PASSWORD_MAX + RECORD_CHECK] = {};
  if (ee_get(EE_PASSWORD_RECORD, sizeof record, record) != 0) return 0;
  const uint8_t n = record[0];
  if (n == 0 || n > MON_PASSWORD_MAX) return 0;
  uint8_t check[RECORD_CHECK];
  record_check(record, n, check);
  const bool valid = std::memcmp(check, record + 1 + n, RECORD_CHECK) == 0;
  std::memset(record, 0, sizeof record);
  return valid ? n : 0;
}

void monitor_login_init() { os_state.login_password_set = check_password_presence() != 0 ? 1 : 0; }

// "H" MAC text: the MAC record.
MonReply mon_cmd_set_mac() {
  uint8_t mac[6];
  const uint32_t at = monitor.pos + 2u;
  if (!get_mac(mon_msg() + at, mon_left_from(at), mac)) return REPLY_C;
  if (ee_set(EE_MAC_RECORD + 1, 6, mac) != 0) return REPLY_F;
  uint8_t sum = 6;
  for (uint8_t b : mac) sum = static_cast<uint8_t>(sum + b);
  const uint8_t check = static_cast<uint8_t>(~sum);
  const uint8_t length = 6;
  ee_set(EE_MAC_RECORD + 7, 1, &check);
  ee_set(EE_MAC_RECORD, 1, &length);
  return REPLY_A;
}

// "K" hexadecimal text: the password record; "K" alone removes it.
MonReply mon_cmd_set_password() {
  const uint32_t at = monitor.pos + 2u;
  const uint32_t n = mon_left_from(at) / 2;
  if (n > MON_PASSWORD_MAX) return REPLY_C;
  uint8_t record[1 + MON_PASSWORD_MAX + RECORD_CHECK] = {};
  record[0] = static_cast<uint8_t>(n);
  if (!hex_pairs(at, n, record + 1)) return REPLY_C;
  record_check(record, record[0], record + 1 + n);
  const int failed = ee_set(EE_PASSWORD_RECORD, 1 + n + RECORD_CHECK, record);
  std::memset(record, 0, sizeof record);
  os_state.login_password_set = check_password_presence() != 0 ? 1 : 0;
  return failed ? REPLY_F : REPLY_A;
}

// "Y": a new challenge of 16 hexadecimal characters.
MonReply mon_cmd_challenge() {
  uint8_t bytes[CHALLENGE_BYTES];
  if (zelk_api_get_random_bytes(bytes, CHALLENGE_BYTES) == 0) return REPLY_F;
  for (uint32_t i = 0; i < CHALLENGE_BYTES; ++i)
    char_to_hstr(bytes[i], reinterpret_cast<char*>(monitor.login_challenge_str) + 2 * i);
  os_state.login_challenge_obtained = 1;
  os_state.login_challenge_timer = MON_CHALLENGE_TIME;
  mon_body_reset();
  mon_body_char('A');
  mon_body_add(monitor.login_challenge_str, CHALLENGE_LEN);
  return REPLY_BODY;
}

// "L" [32 hexadecimal digits]: MD5(password + challenge) as the response.
MonReply mon_cmd_login() {
  os_state.login_status = 0;
  if (os_state.login_password_set == 0 || is_md_button_pressed()) {
    log_in();
    return REPLY_A;
  }
  const uint32_t at = monitor.pos + 2u;
  if (mon_left_from(at) != RESPONSE_LEN) return REPLY_C;
  uint8_t response[16];
  if (!hex_pairs(at, 16, response)) return REPLY_C;
  if (os_state.login_challenge_obtained == 0) return REPLY_D;
  os_state.login_challenge_obtained = 0;  // one attempt per challenge
  const uint8_t n = check_password_presence();
  if (n == 0) {
    log_in();
    return REPLY_A;
  }
  uint8_t input[MON_PASSWORD_MAX + CHALLENGE_LEN];
  if (ee_get(EE_PASSWORD_RECORD + 1, n, input) != 0) return REPLY_F;
  std::memcpy(input + n, monitor.login_challenge_str, CHALLENGE_LEN);
  uint8_t digest[16];
  os_api_md5(input, n + CHALLENGE_LEN, digest);
  std::memset(input, 0, sizeof input);
  if (!same_bytes(digest, response, sizeof digest)) return REPLY_D;
  log_in();
  return REPLY_A;
}
