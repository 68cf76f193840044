// zelk-dis on raw bytes: any image, damaged or not, disassembles to a
// report (with and without symbols) and never past its bytes; the text it
// gives is assembled too, errors allowed.
#include <string>

#include "tests/fuzz/fuzz.h"
#include "tools/zasm/zasm.h"

namespace zelk::fuzz {

void fuzz_init() {}

void fuzz_one(const uint8_t* data, size_t size) {
  const Bytes image(data, data + size);
  const std::string text = zasm::disassemble(image);
  const std::map<std::string, zasm::Symbol> none;
  zasm::disassemble(image, {.source_only = true, .symbols = &none});
  zasm::Options o;
  o.base_dir = "/nonexistent";
  o.build_time = 1798761600;
  zasm::assemble(text, o);
}

std::vector<Bytes> fuzz_seeds() {
  std::vector<Bytes> seeds;
  for (const std::string& path : files_ending(ZELK_BINARY_DIR "/examples", ".img")) seeds.push_back(read_bytes(path));
  return seeds;
}

}  // namespace zelk::fuzz
