// Circular buffer throughput: a store/commit, fetch/commit round trip in one
// thread for several chunk sizes, and a one-writer one-reader pair of threads
// streaming through an 8-page socket buffer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "zelk/OS_API/src/cbuff.h"

namespace {

// Both benchmarks use this one handle, so each calls cbuff_init itself before its loop.
constexpr uint32_t HANDLE = 100 * CBUFF_PAGE_SIZE;

void BM_CbuffRoundTrip(benchmark::State& state) {
  const auto n = static_cast<uint32_t>(state.range(0));
  cbuff_init(HANDLE, 8 * CBUFF_PAGE_SIZE);
  std::vector<uint8_t> in(n, 0x5A), out(n);
  for (auto _ : state) {
    // Each pass asks for as many bytes back as it put in, so data does not pile up over the
    // iterations.
    cbuff_store(HANDLE, in.data(), n);
    cbuff_wt_commit(HANDLE);
    cbuff_fetch(HANDLE, out.data(), n);
    cbuff_rt_commit(HANDLE);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_CbuffRoundTrip)->Arg(16)->Arg(536)->Arg(1460);

void BM_CbuffTwoThreads(benchmark::State& state) {
  constexpr uint64_t BYTES = 16 << 20;
  cbuff_init(HANDLE, 8 * CBUFF_PAGE_SIZE);
  for (auto _ : state) {
    std::thread writer([] {
      uint8_t chunk[1460] = {};
      for (uint64_t sent = 0; sent < BYTES;) {
        // A store may take less than asked, so the returned count drives the loop. If all stores
        // are taken whole, 11491 chunks of 1460 leave a last one of 356 bytes.
        sent += cbuff_store(HANDLE, chunk, static_cast<uint32_t>(std::min<uint64_t>(sizeof chunk, BYTES - sent)));
        cbuff_wt_commit(HANDLE);
      }
    });
    uint8_t chunk[1460];
    // The reader polls without sleeping and stops only once all BYTES have arrived, so lost bytes
    // would hang the loop.
    for (uint64_t got = 0; got < BYTES;) {
      got += cbuff_fetch(HANDLE, chunk, sizeof chunk);
      cbuff_rt_commit(HANDLE);
    }
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BYTES));
}
// Wall time is used because half of the work runs in the writer thread.
BENCHMARK(BM_CbuffTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
