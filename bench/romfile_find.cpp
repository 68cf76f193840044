// The ROM file search over a large file (read in 256-byte windows), for
// short and long search strings whose only match is at the end.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vm/syscall_params.h"
#include "vm/syscall_table.h"
#include "zelk/OS_API/src/os_api_flash.h"
#include "zelk/ST_ZELK/syscalls_romfile.h"

namespace {

constexpr uint32_t FILE_AT = 0x1000, FILE_LEN = 700000;

void BM_RomfileFind32(benchmark::State& state) {
  const auto k = static_cast<uint32_t>(state.range(0));
  std::memset(os_api_flash + FLASH_APP_BASE + FILE_AT, 'a', FILE_LEN);
  os_api_flash[FLASH_APP_BASE + FILE_AT + FILE_LEN - 1] = 'b';
  romfile = {FILE_AT, FILE_LEN, 1};
  // The string 'a...ab' of length k, at data address 0x100.
  user_buffer[0x100] = static_cast<uint8_t>(k);
  user_buffer[0x101] = static_cast<uint8_t>(k);
  std::memset(user_buffer + 0x102, 'a', k - 1);
  user_buffer[0x102 + k - 1] = 'b';
  user_buffer_store(0, 4, 0);
  user_buffer_store(4, 4, 0x100);
  user_buffer_store(8, 2, 1);
  user_buffer_store(10, 4, 0x400);
  for (auto _ : state) {
    p2_sc_romfile_find32();
    benchmark::DoNotOptimize(user_buffer[0x400]);
  }
  if (user_buffer_load(0x400, 4) != FILE_LEN - k + 1) state.SkipWithError("wrong position");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * FILE_LEN);
}
BENCHMARK(BM_RomfileFind32)->Arg(1)->Arg(16)->Arg(255);

}  // namespace

BENCHMARK_MAIN();
