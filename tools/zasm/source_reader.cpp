// Reading the source into lines: includes, HTML pages and file directories.
#include "tools/zasm/source_reader.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace zasm {
namespace {

constexpr int MAX_INCLUDE_DEPTH = 16;


// A string literal for `text`, as the lexer reads it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // Bytes outside printable ASCII become \x escapes that the lexer turns back into the same byte:
  // 0xE9 is written \xE9. The unsigned type keeps the digit index within 0 to 15.
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch > 0x7E) {
      const char digits[] = "0123456789ABCDEF";
      out += "\\x";
      out += digits[ch >> 4];
      out += digits[ch & 15];
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

}  // namespace

bool has_html_extension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (char& ch : ext) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A prefix test on the upper-cased extension, so .htm, .HTML and longer forms all match.
  return ext.rfind("HTM", 0) == 0;
}

bool has_stray_tilde(const std::string& text) {
  for (size_t i = text.find('~'); i != std::string::npos; i = text.find('~', i + 1)) {
    // Fewer than six characters are left after the tilde: in "~01ABC" i is 0 and 7 exceeds the
    // size of 6.
    if (i + 7 > text.size()) return true;
    for (size_t k = i + 1; k < i + 7; ++k)
      if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return true;
  }
  return false;
}

void SourceReader::error(const std::string& file, int line, const std::string& msg) {
  // Further errors are dropped, but the list is then not empty, so the run still counts as failed.
  if (errors_.size() < MAX_ERRORS) errors_.push_back({file, line, msg});
}

std::optional<std::string> SourceReader::load(const std::string& path, const std::string& dir, std::string& shown,
                                             std::string& new_dir, bool search_includes) const {
  std::vector<std::filesystem::path> candidates;
  const std::filesystem::path p(path);
  if (p.is_absolute()) candidates.push_back(p);
  else {
    // The directory of the referring file comes first, so a file there wins over one of the same
    // name in an include directory.
    candidates.push_back(std::filesystem::path(dir) / p);
    if (search_includes)
      for (const std::string& d : opt_.include_dirs) candidates.push_back(std::filesystem::path(d) / p);
  }
  for (const auto& c : candidates) {
    // Normalizing gives one file one name: ../lib/a.inc seen from src becomes lib/a.inc. The
    // include cycle check compares these names.
    const std::string key = c.lexically_normal().string();
    for (const std::string& k : {path, key}) {
      auto it = opt_.files.find(k);
      if (it != opt_.files.end()) {
        shown = key;
        new_dir = c.parent_path().string();
        return it->second;
      }
    }
    std::error_code ec;
    // On some platforms a directory can be opened as a stream, which would pass for a readable
    // file.
    if (std::filesystem::is_directory(c, ec)) continue;
    std::ifstream in(c, std::ios::binary);
    if (in) {
      std::ostringstream s;
      s << in.rdbuf();
      shown = key;
      new_dir = c.parent_path().string();
      if (new_dir.empty()) new_dir = ".";
      return s.str();
    }
  }
  return std::nullopt;
}

void SourceReader::read_source(const std::string& text, const std::string& file, const std::string& dir, int depth) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // getline removes only the line feed, so the carriage return of a CRLF file would otherwise
    // stay in the stored text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a UTF-8 byte order mark
    std::vector<Token> toks;
    std::string err;
    if (!tokenize(line, toks, err)) {
      error(file, n, err);
      continue;
    }
    if (toks[0].kind == TokKind::ident &&
        (toks[0].text == ".include" || toks[0].text == ".html" || toks[0].text == ".files")) {
      try {
        if (toks[0].text == ".include") include(toks, dir, depth);
        else if (toks[0].text == ".html") read_page(toks, file, dir, n, line);
        else read_directory(toks, file, dir, n, line);
      } catch (const AsmError& e) {
        error(file, n, e.message);
      }
      continue;
    }
    // The text is stored rather than the tokens, and blank lines are kept as well.
    lines.push_back({file, dir, n, line});
  }
}

void SourceReader::include(const std::vector<Token>& toks, const std::string& dir, int depth) {
  Cursor c(toks, 1);
  const std::string path = c.string("a file name");
  c.expect_end();
  // The main source has depth 0, so a file at depth 15 may still include one, and a file at depth
  // 16 may not.
  if (depth >= MAX_INCLUDE_DEPTH) fail("includes nested too deeply (more than 16 levels)");
  std::string shown, new_dir;
  auto text = load(path, dir, shown, new_dir, true);
  if (!text) fail("cannot read include file '" + path + "'");
  // Only includes that are still open are on the stack, so including the same file twice in a row
  // is allowed.
  if (std::find(include_stack_.begin(), include_stack_.end(), shown) != include_stack_.end())
    fail("'" + path + "' includes itself");
  include_stack_.push_back(shown);
  read_source(*text, shown, new_dir, depth + 1);
  // Reached even when the included file has errors, because read_source records them itself
  // instead of letting them escape.
  include_stack_.pop_back();
}

// .html "name", "path": the page's text goes into the file table, its code
// blocks <? ... ?> into the code, each ending with a return.
void SourceReader::read_page(const std::vector<Token>& toks, const std::string& file, const std::string& dir, int n,
                           const std::string& line) {
  Cursor c(toks, 1);
  const std::string name = c.string("a file name");
  c.expect(",");
  const std::string path = c.string("a path");
  c.expect_end();
  add_page(name, path, {file, dir, n, line});
}

// Cuts the page into alternating text and code. "A<? nop ?>B" gives the texts "A" and "B" and one
// block, laid out as a marker line, " nop " and "ret". Errors inside the page are recorded at the
// page's own line and return before the page is added; earlier failures are thrown and land on the
// directive's line.
void SourceReader::add_page(const std::string& name, const std::string& path, SourceLine at) {
  const std::string& dir = at.dir;
  if (!has_html_extension(name))
    fail("'" + name + "': pages with code blocks need an .htm or .html name (the server runs code only in those)");
  std::string shown, page_dir;
  auto text = load(path, dir, shown, page_dir, false);
  if (!text) fail("cannot read page '" + path + "'");
  Page page;
  page.name = name;
  std::string cur;
  int page_line = 1;
  size_t i = 0;
  const std::string& s = *text;
  while (i < s.size()) {
    // "<?xml ...?>" is the page's own declaration, not code.
    if (s.compare(i, 2, "<?") == 0 && s.compare(i, 5, "<?xml") != 0) {
      const size_t end = s.find("?>", i + 2);
      if (end == std::string::npos) {
        error(shown, page_line, "code block '<?' without '?>'");
        return;
      }
      // The counter runs on across pages, so a block number is unique in the whole program.
      const int block = block_count++;
      page.texts.push_back(std::move(cur));
      cur.clear();
      page.blocks.push_back(block);
      // An empty line that only carries the block number, placed ahead of the code so that the
      // block's start can be recognized.
      block_lines.push_back({shown, page_dir, page_line, "", block});
      std::istringstream code(s.substr(i + 2, end - i - 2));
      std::string code_line;
      bool first = true;
      while (std::getline(code, code_line)) {
        // The first piece shares its line with the opening mark; each further piece lies one line
        // lower.
        if (!first) ++page_line;
        first = false;
        block_lines.push_back({shown, page_dir, page_line, code_line});
      }
      // getline yields no empty piece after a final line feed, so that line is counted here.
      // Without it, later messages for the page would be one line short.
      if (!s.empty() && s[end - 1] == '\n') ++page_line;
      // On a line of its own, so a comment at the end of the block cannot swallow it.
      block_lines.push_back({shown, page_dir, page_line, "ret"});
      i = end + 2;
      continue;
    }
    if (s[i] == '~') {
      error(shown, page_line, "'~' outside a code block would be taken for a code marker (write &#126;)");
      return;
    }
    if (s[i] == '\n') ++page_line;
    cur += s[i++];
  }
  page.texts.push_back(std::move(cur));
  pages.push_back(std::move(page));
  at.page = static_cast<int>(pages.size()) - 1;
  lines.push_back(std::move(at));
}

// .files "dir": every file under dir (on disk or in Options::files), by
// name in sorted order, named by its path below dir; pages become .html
// entries, the others .file entries.
void SourceReader::read_directory(const std::vector<Token>& toks, const std::string& file, const std::string& dir,
                                  int n, const std::string& line) {
  Cursor c(toks, 1);
  const std::string path = c.string("a directory");
  c.expect_end();
  const std::filesystem::path root = std::filesystem::path(path).is_absolute() ? std::filesystem::path(path)
                                                                                : std::filesystem::path(dir) / path;
  // The set sorts the names and merges a file found both in memory and on disk.
  std::set<std::string> names;
  // Files in memory may be keyed by the path as written or by the path from dir. With dir "site"
  // and path "www", the key site/www/css/a.css gives the name css/a.css.
  for (const std::filesystem::path& prefix : {std::filesystem::path(path), root.lexically_normal()}) {
    const std::string p = prefix.lexically_normal().generic_string() + "/";
    for (const auto& entry : opt_.files)
      if (entry.first.rfind(p, 0) == 0) names.insert(entry.first.substr(p.size()));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) {
    // The error_code overloads end the walk on a filesystem error instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) names.insert(std::filesystem::relative(it->path(), root, ec).generic_string());
  }
  if (names.empty()) fail("no files in '" + path + "'");
  for (const std::string& name : names) {
    // Still relative to dir like a path written by hand, because dir is joined on again when the
    // file is loaded.
    const std::string file_path = (std::filesystem::path(path) / name).generic_string();
    if (has_html_extension(name)) {
      // Caught for each page, so one bad page does not keep the rest of the directory from being
      // read.
      try {
        add_page(name, file_path, {file, dir, n, line});
      } catch (const AsmError& e) {
        error(file, n, e.message);
      }
    } else {
      // The generated line carries the number of the .files line, so later messages point there.
      // Quoting lets names with quotes or backslashes lex back unchanged.
      lines.push_back({file, dir, n, ".file " + quoted(name) + ", " + quoted(file_path)});
    }
  }
}

}  // namespace zasm
