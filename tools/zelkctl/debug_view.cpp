// zelkctl's debugger views: addresses by name, the next instruction, a memory dump's text.
#include "tools/zelkctl/debug_view.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "tools/zasm/zasm.h"
#include "vm/opcodes.h"
#include "vm/project_image.h"

namespace zelkctl {

namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<uint32_t> hex_number(std::string s) {
  if (s.starts_with("0x") || s.starts_with("0X")) s = s.substr(2);
  if (s.empty() || s.size() > 6) return std::nullopt;
  char* end = nullptr;
  const unsigned long v = std::strtoul(s.c_str(), &end, 16);
  if (*end != '\0') return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "file:line": the first code line of that file at or after the line.
std::optional<uint32_t> source_line(const std::map<std::string, uint32_t>& lines, const std::string& file, int line) {
  std::optional<std::pair<int, uint32_t>> best;
  for (const auto& [where, address] : lines) {
    const size_t colon = where.rfind(':');
    const std::string f = where.substr(0, colon);
    const int n = std::atoi(where.c_str() + colon + 1);
    if ((f == file || base_name(f) == file) && n >= line && (!best || n < best->first)) best = {n, address};
  }
  if (!best) return std::nullopt;
  return best->second;
}

uint32_t le(const std::vector<uint8_t>& b, size_t at, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= uint32_t{b[at + i]} << (8 * i);
  return v;
}

std::string hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
  return buf;
}

}  // namespace

std::optional<uint32_t> code_address(const std::string& text, const std::string& symbols, std::string* error) {
  if (const auto v = hex_number(text)) return v;
  if (symbols.empty()) {
    *error = "not a hexadecimal code address: " + text + " (labels and file:line need --symbols FILE)";
    return std::nullopt;
  }
  const std::string table = read_text(symbols);
  if (table.empty()) {
    *error = "cannot read the symbol file " + symbols;
    return std::nullopt;
  }
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos && colon + 1 < text.size()) {
    const std::string line = text.substr(colon + 1);
    if (line.find_first_not_of("0123456789") == std::string::npos) {
      if (const auto a = source_line(zasm::parse_line_table(table), text.substr(0, colon), std::atoi(line.c_str())))
        return a;
      *error = "no code at or after " + text;
      return std::nullopt;
    }
  }
  const std::map<std::string, zasm::Symbol> names = zasm::parse_symbol_table(table);
  const auto it = names.find(text);
  if (it != names.end() && it->second.kind == zasm::SymbolKind::code_label)
    return static_cast<uint32_t>(it->second.value);
  *error = "no code label, file:line or hexadecimal address " + text;
  return std::nullopt;
}

std::string instruction_at(const std::vector<uint8_t>& image, uint32_t pc, const std::string& symbols) {
  if (image.size() < PROJ_HEADER_SIZE) return "";
  const uint64_t base = le(image, PROJ_HDR_CODE_BASE, 4);
  const uint64_t end = std::min<uint64_t>(le(image, PROJ_HDR_LENGTH, 4), image.size());
  const uint64_t at = base + pc;
  if (at >= end) return "";
  const uint8_t byte = image[at];
  if (!op_valid(byte) || at + op_length(byte) > end) return hex(byte, 2) + " (not an instruction)";
  const OpKind kind = op_kind(op_base(byte));
  const uint8_t mode = op_mode(byte);
  std::string out = op_mnemonic(op_base(byte));
  const size_t p = at + 1;
  auto data_ref = [&](uint32_t a) { return mode == OP_MODE_INDIRECT ? "[" + hex(a, 6) + "]" : hex(a, 6); };
  switch (kind) {
    case OpKind::SYS8: return out + " " + std::to_string(image[p]);
    case OpKind::SYS16: return out + " " + std::to_string(le(image, p, 2));
    case OpKind::FIELD: return out + " " + hex(image[p], 2);
    case OpKind::IMM32: return out + " " + hex(le(image, p, 4), 8);
    case OpKind::CODE24: {
      const uint32_t target = le(image, p, 3);
      if (!symbols.empty())
        for (const auto& [name, s] : zasm::parse_symbol_table(read_text(symbols)))
          if (s.kind == zasm::SymbolKind::code_label && s.value == target) return out + " " + name;
      return out + " " + hex(target, 6);
    }
    case OpKind::LOAD8: case OpKind::LOAD16: case OpKind::LOAD32:
      if (mode == OP_MODE_IMMEDIATE) return out + " #" + std::to_string(le(image, p, op_width(op_base(byte))));
      return out + " " + data_ref(le(image, p, 4));
    case OpKind::STORE: return out + " " + data_ref(le(image, p, 4));
    case OpKind::FIELDLOAD: return out + " " + hex(image[p], 2) + ", " + data_ref(le(image, p + 1, 4));
    default: return out;
  }
}

std::string ascii_column(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  return out;
}

}  // namespace zelkctl
