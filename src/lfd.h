// The lfd object's host side: files of the host file system, numbered 0-255.
#pragma once

inline constexpr int LFD_MAX_FILES = 256;

struct LfdHostState {
  int lfd_fds[LFD_MAX_FILES];  // one descriptor per file number, -1 when closed
};
extern LfdHostState lfd_host;

// Marks every file number closed (start-up); returns 1.
int initialize_linux_flash_disk();
