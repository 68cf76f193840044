// Reads the source into lines: follows .include, splits .html pages into
// their text and code blocks (whose lines are laid out after the program's
// own), and turns .files directories into .html and .file entries.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/zasm/cursor.h"
#include "tools/zasm/zasm.h"

namespace zasm {

struct SourceLine {
  std::string file;  // as shown in messages
  std::string dir;   // where relative paths of this line start
  int line = 0;
  std::string text;
  int block_begin = -1;  // first line of HTML code block n: section := code
  int page = -1;         // a .html line: index into pages
};

// An HTML page split into text and code blocks.
struct Page {
  std::string name;
  std::vector<std::string> texts;  // texts[i] precedes block i; one more text than blocks
  std::vector<int> blocks;         // global block numbers
};

class SourceReader {
 public:
  SourceReader(const Options& opt, std::vector<Diagnostic>& errors) : opt_(opt), errors_(errors) {}

  void read(const std::string& text, const std::string& file, const std::string& dir) {
    read_source(text, file, dir, 0);
  }
  // A file by path: from Options::files, else from the disk, relative to
  // `dir` (and the include directories when `search_includes`). `shown`
  // gets the name for messages, `new_dir` the file's directory.
  std::optional<std::string> load(const std::string& path, const std::string& dir, std::string& shown,
                                  std::string& new_dir, bool search_includes) const;

  std::vector<SourceLine> lines;        // the program, includes expanded
  std::vector<SourceLine> block_lines;  // HTML code blocks, in page order
  std::vector<Page> pages;
  int block_count = 0;

 private:
  const Options& opt_;
  std::vector<Diagnostic>& errors_;
  std::vector<std::string> include_stack_;

  void error(const std::string& file, int line, const std::string& msg);
  void read_source(const std::string& text, const std::string& file, const std::string& dir, int depth);
  void include(const std::vector<Token>& toks, const std::string& dir, int depth);
  void read_page(const std::vector<Token>& toks, const std::string& file, const std::string& dir, int n,
                 const std::string& line);
  void add_page(const std::string& name, const std::string& path, SourceLine at);
  void read_directory(const std::vector<Token>& toks, const std::string& file, const std::string& dir, int n,
                      const std::string& line);
};

// Whether the HTTP server treats a file of this name as a page (and runs
// the code its "~PPAAAA" markers name).
bool has_html_extension(const std::string& name);
// Whether `text` holds a '~' that is not followed by six hexadecimal digits.
bool has_stray_tilde(const std::string& text);

// The limit of errors kept for one run.
inline constexpr size_t MAX_ERRORS = 100;

}  // namespace zasm
