// The buzzer pattern's 10 ms service.
#include "zelk/OS_API/src/os_api_beep.h"

#include "src/beep.h"
#include "src/zelk_api.h"
#include "vm/event_codes.h"
#include "vm/pcode.h"
#include "zelk/OS_API/src/os_api_events.h"

BeepState beep_state;

namespace {

}  // namespace

void serv_beep_pat() {
  if (pcode.pmst.load() == 0) return;
  GlobalLock lock;
  Pattern& p = beep_state.beep;
  if (p.en == 0) return;
  uint8_t k;
  switch (os_api_pat_tick(p, &k)) {
    case PatStep::show:
      if (os_api_pat_step_on(p.red, k)) {
        zelk_api_beep_on();
      } else {
        zelk_api_beep_off();
      }
      break;
    case PatStep::ended: {
      zelk_api_beep_off();
      const uint8_t record[1] = {ev2_record_byte(EV_BEEP)};
      ev2_fifo_in(record);
      break;
    }
    case PatStep::none: break;
  }
}
