// AES-128 block encryption and decryption for the application's cipher calls.
#include "zelk/OS_API/src/os_api_aes.h"

#include <algorithm>
#include <array>
#include <bit>

// Eleven round keys of four words each; decryption keeps them in reverse order.
uint32_t buf_aes_priv[4 * (AES_ROUNDS + 1)];

namespace {

// The tables follow from the field GF(2^8) with the polynomial 0x11B; they
// are computed at compile time rather than written out.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>(x << 1 ^ (x & 0x80 ? 0x1B : 0)); }

// Multiplies by shift and xor: a is doubled for each bit of b and added where the bit is set.
// gmul(0x57, 3) is 0x57 ^ 0xAE = 0xF9.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (; b != 0; b >>= 1, a = xtime(a)) {
    if (b & 1) p ^= a;
  }
  return p;
}

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (unsigned x = 0; x < 256; ++x) {
    uint8_t inv = 0;
    // The inverse is found by trying every y. Zero has none and keeps inv = 0, so its entry
    // becomes 0x63.
    for (unsigned y = 1; y < 256 && x != 0; ++y) {
      if (gmul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
    }
    uint8_t r = inv;
    // Xors in inv rotated left by 1 to 4 bits. For x = 1, inv is 1, r becomes 0x1F and the entry
    // 0x7C.
    for (unsigned i = 1; i < 5; ++i) r ^= static_cast<uint8_t>(inv << i | inv >> (8 - i));
    s[x] = r ^ 0x63;
  }
  return s;
}

// Fills every entry exactly once because the S-box is a permutation.
constexpr std::array<uint8_t, 256> invert(const std::array<uint8_t, 256>& s) {
  std::array<uint8_t, 256> inv{};
  for (unsigned x = 0; x < 256; ++x) inv[s[x]] = static_cast<uint8_t>(x);
  return inv;
}

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  return static_cast<uint32_t>(b0) << 24 | static_cast<uint32_t>(b1) << 16 | static_cast<uint32_t>(b2) << 8 | b3;
}

using Table = std::array<uint32_t, 256>;

// Round table k: the MixColumns (or InvMixColumns) column of a substituted
// byte, rotated right by k bytes.
constexpr Table make_round_table(const std::array<uint8_t, 256>& box, const uint8_t (&mix)[4], unsigned k) {
  Table t{};
  for (unsigned x = 0; x < 256; ++x) {
    const uint8_t s = box[x];
    // For x = 0 with the encryption box, s is 0x63 and table 0 holds 0xC66363A5; table 1 holds
    // 0xA5C66363.
    t[x] = std::rotr(word(gmul(s, mix[0]), gmul(s, mix[1]), gmul(s, mix[2]), gmul(s, mix[3])), 8 * k);
  }
  return t;
}

// Only one column of each mixing matrix is needed, since the others are its rotations, supplied by
// k.
constexpr uint8_t enc_mix[4] = {2, 1, 1, 3};
constexpr uint8_t dec_mix[4] = {14, 9, 13, 11};

constexpr std::array<uint8_t, 256> te4_data = make_sbox();
constexpr std::array<uint8_t, 256> td4_data = invert(te4_data);
constexpr Table te0_data = make_round_table(te4_data, enc_mix, 0);
constexpr Table te1_data = make_round_table(te4_data, enc_mix, 1);
constexpr Table te2_data = make_round_table(te4_data, enc_mix, 2);
constexpr Table te3_data = make_round_table(te4_data, enc_mix, 3);
constexpr Table td0_data = make_round_table(td4_data, dec_mix, 0);
constexpr Table td1_data = make_round_table(td4_data, dec_mix, 1);
constexpr Table td2_data = make_round_table(td4_data, dec_mix, 2);
constexpr Table td3_data = make_round_table(td4_data, dec_mix, 3);
// Each constant doubles the one before in the field, so 0x80 is followed by 0x1B. They sit in the
// top byte, which is byte 0 of a word.
constexpr uint32_t rcon_data[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                    0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

static_assert(te4_data[0x00] == 0x63 && te4_data[0x53] == 0xED && td4_data[0x63] == 0x00);

uint8_t byte_of(uint32_t w, unsigned n) { return static_cast<uint8_t>(w >> (24 - 8 * n)); }

uint32_t load_be(const uint8_t* p) { return word(p[0], p[1], p[2], p[3]); }

void store_be(uint32_t w, uint8_t* p) {
  for (unsigned n = 0; n < 4; ++n) p[n] = byte_of(w, n);
}

uint32_t sub_word(uint32_t w) {
  return word(te4_data[byte_of(w, 0)], te4_data[byte_of(w, 1)], te4_data[byte_of(w, 2)], te4_data[byte_of(w, 3)]);
}

// InvMixColumns of a round-key word: the substitution is undone through
// te4 before the td tables apply theirs.
uint32_t inv_mix_word(uint32_t w) {
  return td0_data[te4_data[byte_of(w, 0)]] ^ td1_data[te4_data[byte_of(w, 1)]] ^
         td2_data[te4_data[byte_of(w, 2)]] ^ td3_data[te4_data[byte_of(w, 3)]];
}

// One full round: out word i from the state words starting at column i,
// shifted left (encryption) or right (decryption) one column per row.
template <const Table& T0, const Table& T1, const Table& T2, const Table& T3, int Dir>
void round(const uint32_t* s, uint32_t* out, const uint32_t* rk) {
  // out must not alias s, since each output word draws on all four state words. The added 4 keeps
  // the index from going negative: for i = 0 and Dir = -1, row 3 reads column 4 - 3 = 1.
  for (unsigned i = 0; i < 4; ++i) {
    out[i] = T0[byte_of(s[i], 0)] ^ T1[byte_of(s[(i + 4 + Dir) % 4], 1)] ^
             T2[byte_of(s[(i + 4 + 2 * Dir) % 4], 2)] ^ T3[byte_of(s[(i + 4 + 3 * Dir) % 4], 3)] ^ rk[i];
  }
}

// Uses the plain byte boxes because the final round has no column mixing, which the round tables
// would add.
template <const std::array<uint8_t, 256>& Box, int Dir>
void last_round(const uint32_t* s, uint32_t* out, const uint32_t* rk) {
  for (unsigned i = 0; i < 4; ++i) {
    out[i] = word(Box[byte_of(s[i], 0)], Box[byte_of(s[(i + 4 + Dir) % 4], 1)],
                  Box[byte_of(s[(i + 4 + 2 * Dir) % 4], 2)], Box[byte_of(s[(i + 4 + 3 * Dir) % 4], 3)]) ^
             rk[i];
  }
}

}  // namespace

void os_api_aes128_setkey_enc(const uint8_t key[16]) {
  uint32_t* rk = buf_aes_priv;
  for (unsigned i = 0; i < 4; ++i) rk[i] = load_be(key + 4 * i);
  for (unsigned i = 4; i < 4 * (AES_ROUNDS + 1); ++i) {
    uint32_t t = rk[i - 1];
    // Every fourth word is rotated, substituted and given a constant; i runs through 4, 8, up to
    // 40, using rcon_data[0] to [9] exactly.
    if (i % 4 == 0) t = sub_word(std::rotl(t, 8)) ^ rcon_data[i / 4 - 1];
    rk[i] = rk[i - 4] ^ t;
  }
}

// The equivalent inverse cipher's schedule: the round keys in reverse
// order, InvMixColumns applied to all but the first and last.
void os_api_aes128_setkey_dec(const uint8_t key[16]) {
  os_api_aes128_setkey_enc(key);
  uint32_t* rk = buf_aes_priv;
  // Swaps whole round keys from both ends; the middle one, words 20 to 23, stays where it is.
  for (unsigned i = 0, j = 4 * AES_ROUNDS; i < j; i += 4, j -= 4) {
    for (unsigned k = 0; k < 4; ++k) std::swap(rk[i + k], rk[j + k]);
  }
  // The td tables mix the state before the round key is xored in, so the key must be mixed as well
  // to cancel correctly.
  for (unsigned i = 4; i < 4 * AES_ROUNDS; ++i) rk[i] = inv_mix_word(rk[i]);
}

// Expects the schedule from os_api_aes128_setkey_enc. The input is fully loaded into s before out
// is written, which is what permits working in place.
void os_api_aes128_encrypt_block(const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* rk = buf_aes_priv;
  uint32_t s[4], t[4];
  for (unsigned i = 0; i < 4; ++i) s[i] = load_be(in + 4 * i) ^ rk[i];
  for (unsigned r = 1; r < AES_ROUNDS; ++r) {
    round<te0_data, te1_data, te2_data, te3_data, 1>(s, t, rk + 4 * r);
    std::copy_n(t, 4, s);
  }
  last_round<te4_data, 1>(s, t, rk + 4 * AES_ROUNDS);
  for (unsigned i = 0; i < 4; ++i) store_be(t[i], out + 4 * i);
}

// Expects the schedule from os_api_aes128_setkey_dec; it runs the same steps as encryption with
// the inverse tables and the opposite row shift.
void os_api_aes128_decrypt_block(const uint8_t in[16], uint8_t out[16]) {
  const uint32_t* rk = buf_aes_priv;
  uint32_t s[4], t[4];
  for (unsigned i = 0; i < 4; ++i) s[i] = load_be(in + 4 * i) ^ rk[i];
  for (unsigned r = 1; r < AES_ROUNDS; ++r) {
    round<td0_data, td1_data, td2_data, td3_data, -1>(s, t, rk + 4 * r);
    std::copy_n(t, 4, s);
  }
  last_round<td4_data, -1>(s, t, rk + 4 * AES_ROUNDS);
  for (unsigned i = 0; i < 4; ++i) store_be(t[i], out + 4 * i);
}
