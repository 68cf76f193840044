// zelk-as: assembles a Zelk project from assembly source into a project
// image and/or a whole flash image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/zasm/image_builder.h"
#include "tools/zasm/zasm.h"

namespace {

const char* usage =
    "usage: zelk-as [options] SOURCE\n"
    "  -o FILE          write the project image to FILE (default: SOURCE with .img)\n"
    "  --flash FILE     also write a whole 8 MiB flash image (project at 0x40000)\n"
    "  -I DIR           search DIR for .include files\n"
    "  --date DATE      build date \"YYYY-MM-DD HH:MM:SS\" (UTC) when the source has no .date\n"
    "  --symbols        print the symbol table (zelk-dis --symbols reads it)\n"
    "SOURCE_DATE_EPOCH, when set, is the build date otherwise.\n";

void print(const char* kind, const zasm::Diagnostic& d) {
  if (d.line > 0) std::fprintf(stderr, "%s:%d: %s: %s\n", d.file.c_str(), d.line, kind, d.message.c_str());
  else std::fprintf(stderr, "%s: %s: %s\n", d.file.c_str(), kind, d.message.c_str());
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the test flushes the buffer, so the single check below covers failures to open,
  // to write and to flush.
  out.close();
  if (!out) {
    std::fprintf(stderr, "zelk-as: cannot write '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Returns 2 for a wrong command line, 1 when assembling or writing fails, and 0 otherwise.
int main(int argc, char** argv) {
  std::string source, out, flash;
  bool symbols = false;
  zasm::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Captures i by reference, so taking a value also moves the argument loop past it. It has to
    // exit by itself when the value is missing, since a return would only leave the lambda.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelk-as: %s needs a value\n%s", a.c_str(), usage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-o") {
      out = value();
    } else if (a == "--flash") {
      flash = value();
    } else if (a == "-I") {
      opt.include_dirs.push_back(value());
    } else if (a == "--symbols") {
      symbols = true;
    } else if (a == "--date") {
      const std::string d = value();
      auto t = zasm::parse_date(d);
      if (!t) {
        std::fprintf(stderr, "zelk-as: bad date '%s' (expected \"YYYY-MM-DD HH:MM:SS\", 2000-2099)\n", d.c_str());
        return 2;
      }
      opt.build_time = *t;
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "zelk-as: unknown option '%s'\n%s", a.c_str(), usage);
      return 2;
    } else if (source.empty()) {
      source = a;
    } else {
      std::fprintf(stderr, "zelk-as: more than one source file\n%s", usage);
      return 2;
    }
  }
  if (source.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  // Consulted only without --date, so the option wins over the environment.
  if (!opt.build_time)
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) opt.build_time = std::strtoll(epoch, nullptr, 10);
  // The default output lands beside the source: src/demo.asm gives src/demo.img.
  if (out.empty()) out = std::filesystem::path(source).replace_extension(".img").string();

  const zasm::Result r = zasm::assemble_file(source, opt);
  for (const auto& w : r.warnings) print("warning", w);
  for (const auto& e : r.errors) print("error", e);
  // Leaves after all diagnostics are printed but before any output file is opened, so a failed run
  // does not touch an image from an earlier one.
  if (!r.ok()) return 1;
  if (symbols) std::fputs(zasm::symbol_table_text(r.symbols).c_str(), stdout);
  if (!write(out, r.image)) return 1;
  // Comes last, so the project image is already on disk if writing the flash image fails.
  if (!flash.empty() && !write(flash, zasm::flash_image(r.image))) return 1;
  return 0;
}
