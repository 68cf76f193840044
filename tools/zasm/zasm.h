// The Zelk assembler and disassembler as a library: turns assembly source
// into a project image (and a whole flash image), and an image back into
// source. docs/assembly.md describes the language.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zasm {

struct Options {
  // Name of the source in messages, and the directory that relative
  // .include, .file and .html paths start from.
  std::string file_name = "<source>";
  std::string base_dir = ".";
  // Further directories searched by .include.
  std::vector<std::string> include_dirs;
  // Files looked up by path before the disk (for tests and tools that
  // assemble from memory): path as written in the source -> contents.
  std::map<std::string, std::string> files;
  // Build time (seconds since 1970, UTC) when the source has no .date;
  // unset means the current time.
  std::optional<std::time_t> build_time;
};

struct Diagnostic {
  std::string file;
  int line = 0;
  std::string message;
  std::string text() const;  // "file:line: message" (no line for the whole source)
};

enum class SymbolKind { constant, code_label, rdata_label, variable, string_variable, descriptor };

struct Symbol {
  SymbolKind kind = SymbolKind::constant;
  int64_t value = 0;   // constant value, code address, rdata offset or data address
  uint32_t size = 0;   // bytes of a variable or of a descriptor's object
  uint32_t capacity = 0;  // string variables
};

// Where the image puts things: application addresses (offsets in the
// image), then the memory plan in data memory.
struct Layout {
  uint32_t code_base = 0, code_size = 0;
  uint32_t rdata_base = 0, rdata_size = 0;
  uint32_t event_table = 0, extra_table = 0;
  uint32_t file_table = 0, file_count = 0;
  uint32_t sym_base = 0, html_base = 0;
  // Header words 12, 16, 20 and 24.
  uint32_t var_base = 0, var_size = 0, stack_bytes = 0, local_size = 0;
  uint32_t data_end = 0;  // end of variables, call stack and locals
  bool debug = false;
};

// One source line as assembled: where its bytes went (for a listing).
struct ListingLine {
  std::string file;
  int line = 0;
  std::string text;
  bool rdata = false;     // the bytes are constant data, not code
  uint32_t address = 0;   // code address or constant-data offset
  std::vector<uint8_t> bytes;
};

struct Result {
  std::vector<uint8_t> image;  // the bare project image; empty on error
  std::vector<ListingLine> listing;  // every source line, in order
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;
  std::map<std::string, Symbol> symbols;
  Layout layout;

  bool ok() const { return errors.empty(); }
  // All errors, one "file:line: message" per line.
  std::string error_text() const;
  // The value of a symbol (a variable's data address, a label's code
  // address, ...); throws std::out_of_range for an unknown name.
  int64_t operator[](const std::string& name) const { return symbols.at(name).value; }
};

Result assemble(std::string_view source, const Options& options = {});
// Addresses, bytes and source lines, then a size summary (zelk-as --listing).
std::string listing_text(const Result& r);
// Reads `path` and assembles it; relative paths in it start at its directory.
Result assemble_file(const std::string& path, Options options = {});

// --- Flash images
inline constexpr uint32_t FLASH_IMAGE_SIZE = 0x800000;
inline constexpr uint32_t FLASH_PROJECT_OFFSET = 0x40000;
// The largest project image whose every byte the runtime can read
// (application reads end below flash offset 0xFFFFF).
inline constexpr uint32_t MAX_IMAGE_SIZE = 0xFFFFF - FLASH_PROJECT_OFFSET;

// A whole 8 MiB flash image: erased (0xFF) with the project at 0x40000.
std::vector<uint8_t> flash_image(std::span<const uint8_t> project_image);
// What makes `bytes` no sound project image (too short for the header, a
// length field beyond the data or above MAX_IMAGE_SIZE, a bad checksum);
// none for a sound one. zelk-dis and zelkctl upload check with it.
std::optional<std::string> image_problem(std::span<const uint8_t> bytes);

// --- Disassembler
struct DisassembleOptions {
  bool source_only = false;  // leave out the commented header summary
  // The assembler's symbols, to name labels, variables and constant data.
  const std::map<std::string, Symbol>* symbols = nullptr;
};
// Source text that assembles back to the same image (for images this
// assembler made), with the header, memory plan, event and file tables
// summarised in comments. Damaged images give as much as can be read and a
// comment saying what is wrong.
std::string disassemble(std::span<const uint8_t> image, const DisassembleOptions& options = {});

// The symbol table as text, one "name kind value size" line per symbol
// (what `zelk-as --symbols` prints), and read back (`zelk-dis --symbols`).
// Lines that do not parse are skipped.
std::string symbol_table_text(const std::map<std::string, Symbol>& symbols);
std::map<std::string, Symbol> parse_symbol_table(std::string_view text);
// The code address of each source line that produced code, one
// "file:line line ADDRESS size" line each (zelk-as --symbols prints it
// after the symbols; the symbol reader skips it), and read back.
std::string line_table_text(const Result& r);
std::map<std::string, uint32_t> parse_line_table(std::string_view text);

}  // namespace zasm
