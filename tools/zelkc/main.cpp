// zelkc: compiles a Zelk language program (.zl modules) into a project
// image and/or a whole flash image, with a debug-info file.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tools/zasm/cli.h"
#include "tools/zasm/image_builder.h"
#include "tools/zlang/zlang.h"

namespace {

void print(const char* kind, const zlang::Diagnostic& d) {
  std::fprintf(stderr, "%s: %s: %s\n", (d.file + ":" + std::to_string(d.line) + ":" + std::to_string(d.col)).c_str(),
               kind, d.message.c_str());
}


std::string replace_extension(const std::string& path, const std::string& ext) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
  return base + ext;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, out, flash, debug_info, assembly, date;
  zlang::Options opt;
  CLI::App app("Compiles a Zelk language program (docs/language.md) into a project image.\n"
               "SOURCE_DATE_EPOCH, when set, is the build date when --date gives none.",
               "zelkc");
  zasm::cli_setup(app);
  app.add_option("MAIN", source, "the main module, a .zl file (required)");
  app.add_option("-o", out, "write the project image to FILE (default: MAIN with .img)")->option_text("FILE");
  app.add_option("--flash", flash, "also write a whole 8 MiB flash image (project at 0x40000)")->option_text("FILE");
  app.add_option("-I", opt.import_dirs, "search DIR for imported modules")->option_text("DIR")->take_all();
  app.add_flag("-g,--debug", opt.debug, "a debug build: the VM waits for the monitor");
  app.add_option("--debug-info", debug_info, "write the line table and variables (default: the image with .zdbg)")
      ->option_text("FILE");
  zasm::cli_add_date(app, date, "build date \"YYYY-MM-DD HH:MM:SS\" (UTC)");
  app.add_option("-S", assembly, "also write the assembly the compiler produced")->option_text("FILE");
  if (const std::optional<int> status = zasm::cli_parse(app, argc, argv)) return *status;
  if (source.empty()) return zasm::cli_missing(app, "MAIN");

  if (!date.empty()) opt.build_time = zasm::parse_date(date);
  if (!opt.build_time)
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) opt.build_time = std::strtoll(epoch, nullptr, 10);
  const zlang::Result r = zlang::compile_file(source, opt);
  for (const zlang::Diagnostic& d : r.warnings) print("warning", d);
  for (const zlang::Diagnostic& d : r.errors) print("error", d);
  if (!assembly.empty() && !r.assembly.empty() &&
      !zasm::cli_write_file(app, assembly, r.assembly.data(), r.assembly.size()))
    return 1;
  if (!r.errors.empty()) return 1;
  if (!r.image.ok()) {
    std::fprintf(stderr, "zelkc: internal error, the assembler refused the compiler's output:\n%s",
                 r.image.error_text().c_str());
    return 1;
  }
  if (out.empty()) out = replace_extension(source, ".img");
  if (debug_info.empty()) debug_info = replace_extension(out, ".zdbg");
  if (!zasm::cli_write_file(app, out, r.image.image.data(), r.image.image.size())) return 1;
  const std::string dbg = zlang::debug_info_text(r.debug);
  if (!zasm::cli_write_file(app, debug_info, dbg.data(), dbg.size())) return 1;
  if (!flash.empty()) {
    const std::vector<uint8_t> f = zasm::flash_image(r.image.image);
    if (!zasm::cli_write_file(app, flash, f.data(), f.size())) return 1;
  }
  return 0;
}
