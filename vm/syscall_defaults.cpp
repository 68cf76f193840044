// Do-nothing defaults for the slots whose objects are not built yet. Each is
// weak: the object's own definition, wherever it lives, replaces it at link
// time. The runtime is linked from object files, never from an archive, so
// a strong definition is always seen.
#include "vm/syscall_table.h"

#define ZELK_SYSCALL(n, name) __attribute__((weak)) void name() {}
#define ZELK_SYSCALL_EMPTY(n)
#include "vm/syscall_table.def"
#undef ZELK_SYSCALL
#undef ZELK_SYSCALL_EMPTY
