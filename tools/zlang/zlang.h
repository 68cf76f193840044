// The Zelk language compiler as a library: .zl modules in, a project image
// out. The compiler lowers the program to Zelk assembly and hands it to the
// assembler library, so images, flash images and symbols come from the same
// writer as zelk-as's. docs/language.md describes the language.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zasm/zasm.h"

namespace zlang {

struct Options {
  // Name of the main module's file in messages; imports are looked up as
  // NAME.zl beside it, then in `import_dirs`.
  std::string file_name = "main.zl";
  std::string base_dir = ".";
  std::vector<std::string> import_dirs;
  // Sources looked up by path before the disk (tests, tools): path -> text.
  std::map<std::string, std::string> files;
  std::optional<std::time_t> build_time;
  bool debug = false;   // a debug build: the VM waits for the monitor
  uint32_t frame_stack = 1024;  // bytes for the frames of recursive calls
};

struct Diagnostic {
  std::string file;
  int line = 0, col = 0;
  std::string message;
  std::string text() const;  // "file:line:col: message"
};

// One source line's code: [address, address of the next entry).
struct LineEntry {
  std::string file;
  int line = 0;
  uint32_t address = 0;  // code address
};

// A variable the debugger can show by name.
struct DebugVar {
  std::string name;      // "counter", or "function.name" for a function's own
  std::string type;      // as written in the language: "u16", "string[32]", ...
  uint32_t address = 0;  // data address
  uint32_t size = 0;
};

// A function or handler's code range, for `where`.
struct DebugFunction {
  std::string name;  // "fib", or "on sys_timer"
  uint32_t begin = 0, end = 0;
};

struct DebugInfo {
  std::vector<LineEntry> lines;  // in address order
  std::vector<DebugVar> vars;
  std::vector<DebugFunction> functions;
};

struct Result {
  std::vector<Diagnostic> errors, warnings;
  std::string assembly;   // what the compiler handed to the assembler
  zasm::Result image;     // the assembled project (image, layout, symbols)
  DebugInfo debug;
  bool ok() const { return errors.empty() && image.ok(); }
  std::string error_text() const;  // errors, one per line
};

Result compile(std::string_view source, const Options& options = {});
Result compile_file(const std::string& path, Options options = {});

// The debug-info file: a line table plus variable names, addresses and
// types, as text (zelkctl reads it back).
std::string debug_info_text(const DebugInfo& info);
DebugInfo parse_debug_info(std::string_view text);

}  // namespace zlang
