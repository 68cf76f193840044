// The MD button's debounce.
#include "zelk/OS_API/src/os_api_button.h"

#include "src/io.h"
#include "zelk/OS_API/src/os_api_events.h"

ButtonState button_state;

namespace {

constexpr uint8_t BTN_RELEASED = 1;
constexpr uint8_t BTN_DEBOUNCE = 3;

}  // namespace

// The counter climbs towards 3 while the button is up and falls towards 0
// while it is held; an edge is reported when it sits at the end and the
// state still says otherwise, so a bounce only moves the counter back. It
// starts at 3 with the state unknown: a button that is up at start is
// reported released on the first tick; one held at start raises nothing
// until it has been up for 40 ms (the counter runs down while it is held,
// also before the first release).
void serv_btn() {
  ButtonState& b = button_state;
  if (zelk_api_button_is_pressed() == 0) {
    if (b.btn_dbnc_ctr < BTN_DEBOUNCE) {
      ++b.btn_dbnc_ctr;
    } else if (b.btnst != BTN_RELEASED) {
      b.btnst = BTN_RELEASED;
      ev_fifo_in(os_ev(OS_EV_BUTTON_RELEASED));
    }
    return;
  }
  if (b.btn_dbnc_ctr > 0) {
    --b.btn_dbnc_ctr;
  } else if (b.btnst == BTN_RELEASED) {
    b.btnst = 0;
    ev_fifo_in(os_ev(OS_EV_BUTTON_PRESSED));
  }
}
