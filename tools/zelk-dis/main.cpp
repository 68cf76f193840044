// zelk-dis: prints a project image (or a whole flash image) as commented
// assembly source: header, memory plan, event and file tables, code.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tools/zasm/cli.h"
#include "tools/zasm/zasm.h"

int main(int argc, char** argv) {
  std::string path, symbol_file;
  zasm::DisassembleOptions opt;
  CLI::App app("Prints a Zelk project image, or a whole 8 MiB flash image, as assembly source that assembles\n"
               "back to the same image. A damaged image is printed as far as it reads, and the exit status is 1.",
               "zelk-dis");
  zasm::cli_setup(app);
  app.add_option("IMAGE", path, "a project image or a whole flash image (required)");
  app.add_flag("--source", opt.source_only, "plain source only, without the commented summary");
  app.add_option("--symbols", symbol_file, "name labels and variables from FILE (zelk-as --symbols output)")
      ->option_text("FILE");
  if (const std::optional<int> status = zasm::cli_parse(app, argc, argv)) return *status;
  if (path.empty()) return zasm::cli_missing(app, "IMAGE");

  std::map<std::string, zasm::Symbol> symbols;
  if (!symbol_file.empty()) {
    std::ifstream table(symbol_file);
    if (!table || std::filesystem::is_directory(symbol_file)) {
      std::fprintf(stderr, "zelk-dis: cannot read '%s'\n", symbol_file.c_str());
      return 1;
    }
    symbols = zasm::parse_symbol_table(std::string(std::istreambuf_iterator<char>(table), {}));
    opt.symbols = &symbols;
  }
  std::ifstream in(path, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(path, ec)) {
    std::fprintf(stderr, "zelk-dis: cannot read '%s'\n", path.c_str());
    return 1;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::span<const uint8_t> image(bytes);
  if (bytes.size() == zasm::FLASH_IMAGE_SIZE) image = image.subspan(zasm::FLASH_PROJECT_OFFSET);
  std::fputs(zasm::disassemble(image, opt).c_str(), stdout);
  if (const std::optional<std::string> problem = zasm::image_problem(image)) {
    std::fprintf(stderr, "zelk-dis: '%s' is not a sound project image: %s\n", path.c_str(), problem->c_str());
    return 1;
  }
  return 0;
}
