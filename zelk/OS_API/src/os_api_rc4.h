// The RC4 stream cipher.
#pragma once

#include <cstddef>
#include <cstdint>

struct Rc4State {
  uint8_t s[256];
  uint8_t i = 0, j = 0;
};

// Key schedule; key_len must not be 0.
void os_api_rc4_init(Rc4State& st, const uint8_t* key, size_t key_len);
// Discards n key-stream bytes.
void os_api_rc4_skip(Rc4State& st, size_t n);
// XORs the next len key-stream bytes into data.
void os_api_rc4_apply(Rc4State& st, uint8_t* data, size_t len);
