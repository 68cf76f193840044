// What each fuzz target (tests/fuzz/<name>_fuzz.cpp) defines, and the
// small helpers they share. fuzz_main.cpp is libFuzzer's side: it calls
// fuzz_init once, fuzz_one per input, and, when the environment names a
// directory in ZELK_FUZZ_SEEDS, writes fuzz_seeds() there and exits (the
// build makes each target's seed corpus that way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelk::fuzz {

using Bytes = std::vector<uint8_t>;

void fuzz_init();
void fuzz_one(const uint8_t* data, size_t size);
std::vector<Bytes> fuzz_seeds();

// A property of the code under test does not hold: reported and aborted,
// so that libFuzzer keeps the input.
[[noreturn]] inline void fuzz_fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}
inline void fuzz_check(bool ok, const char* what) {
  if (!ok) fuzz_fail(what);
}

// Reads the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), left_(size) {}
  bool empty() const { return left_ == 0; }
  size_t left() const { return left_; }
  uint8_t u8() { return left_ ? (--left_, *p_++) : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
  // Up to n bytes.
  Bytes bytes(size_t n) {
    n = n < left_ ? n : left_;
    Bytes b(p_, p_ + n);
    p_ += n;
    left_ -= n;
    return b;
  }
  Bytes rest() { return bytes(left_); }
  // A record: its length byte, then that many bytes.
  Bytes record() { return bytes(u8()); }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Builds inputs of the record format: a length byte before each record.
inline void add_record(Bytes& input, const Bytes& rec) {
  input.push_back(static_cast<uint8_t>(rec.size()));
  input.insert(input.end(), rec.begin(), rec.begin() + (rec.size() < 255 ? rec.size() : 255));
}
inline Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The whole file ({} when it cannot be read).
Bytes read_bytes(const std::string& path);
// The files of a directory tree whose names end in `suffix`, sorted.
std::vector<std::string> files_ending(const std::string& dir, const std::string& suffix);

}  // namespace zelk::fuzz
