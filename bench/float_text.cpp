// Cost of the float texts: the formatter works from the exact decimal
// expansion (longest for the smallest subnormals), the parser in 768-bit
// integers.
#include <benchmark/benchmark.h>

#include <bit>

#include "zelk/ST_ZELK/float_text.h"

namespace {

void BM_FloatStr(benchmark::State& state, uint32_t bits, uint8_t mode, uint8_t digits) {
  char out[FLOAT_TEXT_MAX];
  for (auto _ : state) benchmark::DoNotOptimize(p2_float_str(bits, mode, digits, out));
}
BENCHMARK_CAPTURE(BM_FloatStr, pi_6_digits, std::bit_cast<uint32_t>(3.14159265f), 0, 6);
BENCHMARK_CAPTURE(BM_FloatStr, tenth_full, std::bit_cast<uint32_t>(0.1f), 0, 160);
BENCHMARK_CAPTURE(BM_FloatStr, largest_full, 0x7F7FFFFFu, 0, 160);
BENCHMARK_CAPTURE(BM_FloatStr, smallest_subnormal_full, 0x00000001u, 0, 160);

void BM_StrToFloat(benchmark::State& state, const char* text) {
  for (auto _ : state) benchmark::DoNotOptimize(p2_str_to_float(text));
}
BENCHMARK_CAPTURE(BM_StrToFloat, short, "3.14159");
BENCHMARK_CAPTURE(BM_StrToFloat, exponent, "-1.234567e-30");
BENCHMARK_CAPTURE(BM_StrToFloat, long_fraction,
                  "0.123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890");

}  // namespace

BENCHMARK_MAIN();
