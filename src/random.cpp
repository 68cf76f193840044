// Random strings and bytes for the application.
#include "src/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "src/log.h"

namespace {
constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetSize = sizeof kAlphabet - 1;
}  // namespace

void zelk_api_gen_random(uint16_t* dst, uint32_t n) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (uint32_t i = 0; i < n; ++i) dst[i] = static_cast<uint8_t>(kAlphabet[std::rand() % kAlphabetSize]);
  // The terminator follows the n characters, so dst needs room for n + 1 elements.
  dst[n] = 0;
}

int zelk_api_get_random_bytes(uint8_t* dst, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(dst + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      ZLOG_ERR("[zelk] random bytes: %m");
      return 0;
    }
    // getrandom may deliver fewer bytes than asked, so the loop requests the remainder.
    done += static_cast<uint32_t>(got);
  }
  return 1;
}
