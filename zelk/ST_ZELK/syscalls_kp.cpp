// The kp object. Its state is shared with the timer thread's scan and the OS
// loop's event delivery, so every call holds the global lock. The setup
// properties only change while the keypad is disabled.
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_kp.h"
#include "zelk/OS_API/src/os_api_line_list.h"

namespace {

// Gives the application its access to the keypad: setup values, the on/off switch, the buffered
// key codes and the button labels. A setup call takes the lock, checks that kp_enabled is 0 and
// only then stores, while the getters read under the same lock in either state. The order of use
// is to set up, enable, then take codes with getkey, which delivers them only while kp_genkpevent
// is 0. Enabling from the disabled state starts with an empty buffer; disabling leaves the
// buffered codes in place.
constexpr uint8_t KP_MAX_DELAY = 254;
constexpr uint8_t KP_NO_KEY = 255;
constexpr uint8_t KP_LABELS = 16;

// The check and the store share one lock, so the enabled state cannot change between them. A write
// while the keypad is enabled is dropped without an error and the old value stays.
void set_u8_while_disabled(uint8_t* field, uint8_t max) {
  GlobalLock lock;
  if (kp_state.kp_enabled == 0) p2_set_param8(field, max);
}

// The field comes by reference so that it is read here, with the lock held; by value it would be
// read in the caller, before the lock.
void get_u8(const uint8_t& field) {
  GlobalLock lock;
  p2_get_param8(field);
}

void get_list(const uint8_t* entries, const uint8_t& count) {
  uint8_t text[255];
  uint8_t len;
  {
    // Entries and count are read under one lock, so the text cannot mix an old count with new
    // entries. The local copy lets the store into the application's string wait until the lock is
    // released.
    GlobalLock lock;
    len = os_api_line_list_format(entries, count, text, os_api_user_buffer_get_string_max_length(0));
  }
  os_api_user_buffer_set_string(0, text, len);
}

// A line or code list from the string at offset 0; `limit` caps each entry.
void set_list(uint8_t* entries, uint8_t* count, uint8_t limit, bool whole_pairs) {
  uint8_t text[255];
  const uint8_t len = os_api_user_buffer_get_string(0, text);
  GlobalLock lock;
  if (kp_state.kp_enabled != 0) return;
  *count = os_api_line_list_parse(text, len, entries, KP_MAX_LINES, limit);
  // A list of pairs with an odd count gets a 0 as its last entry: 3 parsed codes become 4 entries.
  if (whole_pairs && *count % 2 != 0) entries[(*count)++] = 0;
}

}  // namespace

void p2_sc_kp_enabled_get() { get_u8(kp_state.kp_enabled); }

void p2_sc_kp_enabled_set() {
  GlobalLock lock;
  KpState& k = kp_state;
  // Only a write that finds the keypad disabled clears the buffer, the overflow flag, the lockup
  // counter and the key records. Writing 1 again while it is enabled keeps the codes that are
  // still waiting.
  if (k.kp_enabled == 0) {
    k.kp_buffer_len = 0;
    k.kp_buffer_overflow = 0;
    k.kp_lockup_ctr = 0;
    for (auto& rec : k.kp_key_state) rec[0] = rec[1] = 0;
  }
  p2_set_param8(&k.kp_enabled, 1);
}

void p2_sc_kp_mode_get() { get_u8(kp_state.kp_mode); }
void p2_sc_kp_mode_set() { set_u8_while_disabled(&kp_state.kp_mode, 1); }
void p2_sc_kp_idlecode_get() { get_u8(kp_state.kp_idlecode); }
void p2_sc_kp_idlecode_set() { set_u8_while_disabled(&kp_state.kp_idlecode, 255); }
void p2_sc_kp_pressdelay_get() { get_u8(kp_state.kp_pressdelay); }
void p2_sc_kp_pressdelay_set() { set_u8_while_disabled(&kp_state.kp_pressdelay, KP_MAX_DELAY); }
void p2_sc_kp_longpressdelay_get() { get_u8(kp_state.kp_longpressdelay); }
void p2_sc_kp_longpressdelay_set() { set_u8_while_disabled(&kp_state.kp_longpressdelay, KP_MAX_DELAY); }
void p2_sc_kp_repeatdelay_get() { get_u8(kp_state.kp_repeatdelay); }
void p2_sc_kp_repeatdelay_set() { set_u8_while_disabled(&kp_state.kp_repeatdelay, KP_MAX_DELAY); }
void p2_sc_kp_releasedelay_get() { get_u8(kp_state.kp_releasedelay); }
void p2_sc_kp_releasedelay_set() { set_u8_while_disabled(&kp_state.kp_releasedelay, KP_MAX_DELAY); }
void p2_sc_kp_longreleasedelay_get() { get_u8(kp_state.kp_longreleasedelay); }
void p2_sc_kp_longreleasedelay_set() { set_u8_while_disabled(&kp_state.kp_longreleasedelay, KP_MAX_DELAY); }
void p2_sc_kp_genkpevent_get() { get_u8(kp_state.kp_genkpevent); }
void p2_sc_kp_genkpevent_set() { set_u8_while_disabled(&kp_state.kp_genkpevent, 1); }

void p2_sc_kp_lockupdelay_get() {
  GlobalLock lock;
  p2_get_param16(kp_state.kp_lockupdelay);
}

// Repeats the check of set_u8_while_disabled, since that helper stores 8-bit fields and this one
// has 16 bits.
void p2_sc_kp_lockupdelay_set() {
  GlobalLock lock;
  if (kp_state.kp_enabled == 0) p2_set_param16(&kp_state.kp_lockupdelay, 0xFFFF);
}

void p2_sc_kp_scanlinesmapping_get() { get_list(kp_state.kp_scan_mapping_array, kp_state.kp_scan_mapping_len); }
void p2_sc_kp_scanlinesmapping_set() {
  set_list(kp_state.kp_scan_mapping_array, &kp_state.kp_scan_mapping_len, comm_get_num_lines(), false);
}
void p2_sc_kp_returnlinesmapping_get() {
  get_list(kp_state.kp_return_mapping_array, kp_state.kp_return_mapping_len);
}
void p2_sc_kp_returnlinesmapping_set() {
  set_list(kp_state.kp_return_mapping_array, &kp_state.kp_return_mapping_len, comm_get_num_lines(), false);
}
void p2_sc_kp_autodisablecodes_get() { get_list(kp_state.kp_autodisable_array, kp_state.kp_autodisable_len); }
void p2_sc_kp_autodisablecodes_set() {
  set_list(kp_state.kp_autodisable_array, &kp_state.kp_autodisable_len, 255, true);
}

// getkey(kind, code) -> result: the two variables' addresses, then the
// result's.
void p2_sc_kp_getkey() {
  uint8_t kind = KP_NO_KEY, code = KP_NO_KEY, result = 1;
  {
    GlobalLock lock;
    KpState& k = kp_state;
    // With kp_genkpevent set, or with an empty buffer, the application gets 255, 255 and result 1.
    // A waiting entry {1, 12} gives 1, 12 and result 0.
    if (k.kp_genkpevent == 0 && k.kp_buffer_len != 0) {
      kind = k.kp_buffer[0][0];
      code = k.kp_buffer[0][1];
      // The entry must be copied out before this call, which takes it from the buffer.
      kp_buffer_remove_oldest();
      result = 0;
    }
  }
  os_api_user_buffer_set_u8(0, kind);
  os_api_user_buffer_set_u8(4, code);
  os_api_user_buffer_set_u8(8, result);
}

void p2_sc_kp_clearbuffer() {
  GlobalLock lock;
  // Only the length is reset; kp_buffer_overflow keeps its value until the keypad is next enabled
  // from the disabled state.
  kp_state.kp_buffer_len = 0;
}

// setlabel(index, text)
void p2_sc_kp_setlabel() {
  const uint8_t index = os_api_user_buffer_get_u8(0);
  if (index >= KP_LABELS) return;
  // One byte more than the longest length a uint8_t can hold: with len 255 the closing zero goes
  // into text[255].
  uint8_t text[256];
  const uint8_t len = os_api_user_buffer_get_string(1, text);
  text[len] = 0;
  zelk_api_keypad_set_button_label(index, reinterpret_cast<const char*>(text));
}
