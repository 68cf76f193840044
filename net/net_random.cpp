// The own stack's unpredictable numbers (sequence numbers, ports, IP ids) from a keyed hash.
#include "net/net_random.h"

#include <cstring>

#include "src/random.h"
#include "src/zelk_api.h"

namespace {

struct Secret {
  uint64_t k0 = 0, k1 = 0;
  uint64_t counter = 0;
  bool drawn = false;
};
Secret secret;

void draw_key() {
  uint8_t key[16] = {};
  // Without the random source the key still differs between runs.
  if (zelk_api_get_random_bytes(key, sizeof key) == 0) {
    const uint64_t fallback = reinterpret_cast<uintptr_t>(&secret) ^ zelk_api_get_time();
    std::memcpy(key, &fallback, sizeof fallback);
  }
  std::memcpy(&secret.k0, key, 8);
  std::memcpy(&secret.k1, key + 8, 8);
  secret.drawn = true;
}

uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

uint64_t load_le(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

uint64_t net_keyed_hash(const uint8_t* data, uint32_t n) {
  if (!secret.drawn) draw_key();
  uint64_t v0 = 0x736f6d6570736575ULL ^ secret.k0, v1 = 0x646f72616e646f6dULL ^ secret.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ secret.k0, v3 = 0x7465646279746573ULL ^ secret.k1;
  const uint32_t whole = n - n % 8;
  for (uint32_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le(data + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  const uint64_t last = static_cast<uint64_t>(n & 0xFF) << 56 | load_le(data + whole, n % 8);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t net_random32() {
  uint8_t c[8];
  std::memcpy(c, &secret.counter, 8);
  ++secret.counter;
  return static_cast<uint32_t>(net_keyed_hash(c, sizeof c));
}
