// Reads the modules, runs the compiler and the assembler, and writes and
// reads the debug-info file.
#include <algorithm>
#include <filesystem>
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
  if (!res.errors.empty()) return res;

  Compiler c(files);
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
