// Weak do-nothing stand-ins for functions of subsystems that are not built
// yet. The owner's real definition replaces one at link time; the owner then
// removes its line here.
#include "zelk/OS_API/src/os_api_buffers.h"
#include "zelk/OS_API/src/os_api_hooks.h"
#include "src/zelk_api.h"

#define PENDING __attribute__((weak))
