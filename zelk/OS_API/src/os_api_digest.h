// MD5 (RFC 1321) and SHA-1 (FIPS 180) as block functions over a state that
// callers keep, so a digest can be carried across calls in its byte form
// (the intermediate digest of the application's hash calls), plus whole-
// message digests for the runtime's own use (the monitor login).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t DIGEST_BLOCK = 64;
inline constexpr size_t DIGEST_MAX_WORDS = 5;

struct DigestAlgo {
  size_t words;      // state words: 4 (MD5) or 5 (SHA-1)
  bool big_endian;   // byte order of the state words and of the bit length
  const uint32_t* initial;
  void (*compress)(uint32_t* state, const uint8_t* block);
  size_t bytes() const { return words * 4; }
};

extern const DigestAlgo os_api_md5_algo;
extern const DigestAlgo os_api_sha1_algo;

// The state in its byte form (16 or 20 bytes) and back.
void os_api_digest_put(const DigestAlgo& algo, const uint32_t* state, uint8_t* out);
void os_api_digest_get(const DigestAlgo& algo, const uint8_t* in, uint32_t* state);

// Pads the last r (< 64) bytes of a message whose whole length is
// `bit_length` bits and compresses them: one block, or two when r >= 56.
void os_api_digest_finish(const DigestAlgo& algo, uint32_t* state, const uint8_t* tail, size_t r,
                          uint64_t bit_length);

// Digest of a whole message into out (algo.bytes() bytes).
void os_api_digest(const DigestAlgo& algo, const uint8_t* data, size_t len, uint8_t* out);
inline void os_api_md5(const uint8_t* data, size_t len, uint8_t out[16]) {
  os_api_digest(os_api_md5_algo, data, len, out);
}
