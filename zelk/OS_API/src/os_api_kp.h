// The keypad: a matrix of scan and return lines, or an encoded keypad whose
// return lines carry the key's code, scanned every 10 ms on the timer
// thread. Every key has its own timing state machine; its events go to a
// 16-entry buffer that the OS loop turns into VM events (or the application
// polls). All of this state is read and written under the global lock.
#pragma once

#include <cstdint>

inline constexpr uint8_t KP_MAX_LINES = 8;
inline constexpr uint8_t KP_KEYS = 64;
inline constexpr uint8_t KP_BUFFER_SIZE = 16;

// Event kinds.
inline constexpr uint8_t KP_LONG_RELEASED = 0;
inline constexpr uint8_t KP_RELEASED = 1;
inline constexpr uint8_t KP_PRESSED = 2;
inline constexpr uint8_t KP_LONG_PRESSED = 3;
inline constexpr uint8_t KP_REPEAT = 4;
inline constexpr uint8_t KP_LOCKUP = 5;

// Flags of a key record.
inline constexpr uint8_t KP_FLAG_L = 1 << 0;  // pressed: long press happened; released: long release pending
inline constexpr uint8_t KP_FLAG_P = 1 << 1;  // the key counts as pressed
inline constexpr uint8_t KP_FLAG_T = 1 << 2;  // timing an input change

struct KpState {
  uint8_t kp_enabled = 0;
  uint8_t kp_mode = 0;  // 0 matrix, 1 encoded
  uint8_t kp_idlecode = 0;
  uint8_t kp_scan_mapping_array[KP_MAX_LINES] = {};
  uint8_t kp_scan_mapping_len = 0;
  uint8_t kp_return_mapping_array[KP_MAX_LINES] = {};
  uint8_t kp_return_mapping_len = 0;
  uint8_t kp_autodisable_array[KP_MAX_LINES] = {};  // pairs {kind, code}
  uint8_t kp_autodisable_len = 0;
  uint8_t kp_pressdelay = 3;
  uint8_t kp_longpressdelay = 100;
  uint8_t kp_repeatdelay = 50;
  uint8_t kp_releasedelay = 3;
  uint8_t kp_longreleasedelay = 100;
  uint16_t kp_lockupdelay = 0;
  uint8_t kp_genkpevent = 1;

  uint8_t kp_key_state[KP_KEYS][2] = {};  // {flags, counter}
  uint8_t kp_buffer[KP_BUFFER_SIZE][2] = {};  // {kind, code}, oldest first
  uint8_t kp_buffer_len = 0;
  uint8_t kp_buffer_overflow = 0;
  uint8_t kp_prev_code = 0;
  uint16_t kp_lockup_ctr = 0;
};
extern KpState kp_state;

// One tick of key record `index` with input 0 (down) or 1 (up).
void proc_key_state(uint8_t index, uint8_t input, uint8_t code);
void save_key_event(uint8_t kind, uint8_t code);
// Removes the oldest buffer entry.
void kp_buffer_remove_oldest();

void serv_kp();           // timer service: the scan
void kp_check_events();   // OS loop: overflow and key events
void kp_clear_overflow();  // VM thread, after the overflow event: kp_buffer_overflow = 0
