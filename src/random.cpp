#include "src/random.h"

#include <cstdlib>
#include <ctime>

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetSize = sizeof kAlphabet - 1;
}  // namespace

void zelk_api_gen_random(uint16_t* dst, uint32_t n) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(kAlphabet[std::rand() % kAlphabetSize]);
  dst[n] = 0;
}
