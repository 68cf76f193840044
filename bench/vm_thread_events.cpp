// Events through the VM thread: queue a record, step the thread until it is
// idle again. The handler is empty or makes n system calls to an empty slot,
// so the figures are the thread's own cost per event and per system call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/zasm/zasm.h"
#include "vm/loader.h"
#include "vm/vm_thread.h"
#include "zelk/OS_API/src/os_api_events.h"
#include "zelk/OS_API/src/os_api_flash.h"

namespace {

void start_project(int syscalls) {
  std::string source = "        ret\ntick:\n";
  for (int i = 0; i < syscalls; ++i) source += "        sys8 17\n";
  source += "        ret\n.event on_ser_data_arrival, tick\n";
  const zasm::Result r = zasm::assemble(source);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error_text().c_str());
    std::abort();
  }
  std::memset(os_api_flash + FLASH_APP_BASE, 0xFF, FLASH_SIZE - FLASH_APP_BASE);
  std::memcpy(os_api_flash + FLASH_APP_BASE, r.image.data(), r.image.size());
  project.max_app_size = FLASH_SIZE;
  if (init_tb_proj() != PROJ_LOADED) std::abort();
  ev2_fifo_init();
  os_api_proc2_start();
  while (os_api_proc2_step() != Proc2Step::idle) {
  }
}

void BM_SerialDataEvent(benchmark::State& state) {
  start_project(static_cast<int>(state.range(0)));
  const uint8_t record[] = {0x4A, 1};
  for (auto _ : state) {
    ev2_raise(ev_state.en_ev2_ser_data[1], record);
    while (os_api_proc2_step() != Proc2Step::idle) {
    }
  }
  if (ev_state.en_ev2_ser_data[1].load() != EV_ENABLED) state.SkipWithError("event not handled");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerialDataEvent)->Arg(0)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
