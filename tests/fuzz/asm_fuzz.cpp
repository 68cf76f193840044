// zelk-as: the input is assembly source. Whatever it is, the assembler
// gives an image or errors; an image disassembles to source that assembles
// back to the same bytes, with and without the symbol names.
#include <string>

#include "tests/fuzz/fuzz.h"
#include "tools/zasm/zasm.h"

namespace zelk::fuzz {
namespace {

zasm::Options options() {
  zasm::Options o;
  o.base_dir = ZELK_SOURCE_DIR "/examples/web";  // the web example's files
  o.build_time = 1798761600;
  return o;
}

void round_trip(const zasm::Result& first, const zasm::DisassembleOptions& how) {
  const zasm::Result second = zasm::assemble(zasm::disassemble(first.image, how), options());
  fuzz_check(second.ok(), "the disassembly does not assemble");
  fuzz_check(second.image == first.image, "the disassembly assembles to other bytes");
}

}  // namespace

void fuzz_init() {}

void fuzz_one(const uint8_t* data, size_t size) {
  const std::string source(reinterpret_cast<const char*>(data), size);
  // The source may name files; devices and the host's own trees are not read.
  for (const char* tree : {"/dev", "/proc", "/sys"})
    if (source.find(tree) != std::string::npos) return;
  const zasm::Result first = zasm::assemble(source, options());
  if (!first.ok()) return;
  round_trip(first, {});
  round_trip(first, {.source_only = true, .symbols = &first.symbols});
}

std::vector<Bytes> fuzz_seeds() {
  std::vector<Bytes> seeds;
  for (const std::string& path : files_ending(ZELK_SOURCE_DIR "/examples", ".zs")) seeds.push_back(read_bytes(path));
  seeds.push_back(text_bytes(".project \"t\"\n.var x, 4\n.string s, 8\n.const K = 3\nstart: ldi K\n sta.32 x\n"
                             " strset s, \"ab\"\n jz start\n call f\n ret\nf: lda.32 x\n ldb.u8 #1\n add\n ret\n"));
  return seeds;
}

}  // namespace zelk::fuzz
