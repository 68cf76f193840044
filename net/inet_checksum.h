// The Internet checksum (RFC 1071), which the own stack computes and the
// host completes for frames whose checksum the kernel left to the hardware.
#pragma once

#include <cstdint>

// One's-complement sum of `n` bytes added to `sum` (big-endian words, a
// trailing odd byte as a high byte), unfolded.
inline uint32_t inet_sum(const uint8_t* data, uint32_t n, uint32_t sum = 0) {
  for (uint32_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(data[n - 1]) << 8;
  return sum;
}

inline uint16_t inet_fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
