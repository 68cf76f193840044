// MD5 and SHA-1 over caller-kept states, and whole-message digests.
#include "zelk/OS_API/src/os_api_digest.h"

#include <algorithm>
#include <cstring>

void os_api_digest_put(const DigestAlgo& algo, const uint32_t* state, uint8_t* out) {
  for (size_t w = 0; w < algo.words; ++w) {
    for (size_t b = 0; b < 4; ++b) {
      const size_t shift = algo.big_endian ? 24 - 8 * b : 8 * b;
      out[4 * w + b] = static_cast<uint8_t>(state[w] >> shift);
    }
  }
}

void os_api_digest_get(const DigestAlgo& algo, const uint8_t* in, uint32_t* state) {
  for (size_t w = 0; w < algo.words; ++w) {
    uint32_t v = 0;
    for (size_t b = 0; b < 4; ++b) {
      const size_t shift = algo.big_endian ? 24 - 8 * b : 8 * b;
      v |= static_cast<uint32_t>(in[4 * w + b]) << shift;
    }
    state[w] = v;
  }
}

void os_api_digest_finish(const DigestAlgo& algo, uint32_t* state, const uint8_t* tail, size_t r,
                          uint64_t bit_length) {
  uint8_t pad[2 * DIGEST_BLOCK] = {};
  std::memcpy(pad, tail, r);
  pad[r] = 0x80;
  // 0x80 and the 8 length bytes need 9 free bytes: r = 55 just fits one block (55 + 9 = 64), r =
  // 56 takes a second.
  const size_t total = r < 56 ? DIGEST_BLOCK : 2 * DIGEST_BLOCK;
  for (size_t b = 0; b < 8; ++b) {
    const size_t pos = algo.big_endian ? total - 1 - b : total - 8 + b;
    pad[pos] = static_cast<uint8_t>(bit_length >> (8 * b));
  }
  for (size_t off = 0; off < total; off += DIGEST_BLOCK) algo.compress(state, pad + off);
}

void os_api_digest(const DigestAlgo& algo, const uint8_t* data, size_t len, uint8_t* out) {
  uint32_t state[DIGEST_MAX_WORDS];
  std::copy_n(algo.initial, algo.words, state);
  const size_t whole = len - len % DIGEST_BLOCK;
  for (size_t off = 0; off < whole; off += DIGEST_BLOCK) algo.compress(state, data + off);
  os_api_digest_finish(algo, state, data + whole, len - whole, static_cast<uint64_t>(len) * 8);
  os_api_digest_put(algo, state, out);
}
