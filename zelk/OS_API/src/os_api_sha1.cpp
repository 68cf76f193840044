// SHA-1 compression (FIPS 180).
#include <bit>

#include "zelk/OS_API/src/os_api_digest.h"

namespace {

void sha1_compress(uint32_t* state, const uint8_t* block) {
  uint32_t w[80];
  for (unsigned t = 0; t < 16; ++t) {
    // Words are big-endian: bytes 01 02 03 04 give 0x01020304. The cast keeps the shift by 24
    // unsigned; a byte from 0x80 up would otherwise be shifted into the sign bit of an int.
    w[t] = static_cast<uint32_t>(block[4 * t]) << 24 | block[4 * t + 1] << 16 | block[4 * t + 2] << 8 |
           block[4 * t + 3];
  }
  for (unsigned t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (unsigned t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d), k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d, k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d, k = 0xCA62C1D6;
    }
    const uint32_t temp = std::rotl(a, 5) + f + e + k + w[t];
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and temp was computed from the old a to e.
    e = d, d = c, c = std::rotl(b, 30), b = a, a = temp;
  }
  // Adding to the old state chains the blocks; the sums wrap modulo 2^32.
  state[0] += a, state[1] += b, state[2] += c, state[3] += d, state[4] += e;
}

constexpr uint32_t sha1_initial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

}  // namespace

const DigestAlgo os_api_sha1_algo = {5, true, sha1_initial, sha1_compress};
