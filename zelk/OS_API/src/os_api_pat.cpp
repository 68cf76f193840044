// LED and buzzer patterns and the status display.
#include "zelk/OS_API/src/os_api_pat.h"

#include "src/led.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_io.h"
#include "zelk/OS_API/src/os_api_proc1.h"

PatState pat_state;

namespace {

constexpr uint8_t STATUS_PHASE_TICKS = 5;
constexpr uint8_t IDENTIFY_TICKS = 100;
constexpr uint8_t LED_ON = 0;
constexpr uint8_t LED_OFF = 1;

// In 10 ms ticks, a step lasts 200, 100 or 50 ms.
uint8_t step_ticks(uint8_t fast) { return fast == 0 ? 20 : (fast == 1 ? 10 : 5); }

}  // namespace

PatStep os_api_pat_tick(Pattern& p, uint8_t* k) {
  // The counter must be at least 1 on entry: from 0 it would wrap to 255 and delay the step.
  // Loading sets it to 1.
  if (--p.bitrate_gen != 0) return PatStep::none;
  p.bitrate_gen = step_ticks(p.fast);
  // Reached one full step time after the last step was shown, so that step gets its whole length.
  // A looping pattern shows step 0 in the same tick, without a gap.
  if (p.bit_ctr == p.len) {
    p.bit_ctr = 0;
    if (p.loop == 0) {
      p.en = 0;
      return PatStep::ended;
    }
    *k = 0;
    p.bit_ctr = 1;
    return PatStep::show;
  }
  *k = p.bit_ctr++;
  return PatStep::show;
}

bool os_api_pat_step_on(uint16_t mask, uint8_t k) {
  // The range test guards the shift, whose count would be negative for k above 15. A looping
  // pattern with no steps does get there, as its bit_ctr runs on past len.
  return k < PAT_MAX_STEPS && ((mask >> (15 - k)) & 1) != 0;
}

namespace {

uint8_t led_state(uint16_t mask, uint8_t k) { return os_api_pat_step_on(mask, k) ? LED_ON : LED_OFF; }

void queue_vm_event(EventCode code, uint8_t data) {
  const uint8_t record[2] = {ev2_record_byte(code), data};
  ev2_fifo_in(record);
}

bool application_running() { return pcode.pmst.load() != 0; }

// Channel 0 while no application runs: dark for an identification request,
// else a 10 Hz blink of the application's state.
void show_status() {
  PatState& s = pat_state;
  if (s.debug_buzz.load() != 0) {
    s.debug_buzz.fetch_sub(1);
    s.os_api_led_red = LED_OFF;
    s.os_api_led_green = LED_OFF;
    return;
  }
  // The phase flips every 5 ticks, or 50 ms, which makes a full blink 100 ms long. The counter has
  // to start above 0, as in pat_init_asm.
  if (--s.ps_per_ctr == 0) {
    s.ps_per_ctr = STATUS_PHASE_TICKS;
    s.pnrpg ^= 1;
  }
  // A data error blinks red alone, too little memory blinks both LEDs in step, and otherwise green
  // blinks alone.
  if (os_state.appdataerr.load() != 0) {
    s.os_api_led_red = s.pnrpg;
    s.os_api_led_green = LED_OFF;
  } else {
    s.os_api_led_green = s.pnrpg;
    s.os_api_led_red = os_state.appmemne.load() != 0 ? s.pnrpg : LED_OFF;
  }
}

}  // namespace

void os_api_pat_load(Pattern* target, const uint8_t* text, uint8_t len, uint8_t override_playing, bool buzzer) {
  GlobalLock lock;
  if (target->en != 0 && override_playing == 0) return;
  target->red = target->green = 0;
  target->loop = 0;
  target->fast = 0;
  uint8_t steps = 0;
  for (uint8_t i = 0; i < len; ++i) {
    const uint8_t c = text[i];
    // For the buzzer only 'B' and '-' make steps, sound and pause; 'R' and 'G' are skipped without
    // taking up time.
    bool red = false, green = false, step = true;
    switch (c) {
      case 'R': case 'r': red = true; step = !buzzer; break;
      case 'G': case 'g': green = true; step = !buzzer; break;
      case 'B': case 'b': red = green = true; break;
      case '-': break;
      case '~': target->loop = 1; step = false; break;
      // One '*' selects fast, two or more select faster.
      case '*': target->fast = target->fast == 0 ? 1 : 2; step = false; break;
      default: step = false; break;
    }
    // Steps beyond the 16th are dropped, but the scan goes on, so a '~' or '*' after them still
    // counts.
    if (!step || steps >= PAT_MAX_STEPS) continue;
    // "R-B" on LEDs gives red 0xA000, green 0x2000 and a length of 3.
    const uint16_t bit = static_cast<uint16_t>(1u << (15 - steps));
    if (red) target->red |= bit;
    if (green && !buzzer) target->green |= bit;
    ++steps;
  }
  target->len = steps;
  target->bit_ctr = 0;
  target->bitrate_gen = 1;  // the first step shows on the next tick
  target->en = 1;
}

void os_api_pat_identify() { pat_state.debug_buzz.store(IDENTIFY_TICKS); }

void pat_init_asm() {
  GlobalLock lock;
  PatState& s = pat_state;
  s.pat.en = 0;
  for (uint8_t ch = 0; ch < PAT_CHANNELS_E; ++ch) {
    s.pat_e[ch].en = 0;
    s.pat_redmap_e[ch] = PAT_NO_LINE;
    s.pat_greenmap_e[ch] = PAT_NO_LINE;
  }
  s.ps_per_ctr = STATUS_PHASE_TICKS;
  ev_state.pat_channel = 0;
}

void serv_pat() {
  GlobalLock lock;
  PatState& s = pat_state;
  if (!application_running()) {
    show_status();
    return;
  }
  if (s.pat.en == 0) {
    s.os_api_led_red = s.os_api_led_green = LED_OFF;
    return;
  }
  uint8_t k;
  switch (os_api_pat_tick(s.pat, &k)) {
    case PatStep::show:
      s.os_api_led_red = led_state(s.pat.red, k);
      s.os_api_led_green = led_state(s.pat.green, k);
      break;
    case PatStep::ended: queue_vm_event(EV_PAT, 0); break;
    case PatStep::none: break;
  }
}

void serv_pat_e() {
  if (!application_running()) return;
  GlobalLock lock;
  PatState& s = pat_state;
  for (uint8_t ch = 0; ch < PAT_CHANNELS_E; ++ch) {
    Pattern& p = s.pat_e[ch];
    if (p.en == 0) continue;
    uint8_t k;
    switch (os_api_pat_tick(p, &k)) {
      case PatStep::show:
        comm_io_state_s(s.pat_redmap_e[ch], led_state(p.red, k));
        comm_io_state_s(s.pat_greenmap_e[ch], led_state(p.green, k));
        break;
      case PatStep::ended:
        comm_io_state_s(s.pat_redmap_e[ch], LED_OFF);
        comm_io_state_s(s.pat_greenmap_e[ch], LED_OFF);
        queue_vm_event(EV_PAT, static_cast<uint8_t>(ch + 1));
        break;
      case PatStep::none: break;
    }
  }
}

void os_api_led_refresh() { zelk_api_led_update(); }

RedLedOn::RedLedOn() : saved_(pat_state.os_api_led_red.exchange(LED_ON)) { os_api_led_refresh(); }
RedLedOn::~RedLedOn() {
  pat_state.os_api_led_red = saved_;
  os_api_led_refresh();
}
