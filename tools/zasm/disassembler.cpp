// The disassembler: reads a project image the way the loader does and
// prints it as source that assembles back to the same bytes (for images laid
// out as this assembler lays them out), with a commented summary.
#include <algorithm>
#include <cstdarg>
#include <ctime>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "tools/zasm/image_builder.h"
#include "tools/zasm/opcodes.h"
#include "tools/zasm/zasm.h"
#include "vm/project_image.h"
#include "vm/syscall_signatures.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"

namespace zasm {
namespace {

const char* event_name(uint32_t code) {
  switch (code) {
#define ZELK_EVENT(code, byte, name, ...) \
  case code:                              \
    return #name;
#include "vm/event_codes.def"
#undef ZELK_EVENT
    default:
      return nullptr;
  }
}

std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

const char* const kind_names[] = {"constant", "code", "rdata", "variable", "string", "descriptor"};

struct Reader {
  std::span<const uint8_t> b;
  bool has(uint64_t at, uint64_t n) const { return at + n <= b.size(); }
  uint32_t get(uint64_t at, uint32_t n) const {
    uint32_t v = 0;
    if (!has(at, n)) return 0;
    for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint32_t>(b[at + i]) << (8 * i);
    return v;
  }
  // A fixed-size text field up to its last non-zero byte: zero bytes
  // inside it are kept, so that it assembles back to the same bytes.
  std::string field(uint64_t at, uint32_t max) const {
    std::string s;
    for (uint32_t i = 0; i < max && has(at + i, 1); ++i) s += static_cast<char>(b[at + i]);
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
  std::string text(uint64_t at, uint32_t max) const {
    std::string s;
    for (uint32_t i = 0; i < max && has(at + i, 1) && b[at + i]; ++i) s += static_cast<char>(b[at + i]);
    return s;
  }
};

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c > 0x7E) out += fmt("\\x%02X", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

// Data as .byte lines: text runs as strings, other bytes as numbers.
void print_bytes(std::ostringstream& o, std::span<const uint8_t> d) {
  auto printable = [](uint8_t c) { return (c >= 0x20 && c <= 0x7E) || c == '\n' || c == '\r' || c == '\t'; };
  size_t i = 0;
  while (i < d.size()) {
    size_t j = i;
    while (j < d.size() && printable(d[j]) && j - i < 64) {
      ++j;
      if (d[j - 1] == '\n') break;
    }
    if (j - i >= 4 || (j == d.size() && j > i)) {
      o << "        .byte " << quote(std::string(d.begin() + i, d.begin() + j)) << "\n";
      i = j;
      continue;
    }
    j = i;
    std::string line;
    while (j < d.size() && j - i < 16) {
      size_t k = j;
      while (k < d.size() && printable(d[k]) && k - j < 4) ++k;
      if (k - j >= 4 && j > i) break;
      line += (j > i ? ", " : "") + fmt("0x%02X", d[j]);
      ++j;
    }
    o << "        .byte " << line << "\n";
    i = j;
  }
}

struct Insn {
  uint32_t at, size;
  std::string text;  // empty: a raw byte
  std::optional<uint32_t> target;
};

class Disassembler {
 public:
  Disassembler(std::span<const uint8_t> image, const DisassembleOptions& opt) : r_{image}, opt_(opt) {}

  std::string run() {
    if (!r_.has(0, PROJ_HEADER_SIZE)) {
      o_ << "; not a project image: " << r_.b.size() << " bytes, shorter than the header\n";
      return o_.str();
    }
    read_header();
    take_symbols();
    decode_code();
    if (!opt_.source_only) summary();
    source();
    return o_.str();
  }

 private:
  Reader r_;
  const DisassembleOptions& opt_;
  std::ostringstream o_;
  uint32_t length_ = 0, code_base_ = 0, rdata_base_ = 0, html_base_ = 0, sym_base_ = 0;
  uint32_t file_table_ = 0, file_table_len_ = 0, event_table_ = 0, event_table_len_ = 0, extra_ = 0;
  uint32_t code_end_ = 0, rdata_end_ = 0;
  struct File {
    std::string name;
    uint32_t offset, size;
  };
  std::vector<File> files_;
  struct Event {
    uint32_t code, handler, param;
  };
  std::vector<Event> events_;
  std::vector<Insn> insns_;
  std::set<uint32_t> boundaries_, targets_;
  std::multimap<uint32_t, std::string> code_names_, rdata_names_;
  struct DataName {
    uint32_t address, size;
    std::string name;
  };
  std::vector<DataName> data_names_;  // by address

  void take_symbols() {
    if (!opt_.symbols) return;
    for (const auto& [name, s] : *opt_.symbols) {
      if (s.value < 0 || s.value > 0xFFFFFF) continue;
      const uint32_t v = static_cast<uint32_t>(s.value);
      switch (s.kind) {
        case SymbolKind::code_label: code_names_.emplace(v, name); break;
        case SymbolKind::rdata_label:
        case SymbolKind::descriptor: rdata_names_.emplace(v, name); break;
        case SymbolKind::variable:
        case SymbolKind::string_variable:
          if (s.size) data_names_.push_back({v, s.size, name});
          break;
        default: break;
      }
    }
    std::sort(data_names_.begin(), data_names_.end(), [](auto& a, auto& b) { return a.address < b.address; });
  }

  // A data address as the variable it lies in ("count", "line + 2").
  std::string data_ref(uint32_t a) const {
    auto it = std::upper_bound(data_names_.begin(), data_names_.end(), a,
                               [](uint32_t x, const DataName& d) { return x < d.address; });
    if (it != data_names_.begin() && a < std::prev(it)->address + std::prev(it)->size) {
      --it;
      return a == it->address ? it->name : it->name + fmt(" + %u", a - it->address);
    }
    return fmt("0x%X", a);
  }

  std::string label(uint32_t a) const {
    auto it = code_names_.find(a);
    return it != code_names_.end() ? it->second : fmt("L%06X", a);
  }

  uint32_t hdr(uint32_t at, uint32_t n = 4) const { return r_.get(at, n); }

  // The end of a section: the nearest base at or after its own among the
  // sections that follow it in the order this assembler lays them out.
  uint32_t section_end(uint32_t base, std::initializer_list<uint32_t> later) const {
    uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(length_, r_.b.size()));
    for (uint32_t b : later)
      if (b >= base && b < end) end = b;
    return std::max(end, base);
  }

  void read_header() {
    length_ = hdr(PROJ_HDR_LENGTH);
    code_base_ = hdr(PROJ_HDR_CODE_BASE);
    rdata_base_ = hdr(PROJ_HDR_RDATA_BASE);
    html_base_ = hdr(PROJ_HDR_HTML_BASE);
    sym_base_ = hdr(PROJ_HDR_SYM_BASE);
    file_table_ = hdr(PROJ_HDR_ROMFILE_TABLE);
    file_table_len_ = hdr(PROJ_HDR_ROMFILE_TABLE_LEN);
    event_table_ = hdr(PROJ_HDR_EVENT_TABLE);
    event_table_len_ = hdr(PROJ_HDR_EVENT_TABLE_LEN, 2);
    extra_ = hdr(PROJ_HDR_EXTRA_TABLE);
    code_end_ = section_end(code_base_, {rdata_base_, event_table_, extra_, file_table_, sym_base_, html_base_});
    rdata_end_ = section_end(rdata_base_, {event_table_, extra_, file_table_, sym_base_, html_base_});
    for (uint32_t i = 0; i + ROMFILE_ENTRY_SIZE <= file_table_len_; i += ROMFILE_ENTRY_SIZE) {
      const uint32_t e = file_table_ + i;
      if (!r_.has(e, ROMFILE_ENTRY_SIZE)) break;
      files_.push_back({r_.text(uint64_t{sym_base_} + r_.get(e, 4), 255), r_.get(e + 4, 4), r_.get(e + 8, 4)});
    }
    for (uint32_t code = 0; code < EVT_MAX_ENTRIES && code < event_table_len_ / EVT_ENTRY_SIZE; ++code) {
      const uint32_t e = event_table_ + code * EVT_ENTRY_SIZE;
      if (!r_.has(e, EVT_ENTRY_SIZE)) break;
      const uint32_t lo = r_.get(e + EVT_ENTRY_ADDR_LO, 2), hi = r_.get(e + EVT_ENTRY_ADDR_HI, 1);
      if (lo == EVT_NO_HANDLER_LO && hi == EVT_NO_HANDLER_HI) continue;
      events_.push_back({code, lo | hi << 16, r_.get(e + EVT_ENTRY_PARAM, 4)});
    }
  }

  static std::string syscall_text(uint32_t n) {
    const char* name = syscall_name(static_cast<uint16_t>(n));
    return name && std::string_view(name) != "empty" ? name : std::to_string(n);
  }

  Insn decode(uint32_t at) const {
    const uint32_t avail = code_end_ - code_base_ - at;
    const uint8_t byte = r_.b[code_base_ + at];
    const OpInfo* op = find_op(op_base(byte));
    const uint8_t mode = op_mode(byte);
    Insn raw{at, 1, "", std::nullopt};
    // Only the byte the assembler writes for an operation decodes as it:
    // others (mode bits on a register operation) stay raw bytes.
    if (!op || opcode_byte(*op, mode) != byte) return raw;
    const uint32_t size = op_length(byte);
    if (size > avail) return raw;
    const uint64_t p = uint64_t{code_base_} + at + 1;
    Insn in{at, size, std::string(op->mnemonic), std::nullopt};
    auto operand = [&](uint32_t off, uint32_t n) { return r_.get(p + off, n); };
    switch (op->kind) {
      case OpKind::NONE: break;
      case OpKind::SYS8: in.text += " " + syscall_text(operand(0, 1)); break;
      case OpKind::SYS16: {
        const uint32_t n = operand(0, 2);
        if (n >= SYSCALL_COUNT) return raw;
        in.text += " " + syscall_text(n);
        break;
      }
      case OpKind::FIELD: in.text += fmt(" 0x%02X", operand(0, 1)); break;
      case OpKind::IMM32: in.text += fmt(" 0x%X", operand(0, 4)); break;
      case OpKind::CODE24:
        in.target = operand(0, 3);
        break;
      default: {
        if (mode == OP_MODE_IMMEDIATE) {
          in.text += fmt(" #0x%X", operand(0, op_width(op->base)));
          break;
        }
        const bool field = op->kind == OpKind::FIELDLOAD;
        const uint32_t a = operand(field ? 1 : 0, 4);
        if (uint64_t{a} + (mode == OP_MODE_INDIRECT ? 4 : op_width(op->base)) > USER_BUFF_SIZE) return raw;
        if (field) in.text += fmt(" 0x%02X,", operand(0, 1));
        in.text += mode == OP_MODE_INDIRECT ? " [" + data_ref(a) + "]" : " " + data_ref(a);
        break;
      }
    }
    return in;
  }

  void decode_code() {
    if (code_base_ >= code_end_) return;
    for (uint32_t at = 0; code_base_ + at < code_end_;) {
      Insn in = decode(at);
      boundaries_.insert(at);
      if (in.target) targets_.insert(*in.target);
      at += in.size;
      insns_.push_back(std::move(in));
    }
    for (const Event& e : events_) targets_.insert(e.handler);
    for (uint32_t m : page_markers()) targets_.insert(m);
  }

  // Code addresses named by "~PPAAAA" markers in the HTML files.
  std::vector<uint32_t> page_markers() const {
    std::vector<uint32_t> out;
    for (const File& f : files_) {
      const uint64_t start = uint64_t{html_base_} + f.offset;
      if (!r_.has(start, f.size)) continue;
      for (uint32_t i = 0; i + 7 <= f.size; ++i) {
        if (r_.b[start + i] != '~') continue;
        const std::string hexdigits(r_.b.begin() + start + i + 1, r_.b.begin() + start + i + 7);
        if (hexdigits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) continue;
        const uint32_t v = static_cast<uint32_t>(std::stoul(hexdigits, nullptr, 16));
        if (v) out.push_back(v);
      }
    }
    return out;
  }

  std::string code_ref(uint32_t a) const { return boundaries_.count(a) ? label(a) : fmt("0x%X", a); }

  void summary() {
    const uint32_t sum = project_checksum_extent(length_) <= r_.b.size() && length_
                             ? project_checksum(r_.b.data(), length_)
                             : 0xFFFFFFFF;
    o_ << fmt("; Zelk project image: length %u (%zu bytes read), checksum %s\n", length_, r_.b.size(),
              sum == 0 ? "good" : sum == 0xFFFFFFFF ? "not computable" : "BAD");
    o_ << fmt("; header: flags 0x%02X%s, date code %u, time code %u, checksum word 0x%04X\n", hdr(PROJ_HDR_FLAGS, 1),
              hdr(PROJ_HDR_FLAGS, 1) & PROJ_FLAG_DEBUG ? " (debug build)" : "", hdr(PROJ_HDR_DATECODE, 2),
              hdr(PROJ_HDR_TIMECODE, 2), hdr(PROJ_HDR_CHECKSUM_FIX, 2));
    const uint32_t var_base = hdr(PROJ_HDR_VAR_BASE), var_size = hdr(PROJ_HDR_VAR_SIZE);
    const uint32_t stack = hdr(PROJ_HDR_STACK_SIZE), local = hdr(PROJ_HDR_LOCAL_SIZE);
    const bool debug = hdr(PROJ_HDR_FLAGS, 1) & PROJ_FLAG_DEBUG;
    const uint64_t st_base = uint64_t{var_base} + var_size;
    const uint32_t depth = (stack / 3) & 0xFF;
    const uint64_t end = st_base + local + 3 * depth;
    const uint64_t pages = (end + (debug ? 257 : 0) + 255) / 256;
    o_ << fmt("; code at 0x%X (%u bytes), constant data at 0x%X (%u bytes)\n", code_base_, code_end_ - code_base_,
              rdata_base_, rdata_end_ - rdata_base_);
    o_ << fmt("; event table at 0x%X (%u bytes), extra table at 0x%X, file table at 0x%X (%zu files)\n", event_table_,
              event_table_len_, extra_, file_table_, files_.size());
    o_ << fmt("; symbol area at 0x%X, file data at 0x%X\n", sym_base_, html_base_);
    o_ << fmt("; memory plan: parameters 0-%u, variables %u-%llu, call stack at %llu (depth %u), locals %u bytes,\n",
              var_base ? var_base - 1 : 0, var_base, static_cast<unsigned long long>(st_base ? st_base - 1 : 0),
              static_cast<unsigned long long>(st_base), depth, local);
    if (pages > USER_BUFF_PAGES)
      o_ << fmt(";   data ends at %llu: does NOT fit the data memory (the loader refuses it)\n",
                static_cast<unsigned long long>(end));
    else
      o_ << fmt(";   data ends at %llu%s; buffer pages %llu-260 (%llu free)\n", static_cast<unsigned long long>(end),
                debug ? " (+257 debug scratch)" : "", static_cast<unsigned long long>(pages),
                static_cast<unsigned long long>(USER_BUFF_PAGES - pages));
    for (const Event& e : events_) {
      const char* n = event_name(e.code);
      o_ << fmt("; event %2u %-26s handler 0x%06X, parameters at %u\n", e.code, n ? n : "(unused code)", e.handler,
                e.param);
    }
    for (const File& f : files_)
      o_ << fmt("; file %-30s %u bytes at 0x%X\n", quote(f.name).c_str(), f.size, html_base_ + f.offset);
    o_ << "\n";
  }

  void source() {
    header_source();
    code_source();
    data_source();
  }

  // Project texts, date, memory plan, events and the variables' names.
  void header_source() {
    o_ << ".project " << quote(r_.field(uint64_t{sym_base_} + hdr(PROJ_HDR_NAME_OFS), PROJ_NAME_LEN)) << "\n";
    o_ << ".project_id " << quote(r_.field(uint64_t{sym_base_} + hdr(PROJ_HDR_ID_OFS), PROJ_ID_LEN)) << "\n";
    const uint32_t date_ofs = r_.get(extra_ + EXTRA_DATEFIELD_OFS, 2);
    std::string field;
    if (r_.has(uint64_t{sym_base_} + date_ofs, PROJ_DATEFIELD_LEN))
      field.assign(r_.b.begin() + sym_base_ + date_ofs, r_.b.begin() + sym_base_ + date_ofs + PROJ_DATEFIELD_LEN);
    if (auto t = date_from_field(field)) {
      std::tm tm{};
      gmtime_r(&*t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
      o_ << ".date \"" << buf << "\"\n";
    } else {
      o_ << "; date field " << quote(field) << " is not in the form this assembler writes\n";
    }
    if (hdr(PROJ_HDR_FLAGS, 1) & PROJ_FLAG_DEBUG) o_ << ".debug\n";
    o_ << fmt(".memory %u, %u, %u, %u\n", hdr(PROJ_HDR_VAR_BASE), hdr(PROJ_HDR_VAR_SIZE), hdr(PROJ_HDR_STACK_SIZE),
              hdr(PROJ_HDR_LOCAL_SIZE));
    for (const Event& e : events_) {
      const char* n = event_name(e.code);
      if (!n || e.code == 15) {
        o_ << fmt("; event code %u has a handler at 0x%X that this assembler cannot name\n", e.code, e.handler);
        continue;
      }
      o_ << ".event " << n << ", " << code_ref(e.handler) << fmt(", %u\n", e.param);
    }
    for (const DataName& d : data_names_) o_ << fmt(".const %s = 0x%X   ; %u bytes\n", d.name.c_str(), d.address, d.size);
  }

  void code_source() {
    o_ << "\n.code\n";
    ParamTracker params;
    for (const Insn& in : insns_) {
      const auto [first, last] = code_names_.equal_range(in.at);
      for (auto it = first; it != last; ++it) o_ << it->second << ":\n";
      const bool labelled = first != last || targets_.count(in.at);
      if (first == last && targets_.count(in.at)) o_ << label(in.at) << ":\n";
      if (labelled) params = {};  // another path may reach the call from here
      std::string text = in.text;
      if (text.empty()) text = fmt(".byte 0x%02X", r_.b[code_base_ + in.at]);
      else if (in.target) text += " " + code_ref(*in.target);
      std::string bytes;
      for (uint32_t i = 0; i < in.size; ++i) bytes += fmt(" %02X", r_.b[code_base_ + in.at + i]);
      o_ << fmt("        %-40s ; %06X:%s", text.c_str(), in.at, bytes.c_str());
      const std::string args = track_params(in, params);
      if (!args.empty()) o_ << "  " << args;
      o_ << "\n";
    }
  }

  // What the code before a system call stored in the parameter area: the
  // value register A was loaded with, by parameter offset and width.
  struct Stored {
    uint32_t width;
    std::string value;
    bool immediate;
  };
  struct ParamTracker {
    std::optional<std::pair<std::string, bool>> a;  // A's value text, and whether it is a constant
    std::map<uint32_t, Stored> at;
  };

  // Follows loads into A and stores into the parameter area; at a system
  // call returns its argument list as the assembler's `sys` takes it
  // ("p2_sc_str(count, &0x17)"), with "?" for a parameter not set up just
  // before the call.
  std::string track_params(const Insn& in, ParamTracker& t) const {
    if (in.text.empty()) return t = {}, "";
    const uint8_t byte = r_.b[code_base_ + in.at];
    const OpKind kind = find_op(op_base(byte))->kind;
    const uint8_t mode = op_mode(byte);
    const uint64_t p = uint64_t{code_base_} + in.at + 1;
    if (op_is_load(kind) && op_reg(op_base(byte)) == OpReg::A) {
      if (mode == OP_MODE_IMMEDIATE) t.a = {fmt("%u", r_.get(p, op_width(op_base(byte)))), true};
      else if (mode == OP_MODE_DIRECT) t.a = {data_ref(r_.get(p, 4)), false};
      else t.a.reset();
      return "";
    }
    if (kind == OpKind::IMM32) {
      t.a = {fmt("%u", r_.get(p, 4)), true};
      return "";
    }
    if (kind == OpKind::STORE && mode == OP_MODE_DIRECT) {
      const uint32_t k = r_.get(p, 4);
      const uint32_t width = op_width(op_base(byte));
      if (t.a && k < 256) t.at[k] = {width, t.a->first, t.a->second};
      return "";
    }
    if (kind != OpKind::SYS8 && kind != OpKind::SYS16) return t = {}, "";
    const SyscallSignature* sig = syscall_signature(static_cast<uint16_t>(r_.get(p, kind == OpKind::SYS8 ? 1 : 2)));
    std::string out;
    if (sig && !sig->params.empty()) {
      for (const SyscallParam& prm : sig->params) {
        out += out.empty() ? "(" : ", ";
        auto it = t.at.find(prm.offset);
        if (it == t.at.end() || it->second.width != param_width(prm.kind)) {
          out += "?";
        } else if (param_is_address(prm.kind) && it->second.immediate) {
          const uint32_t a = static_cast<uint32_t>(std::stoul(it->second.value));
          out += "&" + data_ref(a);
        } else {
          out += (param_is_address(prm.kind) ? "u32 " : "") + it->second.value;
        }
      }
      out = std::string(sig->name) + out + ")";
    }
    t = {};
    return out;
  }

  // Constant data (with its labels) and the files.
  void data_source() {
    if (rdata_end_ > rdata_base_) {
      o_ << "\n.rdata\n";
      uint32_t at = 0;
      const uint32_t size = rdata_end_ - rdata_base_;
      for (auto it = rdata_names_.begin(); it != rdata_names_.end(); ++it) {
        if (it->first >= size) break;
        print_bytes(o_, r_.b.subspan(rdata_base_ + at, it->first - at));
        o_ << it->second << ":\n";
        at = it->first;
      }
      print_bytes(o_, r_.b.subspan(rdata_base_ + at, size - at));
    }
    for (const File& f : files_) {
      o_ << "\n.file " << quote(f.name) << "\n";
      const uint64_t start = uint64_t{html_base_} + f.offset;
      if (r_.has(start, f.size)) print_bytes(o_, r_.b.subspan(start, f.size));
      else o_ << "; the file's data lies outside the image\n";
      o_ << ".endfile\n";
    }
  }
};

}  // namespace

std::string symbol_table_text(const std::map<std::string, Symbol>& symbols) {
  std::string out;
  for (const auto& [name, s] : symbols)
    out += fmt("%-32s %-10s 0x%06llX %u\n", name.c_str(), kind_names[static_cast<int>(s.kind)],
               static_cast<unsigned long long>(s.value), s.size);
  return out;
}

std::map<std::string, Symbol> parse_symbol_table(std::string_view text) {
  std::map<std::string, Symbol> symbols;
  std::istringstream in{std::string(text)};
  std::string name, kind;
  unsigned long long value;
  uint32_t size;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    if (!(fields >> name >> kind >> std::hex >> value >> std::dec >> size)) continue;
    for (size_t k = 0; k < std::size(kind_names); ++k)
      if (kind == kind_names[k]) symbols[name] = Symbol{static_cast<SymbolKind>(k), static_cast<int64_t>(value), size, 0};
  }
  return symbols;
}

std::optional<std::string> image_problem(std::span<const uint8_t> bytes) {
  if (bytes.size() < PROJ_HEADER_SIZE)
    return fmt("%zu bytes, shorter than the %u-byte header", bytes.size(), PROJ_HEADER_SIZE);
  const uint32_t length = Reader{bytes}.get(PROJ_HDR_LENGTH, 4);
  if (length < PROJ_HEADER_SIZE || length > MAX_IMAGE_SIZE)
    return fmt("its length field %u lies outside %u-%u", length, PROJ_HEADER_SIZE, MAX_IMAGE_SIZE);
  if (project_checksum_extent(length) > bytes.size())
    return fmt("its length field %u exceeds the %zu bytes there are", length, bytes.size());
  if (project_checksum(bytes.data(), length) != 0) return std::string("its checksum is bad");
  return std::nullopt;
}

std::string disassemble(std::span<const uint8_t> image, const DisassembleOptions& options) {
  return Disassembler(image, options).run();
}

}  // namespace zasm
