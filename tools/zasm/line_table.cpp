// The source lines that produced code, for the symbol file: a debugger
// names a breakpoint "file:line".
#include <sstream>

#include "tools/zasm/zasm.h"

namespace zasm {

std::string line_table_text(const Result& r) {
  std::string out;
  char buf[48];
  for (const ListingLine& l : r.listing) {
    if (l.rdata || l.bytes.empty()) continue;
    std::snprintf(buf, sizeof buf, " line 0x%06X %zu\n", l.address, l.bytes.size());
    out += l.file + ":" + std::to_string(l.line) + buf;
  }
  return out;
}

std::map<std::string, uint32_t> parse_line_table(std::string_view text) {
  std::map<std::string, uint32_t> lines;
  std::istringstream in{std::string(text)};
  std::string line, where, kind;
  unsigned long address = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (fields >> where >> kind >> std::hex >> address && kind == "line") lines.emplace(where, address);
  }
  return lines;
}

}  // namespace zasm
