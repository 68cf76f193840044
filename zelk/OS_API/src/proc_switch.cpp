#include "src/zelk_api.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_proc1.h"

// The threads run concurrently; this only starts the VM thread once (not
// retried when the creation failed, which is logged) and sleeps.
void proc_switch() {
  if (os_state.proc2_started.exchange(1) == 0) zelk_api_create_thread(os_api_proc2);
  zelk_api_idle();
}
