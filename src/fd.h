// The flash disk's backing file "fd" in the working directory: 4096 sectors
// of 264 bytes, created erased (all 0xFF) when missing. The descriptor is
// held from start-up to the restart.
#pragma once

#include <cstdint>

inline constexpr uint32_t FD_SECTOR_SIZE = 264;
inline constexpr uint32_t FD_SECTOR_COUNT = 4096;
inline constexpr uint32_t FD_FILE_SIZE = FD_SECTOR_SIZE * FD_SECTOR_COUNT;
inline constexpr const char* FD_FILE = "fd";
// The transaction shadow: a copy of "fd" that takes every write while a
// transaction is open and replaces "fd" when it commits.
inline constexpr const char* FD_SHADOW_FILE = "fd.shd";
// The shadow while it is being copied; renamed to "fd.shd" only when
// complete, so that a stop part-way never leaves a short shadow behind.
inline constexpr const char* FD_SHADOW_PART_FILE = "fd.shd.part";

struct FdHostState {
  int fd = -1;          // the open backing file ("fd" or the shadow), -1 when closed
  bool shadow = false;  // fd is "fd.shd"
};
extern FdHostState fd_host;

// Opens "fd" read-write, creating and erasing it first when missing.
// 1 on success, 0 after logging why.
int zelk_api_fd_init();
void zelk_api_fd_close();

// Sector access at a byte offset of the open file: the byte count, or 0
// after logging the failure. Every write is followed by fsync.
uint32_t zelk_api_fd_read(uint32_t offset, uint32_t len, uint8_t* buf);
uint32_t zelk_api_fd_write(uint32_t offset, uint32_t len, const uint8_t* buf);
uint32_t zelk_api_fd_get_sector_count();  // 4096

// Mount-time recovery: a shadow left by an interrupted commit becomes "fd".
// 1 on success (also when there is nothing to recover), 0 on failure.
int zelk_api_fd_mount();
// Takes the shadow and works on it from now on; nothing to do while a
// shadow is already open. 1 on success; on failure "fd" is open again.
int zelk_api_fd_transactionstart();
// The shadow replaces "fd", which is open again afterwards. 1 on success,
// 0 when no shadow was open or it could not replace "fd".
int zelk_api_fd_transactioncommit();
