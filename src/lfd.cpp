#include "src/lfd.h"

#include <algorithm>
#include <iterator>

LfdHostState lfd_host;

int initialize_linux_flash_disk() {
  std::fill(std::begin(lfd_host.lfd_fds), std::end(lfd_host.lfd_fds), -1);
  return 1;
}
