// The read position in a received frame, the same on every link: the
// protocol layers consume a frame front to back through it.
#pragma once

#include <cstdint>

// ether_read modes.
inline constexpr uint8_t READ_COPY = 0;
inline constexpr uint8_t READ_START = 1;  // start of a frame: a partly read frame is dropped
inline constexpr uint8_t READ_SKIP = 2;

struct FrameCursor {
  const uint8_t* data;  // null: no frame
  uint32_t len;
  uint32_t pos;   // read position
  uint32_t left;  // bytes not yet consumed
};

void cursor_start(FrameCursor& c, const uint8_t* data, uint32_t len);
// Mode READ_COPY: copies min(n, bytes left) bytes to dst and consumes
// them; READ_SKIP: consumes them only; READ_START: as READ_COPY, but a
// frame already partly consumed is dropped instead (0). While the running
// checksum is on, the bytes consumed are added to it. The frame is
// released with its last byte. The count.
uint32_t cursor_read(FrameCursor& c, uint8_t* dst, uint32_t n, uint8_t mode);
void cursor_release(FrameCursor& c);
