// The RC4 stream cipher.
#include "zelk/OS_API/src/os_api_rc4.h"

#include <utility>

void os_api_rc4_init(Rc4State& st, const uint8_t* key, size_t key_len) {
  for (unsigned i = 0; i < 256; ++i) st.s[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (unsigned i = 0, k = 0; i < 256; ++i, k = (k + 1) % key_len) {
    j = static_cast<uint8_t>(j + st.s[i] + key[k]);
    std::swap(st.s[i], st.s[j]);
  }
  st.i = st.j = 0;
}

namespace {

uint8_t step(Rc4State& st) {
  st.i = static_cast<uint8_t>(st.i + 1);
  st.j = static_cast<uint8_t>(st.j + st.s[st.i]);
  std::swap(st.s[st.i], st.s[st.j]);
  return st.s[static_cast<uint8_t>(st.s[st.i] + st.s[st.j])];
}

}  // namespace

void os_api_rc4_skip(Rc4State& st, size_t n) {
  while (n-- > 0) step(st);
}

void os_api_rc4_apply(Rc4State& st, uint8_t* data, size_t len) {
  for (size_t n = 0; n < len; ++n) data[n] ^= step(st);
}
