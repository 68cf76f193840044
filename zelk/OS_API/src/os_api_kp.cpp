// The keypad's scan, key timing and event buffer.
#include "zelk/OS_API/src/os_api_kp.h"

#include <cstring>

#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/object_defaults.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_proc1.h"

KpState kp_state;

namespace {

constexpr uint8_t KP_MAX_CODE = 63;

// The delays are checked against the counter before it advances, so that
// a delay of 0 never matches (the counter wraps at 256 instead).
void key_down(uint8_t* rec, uint8_t n, uint8_t code) {
  KpState& k = kp_state;
  uint8_t& flags = rec[0];
  uint8_t& ctr = rec[1];
  const uint8_t next = static_cast<uint8_t>(n + 1);
  if ((flags & KP_FLAG_T) == 0) {
    flags |= KP_FLAG_T;
    ctr = 0;
    return;
  }
  uint8_t delay, kind;
  if ((flags & KP_FLAG_P) == 0) {
    delay = k.kp_pressdelay;
    kind = KP_PRESSED;
  } else if ((flags & KP_FLAG_L) == 0) {
    delay = k.kp_longpressdelay;
    kind = KP_LONG_PRESSED;
  } else {
    delay = k.kp_repeatdelay;
    kind = KP_REPEAT;
  }
  if (next != delay) {
    ctr = next;
    return;
  }
  ctr = 0;
  if (kind == KP_PRESSED) flags = KP_FLAG_P | KP_FLAG_T;
  if (kind == KP_LONG_PRESSED) flags |= KP_FLAG_L;
  save_key_event(kind, code);
}

void key_up(uint8_t* rec, uint8_t n, uint8_t code) {
  KpState& k = kp_state;
  uint8_t& flags = rec[0];
  uint8_t& ctr = rec[1];
  const uint8_t next = static_cast<uint8_t>(n + 1);
  if ((flags & KP_FLAG_P) == 0) {
    if ((flags & KP_FLAG_L) == 0) return;  // idle; a pending press keeps its count
    if ((flags & KP_FLAG_T) != 0) {
      flags = KP_FLAG_L;
      ctr = 0;
    } else if (next == k.kp_longreleasedelay) {
      flags = 0;
      ctr = k.kp_longreleasedelay;
      save_key_event(KP_LONG_RELEASED, code);
    } else {
      ctr = next;
    }
    return;
  }
  if ((flags & KP_FLAG_T) != 0) {
    flags &= static_cast<uint8_t>(~KP_FLAG_T);
    ctr = 0;
  } else if (next == k.kp_releasedelay) {
    flags = KP_FLAG_L;
    ctr = 0;
    save_key_event(KP_RELEASED, code);
  } else {
    ctr = next;
  }
}

// The lines a scan uses, taken under the lock; the scan reads and drives
// them without it, so that the lock is not held across the line requests.
struct ScanLines {
  uint8_t mode;
  uint8_t scans, returns;
  uint8_t scan[KP_MAX_LINES], ret[KP_MAX_LINES];
};

// Matrix mode: the level of every key in record order (0 down).
void read_matrix(const ScanLines& l, uint8_t* inputs) {
  uint8_t saved[KP_MAX_LINES];
  for (uint8_t s = 0; s < l.scans; ++s) saved[s] = comm_io_state_g(l.scan[s]);
  for (uint8_t s = 0; s < l.scans; ++s) comm_io_state_s(l.scan[s], 1);
  uint8_t index = 0;
  for (uint8_t s = 0; s < (l.scans != 0 ? l.scans : 1); ++s) {
    for (uint8_t r = 0; r < l.returns; ++r) {
      if (l.scans != 0) comm_io_state_s(l.scan[s], 0);
      inputs[index++] = comm_io_state_g(l.ret[r]);
      if (l.scans != 0) comm_io_state_s(l.scan[s], 1);
    }
  }
  for (uint8_t s = 0; s < l.scans; ++s) comm_io_state_s(l.scan[s], saved[s]);
}

void run_matrix(const ScanLines& l, const uint8_t* inputs) {
  uint8_t index = 0;
  for (uint8_t s = 0; s < (l.scans != 0 ? l.scans : 1); ++s) {
    for (uint8_t r = 0; r < l.returns; ++r, ++index) {
      proc_key_state(index, inputs[index], static_cast<uint8_t>(s * 16 + r));
    }
  }
}

// Encoded mode: the code on the return lines, line i giving bit i.
unsigned read_code(const ScanLines& l) {
  unsigned code = 0;
  for (uint8_t i = 0; i < l.returns; ++i) code |= static_cast<unsigned>(comm_io_state_g(l.ret[i]) != 0) << i;
  return code;
}

void run_encoded(unsigned code) {
  KpState& k = kp_state;
  uint8_t key_code, input;
  if (code == k.kp_idlecode) {
    k.kp_lockup_ctr = 0;
    // The events that follow a release carry the code of the key let go.
    key_code = k.kp_key_state[0][0] != 0 ? k.kp_prev_code : k.kp_idlecode;
    input = 1;
  } else {
    if (k.kp_lockupdelay != 0 && ++k.kp_lockup_ctr == k.kp_lockupdelay) {
      save_key_event(KP_LOCKUP, static_cast<uint8_t>(code));
      k.kp_lockup_ctr = 0;
    }
    if (code > KP_MAX_CODE) return;
    // A different key without an idle reading between: the old one is let go.
    if (code != k.kp_prev_code && k.kp_key_state[0][0] > KP_FLAG_L) proc_key_state(0, 1, k.kp_prev_code);
    k.kp_prev_code = static_cast<uint8_t>(code);
    key_code = static_cast<uint8_t>(code);
    input = 0;
  }
  proc_key_state(0, input, key_code);
}

}  // namespace

void proc_key_state(uint8_t index, uint8_t input, uint8_t code) {
  uint8_t* rec = kp_state.kp_key_state[index];
  const uint8_t n = rec[1];
  if (n == 255) {
    rec[1] = 0;
    return;
  }
  if (input == 0) {
    key_down(rec, n, code);
  } else {
    key_up(rec, n, code);
  }
}

// The OS loop raises the key's event on its next pass: it is woken for it,
// as it may sleep through the timer's ticks.
void save_key_event(uint8_t kind, uint8_t code) {
  KpState& k = kp_state;
  proc1_wake();
  if (k.kp_buffer_len >= KP_BUFFER_SIZE) {
    k.kp_enabled = 0;
    k.kp_buffer_overflow = 1;
    return;
  }
  k.kp_buffer[k.kp_buffer_len][0] = kind;
  k.kp_buffer[k.kp_buffer_len][1] = code;
  ++k.kp_buffer_len;
  for (uint8_t i = 0; i + 1 < k.kp_autodisable_len; i += 2) {
    if (k.kp_autodisable_array[i] == kind && k.kp_autodisable_array[i + 1] == code) k.kp_enabled = 0;
  }
}

void kp_buffer_remove_oldest() {
  KpState& k = kp_state;
  if (k.kp_buffer_len == 0) return;
  std::memmove(k.kp_buffer[0], k.kp_buffer[1], (k.kp_buffer_len - 1u) * 2u);
  --k.kp_buffer_len;
}

// A keypad that disables itself midway (overflow, auto-disable) finishes
// this scan and stops at the next tick.
void serv_kp() {
  ScanLines l;
  {
    GlobalLock lock;
    const KpState& k = kp_state;
    if (k.kp_enabled == 0 || k.kp_return_mapping_len == 0) return;
    l.mode = k.kp_mode;
    l.scans = k.kp_scan_mapping_len;
    l.returns = k.kp_return_mapping_len;
    std::memcpy(l.scan, k.kp_scan_mapping_array, sizeof l.scan);
    std::memcpy(l.ret, k.kp_return_mapping_array, sizeof l.ret);
  }
  uint8_t inputs[KP_KEYS];
  unsigned code = 0;
  if (l.mode == 0) {
    read_matrix(l, inputs);
  } else {
    code = read_code(l);
  }
  GlobalLock lock;
  if (kp_state.kp_enabled == 0) return;  // disabled while the lines were read
  if (l.mode == 0) {
    run_matrix(l, inputs);
  } else {
    run_encoded(code);
  }
}

void kp_check_events() {
  GlobalLock lock;
  KpState& k = kp_state;
  if (k.kp_buffer_overflow != 0) {
    const uint8_t record[1] = {ev2_record_byte(EV_KP_OVERFLOW)};
    ev2_raise(ev_state.en_ev2_kp_overflow, record);
  }
  if (k.kp_genkpevent != 0 && k.kp_buffer_len != 0) {
    const uint8_t record[3] = {ev2_record_byte(EV_KP), k.kp_buffer[0][0], k.kp_buffer[0][1]};
    // An entry the queue refused stays for the next pass.
    if (ev2_raise(ev_state.en_ev2_kp, record) == 0) kp_buffer_remove_oldest();
  }
}

void kp_clear_overflow() {
  GlobalLock lock;
  kp_state.kp_buffer_overflow = 0;
}

void kp_proc2_defaults() {
  GlobalLock lock;
  kp_state = KpState{};
}
