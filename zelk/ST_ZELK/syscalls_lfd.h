// The lfd object: files and directories of the host file system (host side
// in src/lfd.h). Status codes of lfd_laststatus:
#pragma once

#include <cstdint>
#include <string>

inline constexpr uint8_t LFD_OK = 0;
inline constexpr uint8_t LFD_FAILED = 1;  // also: not allowed during a transaction
inline constexpr uint8_t LFD_EXISTS = 2;
inline constexpr uint8_t LFD_NOT_FOUND = 3;
inline constexpr uint8_t LFD_NOT_OPEN = 4;

struct LfdState {
  uint8_t lfd_file_num = 0;
  std::string lfd_current_dir;  // "" until first used: then the working directory
  uint8_t lfd_laststatus = 0;
  uint8_t lfd_transaction_started = 0;
  uint8_t lfd_dir_iterator_open = 0;
};
extern LfdState lfd_state;
