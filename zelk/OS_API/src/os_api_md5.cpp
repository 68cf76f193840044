// MD5 compression (RFC 1321), driven by the step table sq_code.
#include <array>
#include <bit>

#include "zelk/OS_API/src/os_api_digest.h"

namespace {

// The additive constants of the 64 steps.
constexpr uint32_t md5_t[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Indexed by round, then by step modulo 4.
constexpr uint8_t md5_rot[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// One 11-byte row per step: round function (1-4), the positions of the four
// state words a, b, c, d for this step, message word, constant (LE), rotation.
constexpr size_t SQ_ROW = 11;
using SqCode = std::array<std::array<uint8_t, SQ_ROW>, 64>;

// Runs at compile time. The four state words stay in place and each row names the slots acting as
// a, b, c and d: step 1 has a in slot 3, b in 0, c in 1, d in 2.
constexpr SqCode make_sq_code() {
  SqCode rows{};
  for (unsigned i = 0; i < 64; ++i) {
    const unsigned round = i / 16;
    auto& r = rows[i];
    r[0] = static_cast<uint8_t>(round + 1);
    for (unsigned w = 0; w < 4; ++w) r[1 + w] = static_cast<uint8_t>((w + 4 - i % 4) % 4);
    constexpr unsigned mul[4] = {1, 5, 3, 7}, add[4] = {0, 1, 5, 0};
    // Step 17 is in round 1, so it reads word (5 * 17 + 1) % 16 = 6. The full step number works
    // because a multiple of 16 drops out of the remainder.
    r[5] = static_cast<uint8_t>((mul[round] * i + add[round]) % 16);
    for (unsigned b = 0; b < 4; ++b) r[6 + b] = static_cast<uint8_t>(md5_t[i] >> (8 * b));
    r[10] = md5_rot[round][i % 4];
  }
  return rows;
}

constexpr SqCode sq_code = make_sq_code();
static_assert(sizeof sq_code == 704);

// Any selector other than 1 to 3 takes the fourth round's function.
uint32_t round_fn(uint8_t fn, uint32_t x, uint32_t y, uint32_t z) {
  switch (fn) {
    case 1: return (x & y) | (~x & z);
    case 2: return (x & z) | (y & ~z);
    case 3: return x ^ y ^ z;
    default: return y ^ (x | ~z);
  }
}

void md5_compress(uint32_t* state, const uint8_t* block) {
  uint32_t x[16];
  for (unsigned k = 0; k < 16; ++k) {
    // Only the top byte needs the cast: a byte of 0x80 or more shifted by 24 would not fit a
    // signed int.
    x[k] = block[4 * k] | block[4 * k + 1] << 8 | block[4 * k + 2] << 16 |
           static_cast<uint32_t>(block[4 * k + 3]) << 24;
  }
  uint32_t s[4] = {state[0], state[1], state[2], state[3]};
  for (const auto& r : sq_code) {
    const uint32_t t = r[6] | r[7] << 8 | r[8] << 16 | static_cast<uint32_t>(r[9]) << 24;
    // The reference makes the step update its slot directly; b, c and d are other slots, so the
    // write leaves them as read.
    uint32_t& a = s[r[1]];
    const uint32_t b = s[r[2]], c = s[r[3]], d = s[r[4]];
    a = b + std::rotl(a + round_fn(r[0], b, c, d) + x[r[5]] + t, r[10]);
  }
  // After 64 steps, a multiple of 4, the slots are back in a, b, c, d order and add word for word.
  for (unsigned w = 0; w < 4; ++w) state[w] += s[w];
}

constexpr uint32_t md5_initial[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

}  // namespace

const DigestAlgo os_api_md5_algo = {4, false, md5_initial, md5_compress};
