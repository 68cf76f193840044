// The flash disk's backing file "fd" in the working directory: 4096 sectors
// of 264 bytes, created erased (all 0xFF) when missing. The descriptor is
// held from start-up to the restart.
#pragma once

#include <cstdint>

inline constexpr uint32_t FD_SECTOR_SIZE = 264;
inline constexpr uint32_t FD_SECTOR_COUNT = 4096;
inline constexpr uint32_t FD_FILE_SIZE = FD_SECTOR_SIZE * FD_SECTOR_COUNT;
inline constexpr const char* FD_FILE = "fd";

struct FdHostState {
  int fd = -1;  // the open backing file, -1 when closed
};
extern FdHostState fd_host;

// Opens "fd" read-write, creating and erasing it first when missing.
// 1 on success, 0 after logging why.
int zelk_api_fd_init();
void zelk_api_fd_close();
