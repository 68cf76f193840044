// Starting the VM thread and the wake-ups of the two runtime threads.
#include "src/zelk_api.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_proc1.h"

ZelkWake proc1_wakeup;
ZelkWake proc2_wakeup;

// Not retried when the creation failed, which is logged.
void proc2_start() {
  if (os_state.proc2_started.exchange(1) == 0) zelk_api_create_thread(os_api_proc2);
}

// The threads run concurrently; this only starts the VM thread once and
// sleeps.
void proc_switch() {
  proc2_start();
  zelk_api_idle();
}

void proc1_wake() { zelk_api_wake(proc1_wakeup); }
void proc2_wake() { zelk_api_wake(proc2_wakeup); }
