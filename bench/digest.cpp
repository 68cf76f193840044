// The digest and cipher system calls over a 255-byte string.
#include <benchmark/benchmark.h>

#include "vm/syscall_params.h"
#include "vm/syscall_table.h"

namespace {

// A string variable of capacity 255 at addr holding len bytes.
void put_string(uint32_t addr, uint8_t len) {
  // The length goes first, then the capacity, then the text from addr + 2.
  user_buffer[addr] = len;
  user_buffer[addr + 1] = 255;
  // The cast keeps the low byte, so i = 9 gives 279 - 256 = 23.
  for (uint32_t i = 0; i < len; ++i) user_buffer[addr + 2 + i] = static_cast<uint8_t>(i * 31);
}

void BM_Digest(benchmark::State& state, void (*call)()) {
  put_string(0x100, 255);
  put_string(0x200, 0);
  put_string(0x300, 0);
  // The arguments are packed from address 0 without padding: widths 4, 4, 1, 2 and 4 give the
  // offsets 0, 4, 8, 9 and 11. A changed width moves all later offsets.
  user_buffer_store(0, 4, 0x100);
  user_buffer_store(4, 4, 0x200);
  user_buffer_store(8, 1, 1);
  user_buffer_store(9, 2, 255);
  user_buffer_store(11, 4, 0x300);
  for (auto _ : state) {
    call();
    // 0x302 is the first text byte of the string at 0x300, past its length and capacity.
    benchmark::DoNotOptimize(user_buffer[0x302]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 255);
}
BENCHMARK_CAPTURE(BM_Digest, md5, p2_sc_md5);
BENCHMARK_CAPTURE(BM_Digest, sha1, p2_sc_sha1);

void BM_Aes(benchmark::State& state, void (*call)()) {
  put_string(0x100, 16);
  // 240 bytes are 15 whole AES blocks of 16.
  put_string(0x200, 240);
  put_string(0x300, 0);
  user_buffer_store(0, 4, 0x100);
  user_buffer_store(4, 4, 0x200);
  user_buffer_store(8, 4, 0x300);
  for (auto _ : state) {
    call();
    benchmark::DoNotOptimize(user_buffer[0x302]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 240);
}
BENCHMARK_CAPTURE(BM_Aes, encrypt, aes128_encrypt);
// Decryption gets the same pattern bytes as encryption, not its output, so this measures speed and
// does not check a round trip.
BENCHMARK_CAPTURE(BM_Aes, decrypt, aes128_decrypt);

void BM_Rc4(benchmark::State& state) {
  put_string(0x100, 16);
  put_string(0x200, 255);
  put_string(0x300, 0);
  user_buffer_store(0, 4, 0x100);
  // This argument is 2 bytes wide, which puts the next two addresses at 6 and 10.
  user_buffer_store(4, 2, 0);
  user_buffer_store(6, 4, 0x200);
  user_buffer_store(10, 4, 0x300);
  for (auto _ : state) {
    p2_sc_rc4();
    benchmark::DoNotOptimize(user_buffer[0x302]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 255);
}
BENCHMARK(BM_Rc4);

}  // namespace

BENCHMARK_MAIN();
