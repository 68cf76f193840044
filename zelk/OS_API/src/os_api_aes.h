// AES-128 (FIPS-197), table-driven, one 16-byte block at a time. The
// expanded key lives in buf_aes_priv, rebuilt by each key set-up.
#pragma once

#include <cstdint>

inline constexpr unsigned AES_ROUNDS = 10;
inline constexpr unsigned AES_BLOCK = 16;

extern uint32_t buf_aes_priv[4 * (AES_ROUNDS + 1)];

void os_api_aes128_setkey_enc(const uint8_t key[16]);
void os_api_aes128_setkey_dec(const uint8_t key[16]);
// Under the schedule last set up; in and out may be the same buffer.
void os_api_aes128_encrypt_block(const uint8_t in[16], uint8_t out[16]);
void os_api_aes128_decrypt_block(const uint8_t in[16], uint8_t out[16]);
