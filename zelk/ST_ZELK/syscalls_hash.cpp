// Digests, ciphers and random strings over the application's strings. Every
// result goes into a string variable, never longer than its capacity; a
// call with bad parameters gives an empty result.
#include <algorithm>
#include <cstring>

#include "src/zelk_api.h"
#include "vm/syscall_params.h"
#include "zelk/OS_API/src/os_api_aes.h"
#include "zelk/OS_API/src/os_api_digest.h"
#include "zelk/OS_API/src/os_api_rc4.h"
#include "zelk/ST_ZELK/syscalls_text.h"

namespace {

void empty_result(uint32_t k) { os_api_user_buffer_set_string(k, nullptr, 0); }

enum : uint32_t { H_DATA = 0, H_DIGEST = 4, H_MODE = 8, H_TOTAL = 9, H_RESULT = 11 };

// The MD5 call holds the global lock around each block.
void compress_block(const DigestAlgo& algo, bool lock_blocks, uint32_t* state, const uint8_t* block) {
  if (!lock_blocks) return algo.compress(state, block);
  GlobalLock lock;
  algo.compress(state, block);
}

// One digest step: the data's whole blocks, continuing from the input
// digest (or the initial values when it is empty); a final call pads the
// rest with the bit length of the total the application gives, so empty
// data in a final call still gives the digest (of the padding alone).
void digest_call(const DigestAlgo& algo, bool lock_blocks) {
  const StringParam data(H_DATA);
  const StringParam in(H_DIGEST);
  const bool final_call = os_api_user_buffer_get_u8(H_MODE) != 0;
  const uint16_t total = os_api_user_buffer_get_u16(H_TOTAL);

  const bool whole_blocks = data.len == 64 || data.len == 128 || data.len == 192;
  if ((!final_call && !whole_blocks) || (in.len != 0 && in.len != algo.bytes())) {
    empty_result(H_RESULT);
    return;
  }
  uint32_t state[DIGEST_MAX_WORDS];
  if (in.len == 0) {
    std::copy_n(algo.initial, algo.words, state);
  } else {
    os_api_digest_get(algo, in.bytes(), state);
  }
  const size_t whole = data.len - data.len % DIGEST_BLOCK;
  for (size_t off = 0; off < whole; off += DIGEST_BLOCK) {
    compress_block(algo, lock_blocks, state, data.bytes() + off);
  }
  if (final_call) {
    os_api_digest_finish(algo, state, data.bytes() + whole, data.len - whole, static_cast<uint64_t>(total) * 8);
  }
  uint8_t out[4 * DIGEST_MAX_WORDS];
  os_api_digest_put(algo, state, out);
  store_vm_string(H_RESULT, out, algo.bytes());
}

enum : uint32_t { A_KEY = 0, A_DATA = 4, A_RESULT = 8 };

void aes_call(bool encrypt) {
  const StringParam key(A_KEY);
  const StringParam data(A_DATA);
  if (key.len != 16 || (!encrypt && data.len % AES_BLOCK != 0)) {
    empty_result(A_RESULT);
    return;
  }
  if (encrypt) {
    os_api_aes128_setkey_enc(key.bytes());
  } else {
    os_api_aes128_setkey_dec(key.bytes());
  }
  uint8_t out[256] = {};  // 255 data bytes fill 16 blocks
  std::memcpy(out, data.bytes(), data.len);
  const size_t out_len = (data.len + AES_BLOCK - 1) / AES_BLOCK * AES_BLOCK;
  const size_t cap = os_api_user_buffer_get_string_max_length(A_RESULT);
  for (size_t off = 0; off < std::min(out_len, cap); off += AES_BLOCK) {
    if (encrypt) {
      os_api_aes128_encrypt_block(out + off, out + off);
    } else {
      os_api_aes128_decrypt_block(out + off, out + off);
    }
  }
  store_vm_string(A_RESULT, out, out_len);
}

}  // namespace

void p2_sc_md5() { digest_call(os_api_md5_algo, true); }
void p2_sc_sha1() { digest_call(os_api_sha1_algo, false); }

void aes128_encrypt() { aes_call(true); }
void aes128_decrypt() { aes_call(false); }

// An empty key has no key schedule: the result is empty.
void p2_sc_rc4() {
  enum : uint32_t { KEY = 0, SKIP = 4, DATA = 6, RESULT = 10 };
  const StringParam key(KEY);
  StringParam data(DATA);
  if (key.len == 0) {
    empty_result(RESULT);
    return;
  }
  const size_t count = std::min<size_t>(data.len, os_api_user_buffer_get_string_max_length(RESULT));
  Rc4State st;
  os_api_rc4_init(st, key.bytes(), key.len);
  os_api_rc4_skip(st, os_api_user_buffer_get_u16(SKIP));
  os_api_rc4_apply(st, data.bytes(), count);
  store_vm_string(RESULT, data.bytes(), count);
}

void p2_sc_random() {
  const uint8_t count = std::min(os_api_user_buffer_get_u8(0), os_api_user_buffer_get_string_max_length(1));
  uint16_t wide[256] = {};
  zelk_api_gen_random(wide, count);
  uint8_t chars[255];
  for (unsigned i = 0; i < count; ++i) chars[i] = static_cast<uint8_t>(wide[i]);
  os_api_user_buffer_set_string(1, chars, count);
}
