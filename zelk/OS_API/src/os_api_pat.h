// LED patterns on the status LEDs (channel 0) and on pairs of I/O lines
// (channels 1-4), the buzzer pattern, and the status display that channel 0
// shows while no application runs. The services run every 10 ms on the
// timer thread; loading a pattern (VM thread) and the services exclude each
// other through the global lock.
#pragma once

#include <atomic>
#include <cstdint>

inline constexpr uint8_t PAT_CHANNELS_E = 4;     // channels 1-4
inline constexpr uint8_t PAT_MAX_STEPS = 16;
inline constexpr uint8_t PAT_NO_LINE = 60;

// One pattern target. The design's per-target names map onto it: pat_red,
// pat_green, pat_len, pat_bit_ctr, patloop, patfast, paten, pat_bitrate_gen
// for channel 0; the same with _e for channels 1-4; pat_beep (in red),
// beep_pat_len, ... beep_pat_bitrate_gen for the buzzer.
struct Pattern {
  uint16_t red = 0;  // bit 15 is the first step
  uint16_t green = 0;
  uint8_t len = 0;      // steps, 0-16
  uint8_t bit_ctr = 0;  // next step
  uint8_t loop = 0;
  uint8_t fast = 0;  // 0 normal, 1 fast, 2 faster
  uint8_t en = 0;    // playing
  uint8_t bitrate_gen = 0;  // ticks to the next step
};

struct PatState {
  Pattern pat;                       // channel 0
  Pattern pat_e[PAT_CHANNELS_E];     // channels 1-4
  uint8_t pat_redmap_e[PAT_CHANNELS_E] = {PAT_NO_LINE, PAT_NO_LINE, PAT_NO_LINE, PAT_NO_LINE};
  uint8_t pat_greenmap_e[PAT_CHANNELS_E] = {PAT_NO_LINE, PAT_NO_LINE, PAT_NO_LINE, PAT_NO_LINE};
  // Status display: phase bit and its tick counter.
  uint8_t pnrpg = 0;
  uint8_t ps_per_ctr = 5;
  // Set by the monitor's identification request: both LEDs stay off for
  // this many ticks while the application is stopped.
  std::atomic<uint8_t> debug_buzz{0};
  // LED states, active-low: 0 = on. Written under the global lock by the
  // pattern service and by the monitor while it stores a locked block; read
  // by the LED driver without it.
  std::atomic<uint8_t> os_api_led_red{1};
  std::atomic<uint8_t> os_api_led_green{1};
};
extern PatState pat_state;

enum class PatStep { none, show, ended };
// One 10 ms tick of a playing pattern: a new step to show (*k), the end of
// a pattern that does not loop (it stops playing), or nothing.
PatStep os_api_pat_tick(Pattern& p, uint8_t* k);
// Whether step k of a mask is on (steps beyond the 16th are off).
bool os_api_pat_step_on(uint16_t mask, uint8_t k);

// Loads a pattern string onto a target (the `pat` and `beep` play calls):
// nothing happens while the target plays and override is 0. `buzzer`
// selects the buzzer's reading of the characters. Takes the global lock.
void os_api_pat_load(Pattern* target, const uint8_t* text, uint8_t len, uint8_t override_playing, bool buzzer);

// The monitor's identification request ("B"): the status LEDs go dark for
// one second while the application is stopped, so that the device shows
// itself.
void os_api_pat_identify();

// The red status LED on for the life of the object, shown at once; the state
// before comes back at the end. The owner holds the global lock, so that the
// pattern service does not change the LED meanwhile (the monitor, storing a
// locked application block).
class RedLedOn {
 public:
  RedLedOn();
  ~RedLedOn();
  RedLedOn(const RedLedOn&) = delete;
  RedLedOn& operator=(const RedLedOn&) = delete;

 private:
  uint8_t saved_;
};

// Timer service: the pattern services' part of init_asm, the passes, and
// the LED refresh after each pass.
void pat_init_asm();
void serv_pat();
void serv_pat_e();
void os_api_led_refresh();
