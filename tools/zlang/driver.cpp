// Reads the modules, runs the compiler and the assembler, and writes and
// reads the debug-info file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include "tools/zlang/compiler.h"
#include "tools/zlang/parser.h"
#include "tools/zlang/zlang.h"

namespace zlang {

std::string Diagnostic::text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(col) + ": " + message;
}

std::string Result::error_text() const {
  std::string out;
  for (const Diagnostic& d : errors) out += d.text() + "\n";
  if (errors.empty()) out += image.error_text();
  return out;
}

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string stem(const std::string& file) {
  return std::filesystem::path(file).stem().string();
}

bool is_page(const std::string& name) {
  const auto ends = [&](const char* ext) {
    const std::string e(ext);
    return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
  };
  return ends(".htm") || ends(".html");
}

// The ROM files and pages the modules declare, handed to the assembler as
// .file and .html lines over sources kept in memory. A page's code blocks
// become functions of the program, each called from an assembly block.
struct FileBuilder {
  const Options& options;
  std::vector<std::string>& files;  // the compilation's file names
  std::vector<Diagnostic>& errors;
  Module pages;
  std::vector<std::string> lines;
  std::map<std::string, std::string> contents;

  std::optional<std::string> read(const std::string& dir, const std::string& path, std::string* found) {
    if (auto it = options.files.find(path); it != options.files.end()) {
      *found = path;
      return it->second;
    }
    *found = (std::filesystem::path(dir) / path).string();
    return read_file(*found);
  }

  void add(const std::string& name, const std::string& path, std::string data) {
    const std::string key = "_zl_file" + std::to_string(contents.size());
    if (is_page(name)) data = page(path, data);
    contents[key] = std::move(data);
    lines.push_back(std::string(is_page(name) ? ".html \"" : ".file \"") + name + "\", \"" + key + "\"");
  }

  std::string page(const std::string& path, const std::string& text) {
    files.push_back(path);
    const int file = static_cast<int>(files.size()) - 1;
    std::string out;
    size_t at = 0;
    int line = 1, col = 1;
    auto advance = [&](size_t to) {
      for (; at < to; ++at) {
        if (text[at] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
    };
    for (;;) {
      const size_t open = text.find("<?", at);
      if (open == std::string::npos || text.compare(open, 5, "<?xml") == 0) {
        const size_t to = open == std::string::npos ? text.size() : open + 5;
        out += text.substr(at, to - at);
        advance(to);
        if (open == std::string::npos) return out;
        continue;
      }
      out += text.substr(at, open - at);
      advance(open + 2);
      const size_t close = text.find("?>", at);
      if (close == std::string::npos) {
        errors.push_back({path, line, col - 2, "code block not closed with ?>"});
        return out;
      }
      FnDecl f;
      f.loc = {file, line, col - 2};
      f.page = true;
      f.name = "_page" + std::to_string(pages.fns.size());
      for (const auto& e : parse_statements(text.substr(at, close - at), file, line, col, f.body))
        errors.push_back({path, e.loc.line, e.loc.col, e.message});
      advance(close);
      f.end = {file, line, col};
      advance(close + 2);
      out += "<? call f_" + f.name + " ?>";
      pages.fns.push_back(std::move(f));
    }
  }

  void declare(const Module& m, const std::string& dir) {
    for (const FileDecl& fd : m.files) {
      std::string found;
      if (!fd.dir) {
        auto data = read(dir, fd.path, &found);
        if (!data) errors.push_back({files[m.file], fd.loc.line, fd.loc.col, "cannot read '" + fd.path + "'"});
        else add(fd.name, found, *data);
        continue;
      }
      // Every file below the folder, by name, named by its path below it.
      std::map<std::string, std::string> below;
      const std::string prefix = fd.path + "/";
      for (const auto& [k, v] : options.files)
        if (k.rfind(prefix, 0) == 0) below[k.substr(prefix.size())] = k;
      const std::filesystem::path root = std::filesystem::path(dir) / fd.path;
      std::error_code ec;
      if (std::filesystem::is_directory(root, ec)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
          if (entry.is_regular_file()) below[std::filesystem::relative(entry.path(), root).string()] = entry.path().string();
      }
      if (below.empty()) errors.push_back({files[m.file], fd.loc.line, fd.loc.col, "no files in '" + fd.path + "'"});
      for (const auto& [name, path] : below) {
        auto it = options.files.find(path);
        auto data = it != options.files.end() ? std::optional<std::string>(it->second) : read_file(path);
        if (data) add(name, path, *data);
      }
    }
  }
};

}  // namespace

Result compile(std::string_view source, const Options& options) {
  Result res;
  std::vector<std::string> files{options.file_name};
  std::vector<std::string> texts{std::string(source)};
  std::vector<Module> modules;
  std::set<std::string> seen{stem(options.file_name)};
  // Imported modules come before the modules that import them, so their
  // declarations and the values of their globals come first.
  std::function<void(int)> load = [&](int file) {
    Module m;
    m.name = stem(files[file]);
    for (const ParseError& e : parse_module(texts[file], file, m))
      res.errors.push_back({files[e.loc.file], e.loc.line, e.loc.col, e.message});
    for (const Import& im : m.imports) {
      if (seen.count(im.name)) continue;
      seen.insert(im.name);
      const std::string name = im.name + ".zl";
      std::optional<std::string> text;
      std::string found;
      if (auto it = options.files.find(name); it != options.files.end()) {
        text = it->second;
        found = name;
      }
      std::vector<std::string> dirs{options.base_dir};
      dirs.insert(dirs.end(), options.import_dirs.begin(), options.import_dirs.end());
      for (size_t i = 0; !text && i < dirs.size(); ++i) {
        found = (std::filesystem::path(dirs[i]) / name).string();
        text = read_file(found);
      }
      if (!text) {
        res.errors.push_back({files[file], im.loc.line, im.loc.col, "cannot find module '" + im.name + "' (" + name + ")"});
        continue;
      }
      files.push_back(found);
      texts.push_back(*text);
      load(static_cast<int>(files.size()) - 1);
    }
    modules.push_back(std::move(m));
  };
  load(0);
  FileBuilder fb{options, files, res.errors, {}, {}, {}};
  for (const Module& m : modules) {
    std::string dir = m.file == 0 ? options.base_dir : std::filesystem::path(files[m.file]).parent_path().string();
    if (dir.empty()) dir = ".";
    fb.declare(m, dir);
  }
  if (!res.errors.empty()) return res;
  fb.pages.name = "(pages)";
  modules.push_back(std::move(fb.pages));

  Compiler c(files);
  c.extra_lines_ = fb.lines;
  c.compile(modules);
  res.errors = std::move(c.errors_);
  res.warnings = std::move(c.warnings_);
  const auto by_place = [](const Diagnostic& a, const Diagnostic& b) {
    return std::tie(a.file, a.line, a.col) < std::tie(b.file, b.line, b.col);
  };
  std::stable_sort(res.errors.begin(), res.errors.end(), by_place);
  std::stable_sort(res.warnings.begin(), res.warnings.end(), by_place);
  if (!res.errors.empty()) return res;
  res.assembly = c.assembly(options, stem(options.file_name).substr(0, 32));
  zasm::Options zo;
  zo.file_name = options.file_name + ".zs";
  zo.base_dir = options.base_dir;
  zo.build_time = options.build_time;
  zo.files = fb.contents;
  res.image = zasm::assemble(res.assembly, zo);
  if (res.image.ok()) {
    c.fill_debug(res.image);
    res.debug = std::move(c.debug_);
  }
  return res;
}

Result compile_file(const std::string& path, Options options) {
  const auto text = read_file(path);
  if (!text) {
    Result r;
    r.errors.push_back({path, 0, 0, "cannot read the file"});
    return r;
  }
  options.file_name = path;
  options.base_dir = std::filesystem::path(path).parent_path().string();
  if (options.base_dir.empty()) options.base_dir = ".";
  return compile(*text, options);
}

// One record per line: "line FILE LINE ADDRESS", "var NAME TYPE ADDRESS
// SIZE", "function ADDRESS END NAME" (the name last: a handler's has a space).
std::string debug_info_text(const DebugInfo& info) {
  std::ostringstream o;
  o << "zelk-debug 1\n";
  for (const LineEntry& l : info.lines) o << "line " << l.file << " " << l.line << " " << l.address << "\n";
  for (const DebugVar& v : info.vars) o << "var " << v.name << " " << v.type << " " << v.address << " " << v.size << "\n";
  for (const DebugFunction& f : info.functions) o << "function " << f.begin << " " << f.end << " " << f.name << "\n";
  return o.str();
}

DebugInfo parse_debug_info(std::string_view text) {
  DebugInfo info;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string kind;
    l >> kind;
    if (kind == "line") {
      LineEntry e;
      if (l >> e.file >> e.line >> e.address) info.lines.push_back(e);
    } else if (kind == "var") {
      DebugVar v;
      if (l >> v.name >> v.type >> v.address >> v.size) info.vars.push_back(v);
    } else if (kind == "function") {
      DebugFunction f;
      if (l >> f.begin >> f.end) {
        std::getline(l >> std::ws, f.name);
        info.functions.push_back(f);
      }
    }
  }
  return info;
}

}  // namespace zlang
