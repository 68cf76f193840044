// zelk-syscalls: prints the system-call reference (docs/syscalls.md) from
// the signature table.
#include <cstdio>
#include <cstring>

#include "tools/zasm/syscall_reference.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fputs("usage: zelk-syscalls > docs/syscalls.md\n", help ? stdout : stderr);
    return help ? 0 : 2;
  }
  std::fputs(zasm::syscall_reference_markdown().c_str(), stdout);
  return 0;
}
