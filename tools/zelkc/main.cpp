// zelkc: compiles a Zelk language program (.zl modules) into a project
// image and/or a whole flash image, with a debug-info file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "tools/zasm/image_builder.h"
#include "tools/zlang/zlang.h"

namespace {

const char* usage =
    "usage: zelkc [options] MAIN.zl\n"
    "  -o FILE          write the project image to FILE (default: MAIN with .img)\n"
    "  --flash FILE     also write a whole 8 MiB flash image (project at 0x40000)\n"
    "  -I DIR           search DIR for imported modules\n"
    "  -g, --debug      a debug build: the VM waits for the monitor\n"
    "  --debug-info FILE  write the line table and variables (default: MAIN with .zdbg)\n"
    "  --date DATE      build date \"YYYY-MM-DD HH:MM:SS\" (UTC)\n"
    "  -S FILE          also write the assembly the compiler produced\n"
    "SOURCE_DATE_EPOCH, when set, is the build date otherwise.\n";

void print(const char* kind, const zlang::Diagnostic& d) {
  std::fprintf(stderr, "%s: %s: %s\n", (d.file + ":" + std::to_string(d.line) + ":" + std::to_string(d.col)).c_str(),
               kind, d.message.c_str());
}

bool write(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "zelkc: cannot write '%s': %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

std::string replace_extension(const std::string& path, const std::string& ext) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot) : path;
  return base + ext;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source, out, flash, debug_info, assembly;
  zlang::Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zelkc: %s needs a value\n%s", a.c_str(), usage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "-o") out = value();
    else if (a == "--flash") flash = value();
    else if (a == "-I") opt.import_dirs.push_back(value());
    else if (a == "-g" || a == "--debug") opt.debug = true;
    else if (a == "--debug-info") debug_info = value();
    else if (a == "-S") assembly = value();
    else if (a == "--date") {
      const auto t = zasm::parse_date(value());
      if (!t) {
        std::fprintf(stderr, "zelkc: --date wants \"YYYY-MM-DD HH:MM:SS\" (2000-2099)\n");
        return 2;
      }
      opt.build_time = *t;
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "zelkc: unknown option '%s'\n%s", a.c_str(), usage);
      return 2;
    } else if (source.empty()) source = a;
    else {
      std::fprintf(stderr, "zelkc: one main module only\n%s", usage);
      return 2;
    }
  }
  if (source.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  if (!opt.build_time)
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH")) opt.build_time = std::strtoll(epoch, nullptr, 10);
  const zlang::Result r = zlang::compile_file(source, opt);
  for (const zlang::Diagnostic& d : r.warnings) print("warning", d);
  for (const zlang::Diagnostic& d : r.errors) print("error", d);
  if (!assembly.empty() && !r.assembly.empty() && !write(assembly, r.assembly.data(), r.assembly.size())) return 1;
  if (!r.errors.empty()) return 1;
  if (!r.image.ok()) {
    std::fprintf(stderr, "zelkc: internal error, the assembler refused the compiler's output:\n%s",
                 r.image.error_text().c_str());
    return 1;
  }
  if (out.empty()) out = replace_extension(source, ".img");
  if (debug_info.empty()) debug_info = replace_extension(out, ".zdbg");
  if (!write(out, r.image.image.data(), r.image.image.size())) return 1;
  const std::string dbg = zlang::debug_info_text(r.debug);
  if (!write(debug_info, dbg.data(), dbg.size())) return 1;
  if (!flash.empty()) {
    const std::vector<uint8_t> f = zasm::flash_image(r.image.image);
    if (!write(flash, f.data(), f.size())) return 1;
  }
  return 0;
}
