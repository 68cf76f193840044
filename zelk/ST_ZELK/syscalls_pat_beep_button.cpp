// The pat, beep and button objects.
#include <algorithm>

#include "src/io.h"
#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_beep.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_pat.h"

namespace {

constexpr uint8_t PAT_MAX_CHANNEL = 4;
constexpr uint8_t PAT_NO_MAP = 255;  // the line maps of channel 0

// Channels 1-4 use entries 0-3.
uint8_t extra_channel() {
  return static_cast<uint8_t>(std::min(ev_state.pat_channel, PAT_MAX_CHANNEL) - 1);
}

// play(pattern, override): the string's address, then the flag.
void play(Pattern* target, bool buzzer) {
  uint8_t text[255];
  const uint8_t len = os_api_user_buffer_get_string(0, text);
  os_api_pat_load(target, text, len, os_api_user_buffer_get_u8(4), buzzer);
}

void get_map(const uint8_t* maps) {
  uint8_t v = PAT_NO_MAP;
  {
    GlobalLock lock;
    if (ev_state.pat_channel != 0) v = maps[extra_channel()];
  }
  p2_get_param8(v);
}

void set_map(uint8_t* maps) {
  GlobalLock lock;
  if (ev_state.pat_channel != 0) p2_set_param8(&maps[extra_channel()], IO_NUM_LINES);
}

}  // namespace

void p2_sc_pat_play() {
  play(ev_state.pat_channel == 0 ? &pat_state.pat : &pat_state.pat_e[extra_channel()], false);
}

void p2_sc_pat_channel_g() { p2_get_param8(ev_state.pat_channel); }
void p2_sc_pat_channel_s() { p2_set_param8(&ev_state.pat_channel, PAT_MAX_CHANNEL); }
void p2_sc_pat_greenmap_g() { get_map(pat_state.pat_greenmap_e); }
void p2_sc_pat_greenmap_s() { set_map(pat_state.pat_greenmap_e); }
void p2_sc_pat_redmap_g() { get_map(pat_state.pat_redmap_e); }
void p2_sc_pat_redmap_s() { set_map(pat_state.pat_redmap_e); }

void p2_sc_beep_play() { play(&beep_state.beep, true); }
void p2_sc_beep_divider_get() { p2_get_param16(beep_state.beep_div_value); }
void p2_sc_beep_divider_set() { p2_set_param16(&beep_state.beep_div_value, 0xFFFF); }

void p2_sc_button_pressed() { p2_get_param8(zelk_api_button_is_pressed() != 0 ? 1 : 0); }
void p2_sc_button_time() { p2_get_param8(ev_state.proc2_button_ctr); }
