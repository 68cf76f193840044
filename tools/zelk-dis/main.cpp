// zelk-dis: prints a project image (or a whole flash image) as commented
// assembly source: header, memory plan, event and file tables, code.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/zasm/zasm.h"

namespace {
const char* usage =
    "usage: zelk-dis [--source] [--symbols FILE] IMAGE\n"
    "IMAGE is a project image or a whole 8 MiB flash image.\n"
    "  --source         plain source only, without the commented summary\n"
    "  --symbols FILE   name labels and variables from FILE (zelk-as --symbols output)\n";
}

// Returns 2 for a wrong command line and 1 when an input file cannot be read.
int main(int argc, char** argv) {
  std::string path;
  zasm::DisassembleOptions opt;
  std::map<std::string, zasm::Symbol> symbols;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--source") {
      opt.source_only = true;
    } else if (a == "--symbols" && i + 1 < argc) {
      // A --symbols without a file after it does not get here; it falls through to the unexpected
      // argument message.
      std::ifstream table(argv[++i]);
      if (!table) {
        std::fprintf(stderr, "zelk-dis: cannot read '%s'\n", argv[i]);
        return 1;
      }
      symbols = zasm::parse_symbol_table(std::string(std::istreambuf_iterator<char>(table), {}));
      // Only a pointer is stored, so the map is declared outside the loop to outlive the call to
      // disassemble.
      opt.symbols = &symbols;
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else if (path.empty() && !a.empty() && a[0] != '-') {
      path = a;
    } else {
      std::fprintf(stderr, "zelk-dis: unexpected argument '%s'\n%s", a.c_str(), usage);
      return 2;
    }
  }
  if (path.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zelk-dis: cannot read '%s'\n", path.c_str());
    return 1;
  }
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::span<const uint8_t> image(bytes);
  // The exact size tells the two kinds apart; project images are limited to less than 1 MiB. The
  // view then starts at the project and still includes the erased bytes behind it. It does not own
  // its data, so bytes must stay alive and unchanged.
  if (bytes.size() == zasm::FLASH_IMAGE_SIZE) image = image.subspan(zasm::FLASH_PROJECT_OFFSET);
  std::fputs(zasm::disassemble(image, opt).c_str(), stdout);
  return 0;
}
