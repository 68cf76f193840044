// zelk-as: assembles a Zelk project from assembly source into a project
// image and/or a whole flash image.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tools/zasm/cli.h"
#include "tools/zasm/image_builder.h"
#include "tools/zasm/zasm.h"

namespace {

void print(const char* kind, const zasm::Diagnostic& d) {
  if (d.line > 0) std::fprintf(stderr, "%s:%d: %s: %s\n", d.file.c_str(), d.line, kind, d.message.c_str());
  else std::fprintf(stderr, "%s: %s: %s\n", d.file.c_str(), kind, d.message.c_str());
}


}  // namespace

int main(int argc, char** argv) {
  std::string source, out, flash, date;
  bool symbols = false, listing = false;
  zasm::Options opt;
  CLI::App app("Assembles a Zelk project image from assembly source (docs/assembly.md).\n"
               "SOURCE_DATE_EPOCH, when set, is the build date when neither the source nor --date gives one.",
               "zelk-as");
  zasm::cli_setup(app);
  app.add_option("SOURCE", source, "the assembly source (required)");
  app.add_option("-o", out, "write the project image to FILE (default: SOURCE with .img)")->option_text("FILE");
  app.add_option("--flash", flash, "also write a whole 8 MiB flash image (project at 0x40000)")->option_text("FILE");
  app.add_option("-I", opt.include_dirs, "search DIR for .include files")->option_text("DIR")->take_all();
  zasm::cli_add_date(app, date, "build date \"YYYY-MM-DD HH:MM:SS\" (UTC) when the source has no .date");
  app.add_flag("--symbols", symbols, "print the symbol table (zelk-dis --symbols reads it)");
  app.add_flag("--listing", listing, "print addresses, bytes and source lines, then a size summary");
  if (const std::optional<int> status = zasm::cli_parse(app, argc, argv)) return *status;
  if (source.empty()) return zasm::cli_missing(app, "SOURCE");

  if (!date.empty()) opt.build_time = zasm::parse_date(date);
  if (!opt.build_time)
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) opt.build_time = std::strtoll(epoch, nullptr, 10);
  std::error_code ec;
  if (std::filesystem::is_directory(source, ec)) {
    std::fprintf(stderr, "zelk-as: '%s' is a directory, not a source file\n", source.c_str());
    return 1;
  }
  if (out.empty()) out = std::filesystem::path(source).replace_extension(".img").string();

  const zasm::Result r = zasm::assemble_file(source, opt);
  for (const auto& w : r.warnings) print("warning", w);
  for (const auto& e : r.errors) print("error", e);
  if (!r.ok()) return 1;
  if (listing) std::fputs(zasm::listing_text(r).c_str(), stdout);
  if (symbols) std::fputs((zasm::symbol_table_text(r.symbols) + zasm::line_table_text(r)).c_str(), stdout);
  if (!zasm::cli_write_file(app, out, r.image.data(), r.image.size())) return 1;
  if (!flash.empty()) {
    const std::vector<uint8_t> f = zasm::flash_image(r.image);
    if (!zasm::cli_write_file(app, flash, f.data(), f.size())) return 1;
  }
  return 0;
}
