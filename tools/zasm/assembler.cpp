// The assembler: reads the source (with its includes, HTML pages and
// directories) into lines, then walks them three times. Pass 0 collects declarations
// (constants, variables, descriptors, files), pass 1 lays out code and
// constant data and defines labels, pass 2 emits the bytes with every value
// known. Instruction sizes depend only on syntax, never on values, so the
// two layouts agree.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/zasm/image_builder.h"
#include "tools/zasm/lexer.h"
#include "tools/zasm/opcodes.h"
#include "tools/zasm/source_reader.h"
#include "tools/zasm/zasm.h"
#include "vm/syscall_signatures.h"
#include "vm/syscall_table.h"
#include "vm/user_buffer.h"

namespace zasm {

std::string Diagnostic::text() const {
  return file + (line > 0 ? ":" + std::to_string(line) : "") + ": " + message;
}

std::string Result::error_text() const {
  std::string out;
  for (const Diagnostic& d : errors) out += d.text() + "\n";
  return out;
}

std::string listing_text(const Result& r) {
  constexpr size_t ROW = 8;  // bytes per listing row
  std::string out;
  char buf[64];
  for (const ListingLine& l : r.listing) {
    const std::string where = l.file + ":" + std::to_string(l.line);
    for (size_t i = 0; i == 0 || i < l.bytes.size(); i += ROW) {
      std::string hex;
      for (size_t j = i; j < i + ROW && j < l.bytes.size(); ++j) {
        std::snprintf(buf, sizeof buf, "%02X ", l.bytes[j]);
        hex += buf;
      }
      if (l.bytes.empty()) std::snprintf(buf, sizeof buf, "%11s", "");
      else std::snprintf(buf, sizeof buf, "%s %06X", l.rdata ? "data" : "code", static_cast<unsigned>(l.address + i));
      std::string row = i == 0 ? where : "";
      row.resize(std::max<size_t>(row.size() + 1, 24), ' ');
      hex.resize(3 * ROW + 1, ' ');
      std::string text = row + buf + "  " + hex + (i == 0 ? l.text : "");
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out += text + "\n";
    }
  }
  const Layout& m = r.layout;
  std::snprintf(buf, sizeof buf, "%zu", r.image.size());
  out += "; code " + std::to_string(m.code_size) + " bytes, constant data " + std::to_string(m.rdata_size) + " bytes, " +
         std::to_string(m.file_count) + (m.file_count == 1 ? " file" : " files") + "; image " + buf + " of " +
         std::to_string(MAX_IMAGE_SIZE) + " bytes\n";
  out += "; data memory: parameters 0-" + std::to_string(m.var_base ? m.var_base - 1 : 0) + ", variables " +
         std::to_string(m.var_size) + " bytes from " + std::to_string(m.var_base) + ", call stack " +
         std::to_string(m.stack_bytes) + " bytes, locals " + std::to_string(m.local_size) + " bytes; ends at " +
         std::to_string(m.data_end) + (m.debug ? " (+257 monitor scratch)" : "") + " of " + std::to_string(USER_BUFF_SIZE) +
         "\n";
  return out;
}

namespace {

constexpr uint32_t DEFAULT_STACK_DEPTH = 32;
constexpr uint32_t MIN_PARAM_AREA = 4;  // the monitor's property calls use 0-3

// Expressions compute modulo 2^64, never overflowing.
int64_t wrap(uint64_t v) { return static_cast<int64_t>(v); }


// Streams print a negative integer in hexadecimal as its two's complement, so -1 appears as
// 0xFFFFFFFFFFFFFFFF. The prefix is written by hand because std::uppercase would turn the x of an
// automatic one into a capital.
std::string hex(int64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

// Decides which base plan_memory adds to the offset. Everything that is not a variable stays at
// none and is not moved.
enum class Area { none, vars, locals };

// One entry of the symbol table, for constants, variables, labels and descriptors alike. The
// meaning of s.value changes with the pass: for variables it is an offset inside their area until
// plan_memory runs, and labels and descriptors get theirs in pass 1.
struct Sym {
  Symbol s;
  Area area = Area::none;  // variables: offset in s.value until placed
  std::string where;       // file:line of the definition
  // Constants: the expression, evaluated when first used.
  std::vector<Token> expr;
  // resolving is set while the expression is being evaluated and exposes a constant that refers to
  // itself; resolved marks s.value as final, so that the expression is not evaluated again.
  bool resolving = false, resolved = false;
  int descriptor = -1;
};

struct Member {
  uint8_t type;    // 0 u8, 1 u16, 2 u32, 3 string, 4/5 nested object
  uint16_t arg;    // string capacity or nested descriptor number (resolved to its offset)
  uint32_t size;   // bytes in the object
  // Index into descs_ of the nested descriptor, or -1 for a plain member. emit_descriptor turns it
  // into the offset in the constant data, which is not known when the member is read.
  int nested = -1;
};

// size counts the bytes of the described object, not of the descriptor. It starts at 2 because an
// object has two bytes ahead of its members: a structure of a u8 and a u16 has 2 + 1 + 2 = 5.
struct Descriptor {
  uint8_t kind = 5;  // 5 structure, 4 array
  uint16_t count = 0;
  uint32_t size = 2;
  std::vector<Member> members;
  std::string name;
};

// code and rdata each have a position counter that labels use. Bytes in a file section go straight
// into the open file and advance neither counter.
enum class Section { code, rdata, file };
// How to treat a name without a value yet. early is for values that shape the layout and fails,
// since only constants will do; lenient is for operands in pass 1 and takes 0; final is for pass
// 2, where an unknown name is an error.
enum class EvalMode { early, lenient, final };

// A handler is often named before its label is defined, so pass 1 just keeps the tokens, each list
// closed by an end token so that a Cursor can read it, and finish evaluates them when all labels
// are placed.
struct EventEntry {
  std::vector<Token> handler, param;
  std::string where;
  bool set = false;
};


// Signed and unsigned words give the same width because the encoding is the same. width is left
// untouched when the word is not a width word.
bool is_width_word(const std::string& s, uint32_t& width) {
  if (s == "u8" || s == "s8") width = 1;
  else if (s == "u16" || s == "s16") width = 2;
  else if (s == "u32" || s == "s32") width = 4;
  else return false;
  return true;
}

std::optional<uint8_t> event_code(std::string_view name) {
#define ZELK_EVENT(code, byte, ev_name, ...) \
  if (name == #ev_name) return code;
#include "vm/event_codes.def"
#undef ZELK_EVENT
  return std::nullopt;
}

// Levenshtein distance with a single row in place of the full table: before row[j] is overwritten,
// row[j] is the value above, row[j - 1] the value to the left, and diagonal the old row[j - 1].
// "scan" and "scam" differ by 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " (did you mean 'x'?)" for the one candidate within two edits of `name`.
std::string suggestion(std::string_view name, const std::vector<std::string_view>& candidates) {
  std::string_view best;
  // Starts at 3 so that a candidate must be within 2 edits to win. A second candidate at the best
  // distance clears unique, and a closer one found later sets it again, so a tie gives no
  // suggestion rather than an arbitrary one.
  size_t best_distance = 3;
  bool unique = false;
  for (std::string_view c : candidates) {
    const size_t d = edit_distance(name, c);
    if (d < best_distance) best = c, best_distance = d, unique = true;
    else if (d == best_distance) unique = false;
  }
  return unique ? " (did you mean '" + std::string(best) + "'?)" : "";
}

// Unused numbers in the table carry the name "empty" and must not be offered as suggestions.
std::vector<std::string_view> syscall_names() {
  std::vector<std::string_view> names;
  for (uint16_t n = 0; n < SYSCALL_COUNT; ++n)
    if (std::string_view(syscall_name(n)) != "empty") names.push_back(syscall_name(n));
  return names;
}

std::vector<std::string_view> event_names() {
  return {
#define ZELK_EVENT(code, byte, name, ...) #name,
#include "vm/event_codes.def"
#undef ZELK_EVENT
  };
}

// Adds the four pseudo-instructions by hand since find_op does not cover them, then asks for each
// of the 64 opcode bases and skips those without an instruction.
std::vector<std::string_view> instruction_names() {
  std::vector<std::string_view> names = {"sys", "strset", "strinit", "init_strings"};
  for (uint8_t base = 0; base < 64; ++base)
    if (const OpInfo* op = find_op(base)) names.push_back(op->mnemonic);
  return names;
}

[[noreturn]] void unknown_syscall(const std::string& name) {
  fail("unknown system call '" + name + "'" + suggestion(name, syscall_names()));
}

class Assembler {
 public:
  // Keeps a reference to the options, which must therefore outlive the object. src_ likewise
  // refers to opt_ and errors_ and has to be declared after them, as members are initialised in
  // the order of declaration.
  Assembler(const Options& o) : opt_(o) {}

  Result run(std::string_view source) {
    src_.read(std::string(source), opt_.file_name, opt_.base_dir);
    if (ok()) {
      // Every pass runs after mistakes in the ones before (skipping their
      // lines), so that one run reports all of them.
      pass(0);
      pass(1);
      const size_t layout_errors = errors_.size();
      plan_memory();
      if (errors_.size() == layout_errors) pass(2);
    }
    if (ok()) finish();
    if (ok()) build();
    sort_errors();
    result_.errors = std::move(errors_);
    if (!result_.ok()) result_.image.clear();
    return std::move(result_);
  }

 private:
  const Options& opt_;
  Result result_;
  std::vector<Diagnostic> errors_;
  SourceReader src_{opt_, errors_};

  std::map<std::string, Sym> syms_;
  std::vector<Descriptor> descs_;
  std::vector<ImageFile> files_;
  // Indexed by the event code.
  EventEntry events_[64];

  // Pass state.
  int pass_ = 0;
  // The line being assembled, used for the positions in messages. It is null outside the walk over
  // the lines, and then here and warn fall back to the file name.
  const SourceLine* cur_ = nullptr;
  Section section_ = Section::code;
  Section data_section_ = Section::code;  // where .file data ends, which section resumes
  std::vector<uint8_t> code_, rdata_;
  uint32_t code_pc_ = 0, rdata_pc_ = 0;
  int open_file_ = -1;      // inline .file being filled
  int open_struct_ = -1;    // .struct being defined (pass 0) or emitted
  SourceLine block_opened_at_;  // the line of the open .struct or .file
  size_t file_counter_ = 0;  // files met so far in this pass
  size_t desc_counter_ = 0;
  uint32_t stmt_pos_ = 0;    // $ at the start of the statement
  std::vector<uint32_t> block_addr_;

  // Memory plan.
  uint32_t params_ = MIN_PARAM_AREA, params_min_ = 0;
  uint32_t var_total_ = 0, local_total_ = 0, locals_min_ = 0;
  uint32_t stack_depth_ = DEFAULT_STACK_DEPTH;
  // The four numbers of .memory in source order: variable base, variable size, stack bytes and
  // local size. When set, they replace the computed plan.
  std::optional<std::array<uint32_t, 4>> raw_memory_;
  bool debug_ = false;
  uint32_t var_base_ = 0, local_base_ = 0, stack_bytes_ = 0, data_end_ = 0;
  // Set at the end of plan_memory. Until then symbol_value must not hand out variable addresses,
  // because they are still offsets within their area.
  bool placed_ = false;

  std::optional<std::string> project_name_, project_id_;
  std::optional<std::time_t> date_;
  bool uses_init_strings_ = false;

  bool ok() const { return errors_.empty(); }

  void error(const std::string& file, int line, const std::string& msg) {
    // Messages beyond the limit are dropped, so a badly broken source does not flood the output.
    if (errors_.size() < MAX_ERRORS) errors_.push_back({file, line, msg});
  }
  void warn(const std::string& msg) {
    result_.warnings.push_back({cur_ ? cur_->file : opt_.file_name, cur_ ? cur_->line : 0, msg});
  }
  std::string here() const { return cur_ ? cur_->file + ":" + std::to_string(cur_->line) : opt_.file_name; }

  // --- Passes -------------------------------------------------------------

  void pass(int p) {
    pass_ = p;
    section_ = Section::code;
    code_.clear();
    rdata_.clear();
    code_pc_ = rdata_pc_ = 0;
    open_file_ = open_struct_ = -1;
    file_counter_ = desc_counter_ = 0;
    block_addr_.assign(src_.block_count, 0);
    for (const SourceLine& l : src_.lines) line(l);
    if (p >= 1 && code_pc_ == 0 && src_.block_count > 0) {
      // HTML code must not start at address 0, where the start-up code is.
      emit_op(*find_op(OP_RET), OP_MODE_DIRECT, 0);
    }
    for (const SourceLine& l : src_.block_lines) line(l);
    cur_ = nullptr;
    if (open_struct_ >= 0 || open_file_ >= 0)
      error(block_opened_at_.file, block_opened_at_.line,
            open_struct_ >= 0 ? "'.struct' without '.endstruct'" : "'.file' without '.endfile'");
  }

  // Errors in source order: files in the order they are first read, lines
  // within each file.
  void sort_errors() {
    std::map<std::string, size_t> order;
    for (const auto* lines : {&src_.lines, &src_.block_lines})
      for (const SourceLine& l : *lines) order.emplace(l.file, order.size());
    auto rank = [&](const Diagnostic& d) {
      auto it = order.find(d.file);
      return std::make_pair(it == order.end() ? order.size() : it->second, d.line);
    };
    std::stable_sort(errors_.begin(), errors_.end(),
                     [&](const Diagnostic& a, const Diagnostic& b) { return rank(a) < rank(b); });
  }

  void line(const SourceLine& l) {
    cur_ = &l;
    if (pass_ >= 1 && failed_.count(&l)) return;
    if (l.block_begin >= 0) {
      if (open_file_ >= 0 || open_struct_ >= 0) {
        error(l.file, l.line, "code block inside an unfinished '.file' or '.struct'");
        return;
      }
      section_ = Section::code;
      if (pass_ >= 1) block_addr_[l.block_begin] = code_pc_;
      return;
    }
    std::vector<Token> toks;
    std::string err;
    if (!tokenize(l.text, toks, err)) return;  // reported while reading
    const size_t code_before = code_.size(), rdata_before = rdata_.size();
    const uint32_t code_at = code_pc_, rdata_at = rdata_pc_;
    struct Listed {  // the line's bytes go to the listing however it ends
      Assembler& a;
      const SourceLine& l;
      size_t code_before, rdata_before;
      uint32_t code_at, rdata_at;
      ~Listed() {
        if (a.pass_ == 2) a.list(l, code_before, rdata_before, code_at, rdata_at);
      }
    } listed{*this, l, code_before, rdata_before, code_at, rdata_at};
    try {
      statement(toks);
    } catch (const AsmError& e) {
      error(l.file, l.line, e.message);
      failed_.insert(&l);
    }
  }
  std::set<const SourceLine*> failed_;

  void list(const SourceLine& l, size_t code_before, size_t rdata_before, uint32_t code_at, uint32_t rdata_at) {
    ListingLine entry{l.file, l.line, l.text, false, code_at, {code_.begin() + code_before, code_.end()}};
    if (entry.bytes.empty() && rdata_.size() > rdata_before) {
      entry.rdata = true;
      entry.address = rdata_at;
      entry.bytes.assign(rdata_.begin() + rdata_before, rdata_.end());
    }
    result_.listing.push_back(std::move(entry));
  }

  // Handles one line: any number of labels, then at most one directive, instruction, page or
  // structure member. Labels are skipped over in every pass but defined in pass 1, when positions
  // are first known, so defining them again cannot clash.
  void statement(const std::vector<Token>& toks) {
    Cursor c(toks);
    // Labels.
    while (c.is_ident() && c.is(":", 1) && c.peek().text[0] != '.') {
      const std::string name = c.next().text;
      c.next();
      if (pass_ == 1) define_label(name);
    }
    if (c.at_end()) return;
    // Fixed before anything is emitted, so that $ means the start of the statement even where one
    // statement emits several instructions.
    stmt_pos_ = position();
    if (cur_->page >= 0) return page_line();
    const std::string word = c.ident("an instruction or directive");
    // Inside .struct each line is a member, so this test must come before those for directives and
    // instructions.
    if (open_struct_ >= 0 && word != ".endstruct") return struct_member(word, c);
    if (word[0] == '.') return directive(word, c);
    // Instructions declare nothing, so pass 0 ignores them. Their mistakes show up from pass 1 on.
    if (pass_ == 0) return;
    if (section_ != Section::code) fail("instruction '" + word + "' outside the code (use .code)");
    instruction(word, c);
  }

  uint32_t position() const { return section_ == Section::rdata ? rdata_pc_ : code_pc_; }

  void define_label(const std::string& name) {
    if (section_ == Section::file) fail("labels are not allowed inside '.file' data");
    if (open_struct_ >= 0) fail("labels are not allowed inside '.struct'");
    Sym sym;
    sym.s.kind = section_ == Section::code ? SymbolKind::code_label : SymbolKind::rdata_label;
    sym.s.value = position();
    define(name, sym);
  }

  // Common to all kinds of symbols, which share one name space. Instruction names and width words
  // are refused because the parser tests for them before it looks up symbols, and dots are refused
  // because mnemonics such as lda.u8 use them.
  void define(const std::string& name, Sym sym) {
    if (name.find('.') != std::string::npos) fail("'" + name + "': names may not contain '.'");
    uint32_t width;
    if (find_op(name) || name == "sys" || name == "strset" || name == "strinit" || name == "init_strings" ||
        is_width_word(name, width))
      fail("'" + name + "' is a reserved word");
    auto it = syms_.find(name);
    if (it != syms_.end()) fail("'" + name + "' is already defined at " + it->second.where);
    sym.where = here();
    syms_.emplace(name, std::move(sym));
  }

  // --- Expressions ----------------------------------------------------------

  int64_t eval(Cursor& c, EvalMode m) { return eval_or(c, m); }

  int64_t eval_or(Cursor& c, EvalMode m) {
    int64_t v = eval_xor(c, m);
    while (c.accept("|")) v |= eval_xor(c, m);
    return v;
  }
  int64_t eval_xor(Cursor& c, EvalMode m) {
    int64_t v = eval_and(c, m);
    while (c.accept("^")) v ^= eval_and(c, m);
    return v;
  }
  int64_t eval_and(Cursor& c, EvalMode m) {
    int64_t v = eval_shift(c, m);
    while (c.accept("&")) v &= eval_shift(c, m);
    return v;
  }
  int64_t eval_shift(Cursor& c, EvalMode m) {
    int64_t v = eval_add(c, m);
    while (true) {
      if (c.accept("<<")) {
        const int64_t s = eval_add(c, m);
        // Counts outside 0 to 62 give 0 and are not passed to the shift operator, whose result C++
        // leaves undefined for negative counts and for 64 or more.
        v = s >= 63 || s < 0 ? 0 : wrap(static_cast<uint64_t>(v) << s);
      } else if (c.accept(">>")) {
        const int64_t s = eval_add(c, m);
        v = s >= 63 || s < 0 ? 0 : v >> s;
      } else {
        return v;
      }
    }
  }
  int64_t eval_add(Cursor& c, EvalMode m) {
    int64_t v = eval_mul(c, m);
    while (true) {
      if (c.accept("+")) v = wrap(static_cast<uint64_t>(v) + static_cast<uint64_t>(eval_mul(c, m)));
      else if (c.accept("-")) v = wrap(static_cast<uint64_t>(v) - static_cast<uint64_t>(eval_mul(c, m)));
      else return v;
    }
  }
  int64_t eval_mul(Cursor& c, EvalMode m) {
    int64_t v = eval_unary(c, m);
    while (true) {
      if (c.accept("*")) {
        v = wrap(static_cast<uint64_t>(v) * static_cast<uint64_t>(eval_unary(c, m)));
      } else if (c.is("/") || c.is("%")) {
        const bool div = c.next().text == "/";
        const int64_t d = eval_unary(c, m);
        if (d == 0) {
          // In pass 1 the divisor may be 0 merely because a label in it is not known yet. The
          // returned 0 is discarded with the other pass 1 values, and pass 2 reports a divisor
          // that is really 0.
          if (m == EvalMode::lenient) return 0;
          fail("division by zero");
        }
        // Handled apart because INT64_MIN / -1 overflows and traps on common processors. Negating
        // in unsigned arithmetic gives the wrapped quotient, and the remainder of a division by -1
        // is 0.
        if (d == -1) v = div ? wrap(0 - static_cast<uint64_t>(v)) : 0;  // INT64_MIN / -1
        else v = div ? v / d : v % d;
      } else {
        return v;
      }
    }
  }
  int64_t eval_unary(Cursor& c, EvalMode m) {
    if (c.accept("-")) return wrap(0 - static_cast<uint64_t>(eval_unary(c, m)));
    if (c.accept("+")) return eval_unary(c, m);
    if (c.accept("~")) return ~eval_unary(c, m);
    return eval_primary(c, m);
  }
  int64_t eval_primary(Cursor& c, EvalMode m) {
    const Token& t = c.peek();
    if (t.kind == TokKind::number) return c.next().value;
    if (c.accept("(")) {
      const int64_t v = eval(c, m);
      c.expect(")");
      return v;
    }
    if (c.accept("$")) return stmt_pos_;
    if (t.kind == TokKind::ident) {
      const std::string name = c.next().text;
      // A name followed by a parenthesis is a function call, so a symbol named sizeof does not get
      // in the way of sizeof(x).
      if (c.is("(")) return function(name, c, m);
      return symbol_value(name, m);
    }
    fail("expected a value, found " + c.describe_here());
  }

  // sizeof and cap take a bare name and not an expression, because they ask for a property of the
  // symbol and not for its value. They work in early mode too, since sizes are settled in pass 0
  // while addresses are not.
  int64_t function(const std::string& name, Cursor& c, EvalMode m) {
    c.expect("(");
    if (name == "sizeof" || name == "cap") {
      const std::string arg = c.ident("a name");
      c.expect(")");
      auto it = syms_.find(arg);
      if (it == syms_.end()) {
        if (m == EvalMode::lenient) return 0;
        undefined(arg);
      }
      const Symbol& s = it->second.s;
      if (name == "cap") {
        if (s.kind != SymbolKind::string_variable) fail("cap(): '" + arg + "' is not a string variable");
        return s.capacity;
      }
      if (s.kind != SymbolKind::variable && s.kind != SymbolKind::string_variable && s.kind != SymbolKind::descriptor)
        fail("sizeof(): '" + arg + "' is not a variable or descriptor");
      return s.size;
    }
    if (name == "field") {
      const int64_t w = eval(c, m);
      c.expect(",");
      const int64_t s = eval(c, m);
      c.expect(")");
      if (w < 1 || w > 16 || s < 0 || s > 15) fail("field(width, shift) needs width 1-16 and shift 0-15");
      // Packs width - 1 into the high four bits and the shift into the low four, so that width 16
      // fits: field(3, 4) is (2 << 4) | 4 = 0x24.
      return ((w - 1) << 4) | s;
    }
    fail("unknown function '" + name + "'");
  }

  [[noreturn]] void undefined(const std::string& name) const {
    std::vector<std::string_view> names;
    for (const auto& entry : syms_) names.push_back(entry.first);
    fail("undefined symbol '" + name + "'" + suggestion(name, names));
  }

  // Gives a value just when it is final: constants on demand, variables once plan_memory has
  // placed them, labels and descriptors in pass 2. Earlier than that, early mode fails and lenient
  // mode gives 0, which is harmless because instruction sizes do not depend on values.
  int64_t symbol_value(const std::string& name, EvalMode m) {
    auto it = syms_.find(name);
    if (it == syms_.end()) {
      if (m == EvalMode::lenient) return 0;
      // Tested before the general message, since a system call name used as a value would
      // otherwise be reported as undefined.
      if (syscall_number(name)) fail("'" + name + "' is a system call; use it with sys");
      if (m == EvalMode::early) fail("'" + name + "' must be a constant defined before this line");
      undefined(name);
    }
    Sym& sym = it->second;
    switch (sym.s.kind) {
      case SymbolKind::constant: return constant_value(name, sym, m);
      case SymbolKind::variable:
      case SymbolKind::string_variable:
        if (placed_) return sym.s.value;
        break;
      default:
        if (pass_ == 2) return sym.s.value;
        break;
    }
    if (m == EvalMode::early) fail("'" + name + "' is not known yet here; only constants can be used");
    return 0;
  }

  // Evaluates the stored expression on first use, so a constant may refer to names defined after
  // it, provided the use itself comes later.
  int64_t constant_value(const std::string& name, Sym& sym, EvalMode m) {
    if (sym.resolved) return sym.s.value;
    if (sym.resolving) fail("constant '" + name + "' is defined in terms of itself");
    sym.resolving = true;
    int64_t v;
    try {
      Cursor c(sym.expr);
      v = eval(c, m);
      c.expect_end();
    } catch (...) {
      // Cleared on failure as well, or the next use of the constant would be reported as a
      // circular definition instead of the real mistake.
      sym.resolving = false;
      throw;
    }
    sym.resolving = false;
    // A lenient result may contain zeros for unknown labels and must not be kept. With .const END
    // = start + 4 and start at 100, pass 1 sees 4 and pass 2 has to compute 104 afresh.
    if (m != EvalMode::lenient) {
      sym.resolved = true;
      sym.s.value = v;
    }
    return v;
  }

  // Operands are evaluated leniently in pass 1 and strictly in pass 2. Anything that decides a
  // size must use early mode instead, or the two layouts could differ.
  EvalMode operand_mode() const { return pass_ == 2 ? EvalMode::final : EvalMode::lenient; }

  // --- Directives -----------------------------------------------------------

  void directive(const std::string& d, Cursor& c) {
    if (d == ".const") return const_directive(c);
    if (d == ".var" || d == ".string" || d == ".object" || d == ".local") return var_directive(d, c);
    if (d == ".struct") return struct_directive(c);
    if (d == ".endstruct") return endstruct_directive(c);
    if (d == ".array") return array_directive(c);
    if (d == ".code" || d == ".rdata") {
      c.expect_end();
      if (section_ == Section::file) fail("'" + d + "' inside '.file' data (end it with .endfile)");
      section_ = d == ".code" ? Section::code : Section::rdata;
      return;
    }
    if (d == ".file") return file_directive(c);
    if (d == ".endfile") {
      c.expect_end();
      if (open_file_ < 0) fail("'.endfile' without '.file'");
      open_file_ = -1;
      // Returns to the section that was active at .file, so constant data interrupted by a file
      // goes on as constant data.
      section_ = data_section_;
      return;
    }
    if (d == ".byte" || d == ".u8" || d == ".u16" || d == ".u32" || d == ".space" || d == ".vstr")
      return data_directive(d, c);
    if (d == ".event") return event_directive(c);
    if (d == ".project" || d == ".project_id" || d == ".date") return header_directive(d, c);
    if (d == ".debug" || d == ".stack" || d == ".locals" || d == ".params" || d == ".memory")
      return memory_directive(d, c);
    fail("unknown directive '" + d + "'");
  }

  // Header texts, settled in pass 0.
  void header_directive(const std::string& d, Cursor& c) {
    if (pass_ != 0) return;
    if (d == ".date") {
      const std::string v = c.string("a date \"YYYY-MM-DD HH:MM:SS\"");
      c.expect_end();
      date_ = parse_date(v);
      if (!date_) fail("bad date \"" + v + "\" (expected \"YYYY-MM-DD HH:MM:SS\", years 2000-2099)");
      return;
    }
    const char* what = d == ".project" ? "the project name" : "the project id";
    std::string v = c.string(what);
    c.expect_end();
    // The image holds both as zero-terminated text in a fixed field; bytes
    // after a zero byte are kept in the field (so that an image with them
    // disassembles and assembles back the same), the runtime stops at it.
    if (v.find('\0') != std::string::npos) warn(std::string(what) + " holds a zero byte: the runtime reads it up to there");
    if (d == ".project") {
      if (v.size() > 32) fail("project name longer than 32 characters");
      project_name_ = v;
    } else {
      if (v.size() > 36) fail("project id longer than 36 characters");
      project_id_ = v;
    }
  }

  // The memory plan's settings, settled in pass 0.
  void memory_directive(const std::string& d, Cursor& c) {
    if (pass_ != 0) return;
    if (d == ".debug") {
      c.expect_end();
      debug_ = true;
    } else if (d == ".memory") {
      std::array<uint32_t, 4> v{};
      for (size_t i = 0; i < 4; ++i) {
        if (i) c.expect(",");
        // Early mode, because the memory plan is made before pass 2 and labels have no values at
        // this point.
        const int64_t x = eval(c, EvalMode::early);
        if (x < 0 || x > 0xFFFFFFFFll) fail(".memory value out of range");
        v[i] = static_cast<uint32_t>(x);
      }
      c.expect_end();
      raw_memory_ = v;
    } else {
      const int64_t v = eval(c, EvalMode::early);
      c.expect_end();
      if (d == ".stack") {
        // The depth counts nested calls and not bytes; plan_memory takes 3 bytes for each, so the
        // default of 32 makes 96.
        if (v < 0 || v > 255) fail("call depth " + std::to_string(v) + " out of range (0-255)");
        stack_depth_ = static_cast<uint32_t>(v);
      } else {
        // .locals and .params set lower bounds. plan_memory takes the larger of the bound and what
        // the program uses, so a small value does no harm.
        if (v < 0 || v > USER_BUFF_SIZE) fail(d + " size out of range");
        (d == ".locals" ? locals_min_ : params_min_) = static_cast<uint32_t>(v);
      }
    }
  }

  void const_directive(Cursor& c) {
    const std::string name = c.ident("a constant name");
    c.expect("=");
    if (pass_ != 0) return;
    Sym sym;
    sym.s.kind = SymbolKind::constant;
    // Keeps the unread tokens including the closing end token, which is why a list of size 1 means
    // that no value was given.
    sym.expr.assign(c.tokens().begin() + c.pos(), c.tokens().end());
    if (sym.expr.size() == 1) fail("'.const " + name + " =' needs a value");
    define(name, std::move(sym));
  }

  // Assigns offsets in source order without gaps, with separate totals for variables and locals.
  // After a .string of capacity 10 and a .var of 4 bytes, the next variable has offset 12 + 4 =
  // 16.
  void var_directive(const std::string& d, Cursor& c) {
    const std::string name = c.ident("a variable name");
    c.expect(",");
    if (pass_ != 0) return;
    Sym sym;
    sym.s.kind = SymbolKind::variable;
    sym.area = d == ".local" ? Area::locals : Area::vars;
    if (d == ".object") {
      const std::string desc = c.ident("a descriptor name");
      auto it = syms_.find(desc);
      if (it == syms_.end() || it->second.s.kind != SymbolKind::descriptor)
        fail("'" + desc + "' is not a descriptor defined before this line");
      sym.s.size = it->second.s.size;
    } else {
      const int64_t v = eval(c, EvalMode::early);
      if (d == ".string") {
        if (v < 0 || v > 255) fail("string capacity " + std::to_string(v) + " out of range (0-255)");
        sym.s.kind = SymbolKind::string_variable;
        sym.s.capacity = static_cast<uint32_t>(v);
        // The two extra bytes hold the current length and the capacity, in that order, as strinit
        // writes them.
        sym.s.size = 2 + sym.s.capacity;
      } else {
        if (v < 1 || v > USER_BUFF_SIZE) fail("variable size " + std::to_string(v) + " out of range");
        sym.s.size = static_cast<uint32_t>(v);
      }
    }
    c.expect_end();
    uint32_t& total = sym.area == Area::locals ? local_total_ : var_total_;
    sym.s.value = total;
    total += sym.s.size;
    if (total > USER_BUFF_SIZE) fail("variables exceed the data memory (66816 bytes)");
    define(name, std::move(sym));
  }

  // --- Descriptors ----------------------------------------------------------

  void struct_directive(Cursor& c) {
    const std::string name = c.ident("a descriptor name");
    c.expect_end();
    if (section_ == Section::file) fail("descriptors are not allowed inside '.file' data");
    open_struct_ = static_cast<int>(pass_ == 0 ? descs_.size() : desc_counter_);
    block_opened_at_ = *cur_;
    if (open_struct_ >= static_cast<int>(descs_.size()) && pass_ != 0) fail("descriptor list out of step");
    if (pass_ == 0) {
      Descriptor d;
      d.kind = 5;
      d.name = name;
      descs_.push_back(d);
      Sym sym;
      sym.s.kind = SymbolKind::descriptor;
      sym.descriptor = open_struct_;
      // A name that cannot be defined is reported; the block still opens,
      // so that its members and .endstruct are read as such.
      try {
        define(name, std::move(sym));
      } catch (const AsmError& e) {
        error(cur_->file, cur_->line, e.message);
      }
    }
  }

  void endstruct_directive(Cursor& c) {
    c.expect_end();
    if (open_struct_ < 0) fail("'.endstruct' without '.struct'");
    if (pass_ == 0) {
      if (Sym* sym = descriptor_symbol(open_struct_)) sym->s.size = descs_[open_struct_].size;
    } else {
      emit_descriptor(desc_counter_++);
    }
    open_struct_ = -1;
  }

  void struct_member(const std::string& word, Cursor& c) {
    if (pass_ != 0) return;
    Descriptor& d = descs_[open_struct_];
    d.members.push_back(member_type(word, c));
    c.expect_end();
    if (d.members.size() > 65535) fail("too many members");
    d.count = static_cast<uint16_t>(d.members.size());
    d.size += d.members.back().size;
    if (d.size > 65535) fail("object larger than 65535 bytes");
  }

  // Returns the member's type, argument and size, for structures and array elements alike. A
  // nested object needs a descriptor that is already defined, so its size is known and descriptors
  // cannot contain each other in a circle.
  Member member_type(const std::string& word, Cursor& c) {
    if (word == "u8" || word == "s8") return {0, 0, 1};
    if (word == "u16" || word == "s16") return {1, 0, 2};
    if (word == "u32" || word == "s32") return {2, 0, 4};
    if (word == "string") {
      const int64_t cap = eval(c, EvalMode::early);
      if (cap < 0 || cap > 255) fail("string capacity out of range (0-255)");
      return {3, static_cast<uint16_t>(cap), 2 + static_cast<uint32_t>(cap)};
    }
    if (word == "object") {
      const std::string name = c.ident("a descriptor name");
      auto it = syms_.find(name);
      if (it == syms_.end() || it->second.s.kind != SymbolKind::descriptor)
        fail("'" + name + "' is not a descriptor defined before this line");
      if (it->second.descriptor == open_struct_) fail("a structure cannot contain itself");
      const Descriptor& n = descs_[it->second.descriptor];
      // The kind of the nested descriptor, 4 or 5, doubles as the member type. The argument stays
      // 0 here, as the descriptor's offset is not known before the layout.
      return {n.kind, 0, n.size, it->second.descriptor};
    }
    fail("unknown member type '" + word + "' (u8, u16, u32, string N or object NAME)");
  }

  void array_directive(Cursor& c) {
    const std::string name = c.ident("a descriptor name");
    c.expect(",");
    if (pass_ == 0) {
      const int64_t n = eval(c, EvalMode::early);
      if (n < 0 || n > 65535) fail("array count out of range (0-65535)");
      c.expect(",");
      Descriptor d;
      d.kind = 4;
      d.name = name;
      d.count = static_cast<uint16_t>(n);
      d.members.push_back(member_type(c.ident("an element type"), c));
      c.expect_end();
      // Ten u32 elements take 2 + 10 * 4 = 42 bytes. The product cannot overflow 32 bits before
      // the check, since the count and the element size are each at most 65535.
      d.size = 2 + d.count * d.members[0].size;
      if (d.size > 65535) fail("object larger than 65535 bytes");
      descs_.push_back(d);
      Sym sym;
      sym.s.kind = SymbolKind::descriptor;
      sym.descriptor = static_cast<int>(descs_.size()) - 1;
      sym.s.size = d.size;
      define(name, std::move(sym));
      return;
    }
    emit_descriptor(desc_counter_++);
  }

  // Descriptors go to the constant data wherever they are written.
  // The symbol of descriptor `index`; none when its name could not be
  // defined (a reserved word, a name taken): its line is reported, the
  // descriptor still takes its bytes so that the passes stay in step.
  Sym* descriptor_symbol(size_t index) {
    auto it = syms_.find(descs_[index].name);
    if (it == syms_.end() || it->second.s.kind != SymbolKind::descriptor || it->second.descriptor != static_cast<int>(index))
      return nullptr;
    return &it->second;
  }

  void emit_descriptor(size_t index) {
    Descriptor& d = descs_[index];
    Sym unnamed;
    Sym& sym = descriptor_symbol(index) ? *descriptor_symbol(index) : unnamed;
    if (pass_ == 1) sym.s.value = rdata_pc_;
    sym.s.size = d.size;
    if (rdata_pc_ > 0xFFFF) fail("descriptor '" + d.name + "' lies beyond offset 65535 of the constant data");
    std::vector<uint8_t> b;
    auto rec = [&](uint8_t t, uint32_t a, uint32_t s) {
      b.push_back(t);
      b.push_back(static_cast<uint8_t>(a));
      b.push_back(static_cast<uint8_t>(a >> 8));
      b.push_back(static_cast<uint8_t>(s));
      b.push_back(static_cast<uint8_t>(s >> 8));
    };
    rec(d.kind, d.count, d.size);
    for (const Member& m : d.members) {
      uint32_t arg = m.arg;
      const Sym* nested = m.nested >= 0 ? descriptor_symbol(m.nested) : nullptr;
      if (nested) arg = pass_ == 2 ? static_cast<uint32_t>(nested->s.value) : 0;
      rec(m.type, arg, m.size);
    }
    put(Section::rdata, b);
  }

  // --- Files ----------------------------------------------------------------

  void file_directive(Cursor& c) {
    const std::string name = c.string("a file name");
    std::optional<std::string> path;
    if (c.accept(",")) path = c.string("a path");
    c.expect_end();
    if (section_ == Section::file) fail("'.file' inside '.file' data");
    if (name.empty()) fail("empty file name");
    if (name.find('\0') != std::string::npos) fail("file names cannot hold a zero byte");
    // Counted in every pass, in step with page_line, so that the index finds the entry made in
    // pass 0.
    const size_t index = file_counter_++;
    if (pass_ == 0) {
      ImageFile f;
      f.name = name;
      if (path) {
        std::string shown, dir;
        auto data = src_.load(*path, cur_->dir, shown, dir, false);
        if (!data) fail("cannot read file '" + *path + "'");
        f.data.assign(data->begin(), data->end());
        if (has_html_extension(name) && has_stray_tilde(*data))
          warn("'" + name + "' holds a '~' that the HTTP server will take for a code marker (write &#126;)");
      }
      files_.push_back(std::move(f));
    }
    if (!path) {
      open_file_ = static_cast<int>(index);
      block_opened_at_ = *cur_;
      data_section_ = section_;
      section_ = Section::file;
      // Both later passes write the contents, so each starts from an empty file. The bytes of pass
      // 1 may hold zeros for unknown labels and are replaced in pass 2.
      if (pass_ >= 1) files_[index].data.clear();
    }
  }

  void page_line() {
    // Pages share the numbering with .file. Without this step in passes 1 and 2, an inline .file
    // after a page would write into the wrong entry.
    ++file_counter_;
    if (pass_ != 0) return;
    if (section_ == Section::file) fail("'.html' inside '.file' data");
    ImageFile f;
    f.name = src_.pages[cur_->page].name;
    f.page = cur_->page;
    files_.push_back(std::move(f));
  }

  // --- Data -----------------------------------------------------------------

  void put(Section s, const std::vector<uint8_t>& b) {
    switch (s) {
      case Section::code:
        if (pass_ == 2) code_.insert(code_.end(), b.begin(), b.end());
        code_pc_ += static_cast<uint32_t>(b.size());
        break;
      case Section::rdata:
        if (pass_ == 2) rdata_.insert(rdata_.end(), b.begin(), b.end());
        rdata_pc_ += static_cast<uint32_t>(b.size());
        break;
      case Section::file:
        if (pass_ >= 1) files_[open_file_].data.insert(files_[open_file_].data.end(), b.begin(), b.end());
        break;
    }
  }

  static void le(std::vector<uint8_t>& b, uint64_t v, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  // Accepts the signed and the unsigned range together, as the byte pattern is the same: for one
  // byte -128 to 255, so both -1 and 255 give 0xFF. Skipped before pass 2, when values may not be
  // final.
  void check_fits(int64_t v, uint32_t width, const char* what) {
    if (pass_ != 2) return;
    const int64_t lo = -(int64_t{1} << (8 * width - 1));
    const int64_t hi = (int64_t{1} << (8 * width)) - 1;
    if (v < lo || v > hi)
      fail(std::string(what) + " " + std::to_string(v) + " out of range for " + std::to_string(8 * width) + " bits");
  }

  void data_directive(const std::string& d, Cursor& c) {
    if (pass_ == 0) return;
    std::vector<uint8_t> b;
    if (d == ".space") {
      // The count decides how many bytes follow, so it must be known in pass 1 already. The fill
      // value does not, and may use labels.
      const int64_t n = eval(c, EvalMode::early);
      int64_t fill = 0;
      if (c.accept(",")) fill = eval(c, operand_mode());
      c.expect_end();
      if (n < 0 || n > MAX_IMAGE_SIZE) fail(".space size out of range");
      check_fits(fill, 1, "fill value");
      b.assign(static_cast<size_t>(n), static_cast<uint8_t>(fill));
    } else if (d == ".vstr") {
      const std::string text = c.string("the text");
      int64_t cap = static_cast<int64_t>(text.size());
      if (c.accept(",")) cap = eval(c, EvalMode::early);
      c.expect_end();
      if (cap < 0 || cap > 255) fail("string capacity out of range (0-255)");
      if (text.size() > static_cast<size_t>(cap)) fail("text longer than the capacity");
      b.push_back(static_cast<uint8_t>(text.size()));
      b.push_back(static_cast<uint8_t>(cap));
      b.insert(b.end(), text.begin(), text.end());
      // Pads to the full capacity, so that a string written into the data later cannot run into
      // what follows: .vstr "hi", 4 gives 2, 4, 'h', 'i', 0, 0.
      b.resize(2 + cap, 0);
    } else {
      const uint32_t width = d == ".u16" ? 2 : d == ".u32" ? 4 : 1;
      do {
        if (c.peek().kind == TokKind::string) {
          if (width != 1) fail("strings are allowed only in .byte");
          const std::string s = c.next().text;
          b.insert(b.end(), s.begin(), s.end());
        } else {
          const int64_t v = eval(c, operand_mode());
          check_fits(v, width, "value");
          le(b, static_cast<uint64_t>(v), width);
        }
      } while (c.accept(","));
      c.expect_end();
    }
    put(section_, b);
  }

  void event_directive(Cursor& c) {
    const std::string name = c.ident("an event name");
    const auto code = event_code(name);
    if (!code) fail("unknown event '" + name + "'" + suggestion(name, event_names()));
    if (*code == 15) fail("'" + name + "' is internal to the VM and takes no handler");
    c.expect(",");
    // The name is checked in every pass, but the entry is made once, in pass 1. A second store in
    // pass 2 would be reported as a duplicate handler.
    if (pass_ != 1) return;
    EventEntry& e = events_[*code];
    if (e.set) fail("a handler for '" + name + "' is already set at " + e.where);
    e.set = true;
    e.where = here();
    const auto& t = c.tokens();
    size_t start = c.pos();
    int depth = 0;
    // Starts at the end token, which means that there is no parameter. The loop looks for the
    // first comma outside brackets, so commas in a call such as field(3, 4) do not split the
    // handler expression.
    size_t comma = t.size() - 1;
    for (size_t i = start; i + 1 < t.size(); ++i) {
      if (t[i].kind == TokKind::punct && (t[i].text == "(" || t[i].text == "[")) ++depth;
      if (t[i].kind == TokKind::punct && (t[i].text == ")" || t[i].text == "]")) --depth;
      if (depth == 0 && t[i].kind == TokKind::punct && t[i].text == ",") {
        comma = i;
        break;
      }
    }
    e.handler.assign(t.begin() + start, t.begin() + comma);
    e.handler.push_back(t.back());
    if (comma + 1 < t.size()) e.param.assign(t.begin() + comma + 1, t.end());
    if (e.handler.size() == 1) fail("'.event " + name + "' needs a handler");
    if (comma + 1 < t.size() && e.param.size() == 1) fail("'.event " + name + "': parameter address missing");
  }

  // --- Instructions ---------------------------------------------------------

  // Opcode byte, then the operand in the width the instruction's length
  // leaves (a field load: the field byte, then the address).
  void emit_op(const OpInfo& op, uint8_t mode, int64_t operand, int64_t field = 0) {
    const auto byte = opcode_byte(op, mode);
    if (!byte) fail("'" + std::string(op.mnemonic) + "' has no immediate form");
    std::vector<uint8_t> b{*byte};
    uint32_t width = op_length(*byte) - 1;
    if (op.kind == OpKind::FIELDLOAD) {
      le(b, field, 1);
      --width;
    }
    le(b, operand, width);
    put(Section::code, b);
  }

  // width is the number of bytes accessed from a on, so a 4-byte access may start at the last
  // address minus 3 at most. With width 0, for an address that is just passed on, the end of the
  // data memory itself is accepted.
  void check_data_address(int64_t a, uint32_t width, const char* what) {
    if (pass_ != 2) return;
    if (a < 0 || a + width > USER_BUFF_SIZE)
      fail(std::string(what) + " " + hex(a) + " out of range (the data memory ends at 0x10500)");
  }

  void check_code_address(int64_t a) {
    if (pass_ != 2) return;
    if (a < 0 || a > 0xFFFFFF) fail("code address " + hex(a) + " out of range (24 bits)");
    if (a >= code_total_) warn("code address " + hex(a) + " lies outside the code");
  }
  uint32_t code_total_ = 0;

  // A name that is no symbol of the program is looked up as a system call; a symbol of the same
  // name wins and is evaluated as a number. Unknown names fail at once, while the range is checked
  // in pass 2, when the number is final.
  uint16_t syscall_operand(Cursor& c, uint32_t limit) {
    int64_t n;
    if (c.is_ident() && !c.is("(", 1) && syms_.find(c.peek().text) == syms_.end()) {
      const std::string name = c.next().text;
      const auto num = syscall_number(name);
      if (!num) unknown_syscall(name);
      n = *num;
    } else {
      n = eval(c, operand_mode());
    }
    if (pass_ == 2 && (n < 0 || n >= SYSCALL_COUNT)) fail("system call number " + std::to_string(n) + " out of range (0-827)");
    if (pass_ == 2 && n > limit) fail("system call " + std::to_string(n) + " does not fit sys8 (use sys16 or sys)");
    return static_cast<uint16_t>(n);
  }

  void instruction(const std::string& word, Cursor& c) {
    if (word == "sys") return sys_pseudo(c);
    if (word == "strset" || word == "strinit") return string_pseudo(word, c);
    if (word == "init_strings") {
      c.expect_end();
      uses_init_strings_ = true;
      // Expands to one initialisation for each string variable, including those declared further
      // down, because pass 0 has collected them all. The same list in both passes keeps the
      // layouts equal.
      for (const auto& [name, sym] : string_vars()) strinit(*sym);
      return;
    }
    const OpInfo* op = find_op(word);
    if (!op) fail("unknown instruction '" + word + "'" + suggestion(word, instruction_names()));
    const EvalMode m = operand_mode();
    switch (op->kind) {
      case OpKind::NONE:
        c.expect_end();
        return emit_op(*op, OP_MODE_DIRECT, 0);
      case OpKind::SYS8:
      case OpKind::SYS16: {
        const uint16_t n = syscall_operand(c, op->kind == OpKind::SYS8 ? 255 : 0xFFFF);
        c.expect_end();
        return emit_op(*op, OP_MODE_DIRECT, n);
      }
      case OpKind::FIELD: {
        const int64_t f = eval(c, m);
        c.expect_end();
        check_fits_unsigned(f, 255, "field byte");
        return emit_op(*op, OP_MODE_DIRECT, f);
      }
      case OpKind::IMM32: {
        // The # is optional here because this kind of instruction has no other operand form. In
        // memory_instruction it selects the immediate mode.
        c.accept("#");
        const int64_t v = eval(c, m);
        c.expect_end();
        check_fits(v, 4, "value");
        return emit_op(*op, OP_MODE_DIRECT, v);
      }
      case OpKind::CODE24: {
        const int64_t a = eval(c, m);
        c.expect_end();
        check_code_address(a);
        return emit_op(*op, OP_MODE_DIRECT, a);
      }
      default:
        return memory_instruction(*op, c);
    }
  }

  void check_fits_unsigned(int64_t v, int64_t max, const char* what) {
    if (pass_ == 2 && (v < 0 || v > max)) fail(std::string(what) + " " + std::to_string(v) + " out of range (0-" + std::to_string(max) + ")");
  }

  void memory_instruction(const OpInfo& op, Cursor& c) {
    const EvalMode m = operand_mode();
    int64_t field = 0;
    if (op.kind == OpKind::FIELDLOAD) {
      field = eval(c, m);
      check_fits_unsigned(field, 255, "field byte");
      c.expect(",");
    }
    uint8_t mode = OP_MODE_DIRECT;
    if (c.accept("#")) mode = OP_MODE_IMMEDIATE;
    else if (c.accept("[")) mode = OP_MODE_INDIRECT;
    if (!opcode_byte(op, mode)) fail("'" + std::string(op.mnemonic) + "' has no immediate form");
    const int64_t v = eval(c, m);
    if (mode == OP_MODE_INDIRECT) c.expect("]");
    c.expect_end();
    if (mode == OP_MODE_IMMEDIATE) check_fits(v, op_width(op.base), "immediate value");
    else if (mode == OP_MODE_INDIRECT) check_data_address(v, 4, "pointer address");
    else check_data_address(v, op_width(op.base), "data address");
    emit_op(op, mode, v, field);
  }

  // Loads A with a constant in the shortest form.
  void load_a_immediate(int64_t v, uint32_t width) {
    if (width == 1) emit_op(*find_op(OP_LDA_U8), OP_MODE_IMMEDIATE, v);
    else if (width == 2) emit_op(*find_op(OP_LDA_U16), OP_MODE_IMMEDIATE, v);
    else emit_op(*find_op(OP_LDI), OP_MODE_DIRECT, v);
  }
  void store_a(int64_t addr, uint32_t width) {
    emit_op(*find_op(width == 1 ? "sta.8" : width == 2 ? "sta.16" : "sta.32"), OP_MODE_DIRECT, addr);
  }

  // sys NAME [(arg, ...)]: stores the arguments in the parameter area in
  // the order and widths of the call's signature (vm/syscall_signatures.def),
  // then calls. A value parameter takes a constant or a variable (a width
  // word before a variable loads that many bytes of it); a string parameter
  // takes a string variable or `&x`; a result or other address takes `&x`.
  void sys_pseudo(Cursor& c) {
    const std::string name = c.ident("a system call name");
    std::optional<uint16_t> num = syscall_number(name);
    if (!num) unknown_syscall(name);
    const SyscallSignature& sig = *syscall_signature(*num);
    size_t given = 0;
    if (c.accept("(") && !c.accept(")")) {
      do {
        if (given == sig.params.size())
          fail("too many arguments: " + name + " " + takes(sig));
        sys_argument(c, sig.params[given], given + 1);
        ++given;
      } while (c.accept(","));
      c.expect(")");
    }
    if (given < sig.params.size()) {
      const SyscallParam& p = sig.params[given];
      fail("missing argument " + std::to_string(given + 1) + " (" + std::string(param_kind_text(p.kind)) + " " +
           std::string(p.name) + "): " + name + " " + takes(sig));
    }
    c.expect_end();
    params_used(sig.param_bytes);
    if (*num < 256) emit_op(*find_op(OP_SYS8), OP_MODE_DIRECT, *num);
    else emit_op(*find_op(OP_SYS16), OP_MODE_DIRECT, *num);
  }

  // "takes 2 arguments (u16 value, out str result)"
  static std::string takes(const SyscallSignature& sig) {
    if (sig.params.empty()) return "takes no arguments";
    const size_t n = sig.params.size();
    return "takes " + std::to_string(n) + (n == 1 ? " argument (" : " arguments (") + std::string(sig.params_text) + ")";
  }

  void params_used(uint32_t bytes) {
    // Keeps the largest need of all calls. It is taken in pass 1, since plan_memory places the
    // variables right above the parameter area before pass 2 begins.
    if (pass_ == 1) params_ = std::max(params_, bytes);
  }

  void sys_argument(Cursor& c, const SyscallParam& p, size_t index) {
    const EvalMode m = operand_mode();
    const std::string kind(param_kind_text(p.kind));
    const std::string arg = "argument " + std::to_string(index) + " (" + kind + " " + std::string(p.name) + ")";
    const uint32_t width = param_width(p.kind);
    const bool address = param_is_address(p.kind);
    uint32_t given_width = 0;
    std::string width_word;
    if (c.is_ident() && is_width_word(c.peek().text, given_width)) width_word = c.next().text;
    // `u32 v` before a variable passes its value as the address.
    const bool address_in_variable = address && width_word == "u32";
    if (!width_word.empty() && !address_in_variable && (address || given_width != width))
      fail(arg + ": " + (address ? "takes an address" : "takes " + kind) + ", not " + width_word);
    if (c.accept("&")) {
      if (width != 4) fail(arg + ": takes a " + std::to_string(width) + "-byte value, not an address");
      const bool single = c.is_ident() && (c.is(",", 1) || c.is(")", 1));
      if (single) check_result_room(arg, p.kind, c.peek().text);
      const int64_t a = eval(c, m);
      check_data_address(a, 0, "address");
      return pass_argument(a, 4, p);
    }
    c.accept("#");
    const bool single = c.is_ident() && (c.is(",", 1) || c.is(")", 1));
    const Sym* var = nullptr;
    if (single) {
      auto it = syms_.find(c.peek().text);
      if (it != syms_.end() && (it->second.s.kind == SymbolKind::variable || it->second.s.kind == SymbolKind::string_variable))
        var = &it->second;
      else if (it == syms_.end() && address) {
        // A name that is not defined yet: in the last pass it is reported
        // (with a near name), before that it keeps its place.
        if (pass_ == 2) undefined(c.peek().text);
        c.next();
        return pass_argument(0, 4, p);
      }
    }
    const bool string_param = p.kind == ParamKind::str || p.kind == ParamKind::out_str || p.kind == ParamKind::inout_str;
    if (var && var->s.kind == SymbolKind::string_variable) {
      const std::string vname = c.next().text;
      if (!string_param && p.kind != ParamKind::u32 && p.kind != ParamKind::addr)
        fail(arg + ": '" + vname + "' is a string variable");
      return pass_argument(var->s.value, 4, p);
    }
    if (var && address_in_variable) {
      emit_op(*find_op(OP_LDA_32), OP_MODE_DIRECT, var->s.value);
      store_a(p.offset, 4);
      c.next();
      return;
    }
    if (address_in_variable) fail(arg + ": u32 before an address argument takes a variable holding the address");
    if (var) {
      const std::string vname = c.next().text;
      if (string_param) fail(arg + ": '" + vname + "' is not a string variable");
      if (address) fail(arg + ": takes an address: pass &" + vname + " (or u32 " + vname + " for the address it holds)");
      uint32_t load = given_width;
      if (!load) {
        if (var->s.size != 1 && var->s.size != 2 && var->s.size != 4)
          fail(arg + ": '" + vname + "' has " + std::to_string(var->s.size) + " bytes; give a width");
        if (var->s.size > width)
          fail(arg + ": '" + vname + "' has " + std::to_string(var->s.size) + " bytes; write " + kind + " " + vname +
               " to pass its low bytes");
        load = var->s.size;
      }
      emit_op(*find_op(load == 1 ? OP_LDA_U8 : load == 2 ? OP_LDA_U16 : OP_LDA_32), OP_MODE_DIRECT, var->s.value);
      store_a(p.offset, width);
      return;
    }
    if (address) {
      if (pass_ == 2 && single && syms_.count(c.peek().text) == 0) undefined(c.peek().text);
      fail(arg + ": takes " + (string_param ? "a string variable or &name" : "an address: &name"));
    }
    const int64_t v = eval(c, m);
    check_fits(v, width, (arg + " value").c_str());
    pass_argument(v, width, p);
  }

  void pass_argument(int64_t v, uint32_t width, const SyscallParam& p) {
    load_a_immediate(v, width);
    store_a(p.offset, width);
  }

  // `&x` for a number result: the call writes the result's width into x.
  void check_result_room(const std::string& arg, ParamKind kind, const std::string& name) {
    const uint32_t need = kind == ParamKind::out_u8 ? 1 : kind == ParamKind::out_u16 ? 2 : kind == ParamKind::out_u32 ? 4 : 0;
    auto it = syms_.find(name);
    if (need == 0 || it == syms_.end() || it->second.s.kind != SymbolKind::variable) return;
    if (it->second.s.size < need)
      fail(arg + ": '" + name + "' has " + std::to_string(it->second.s.size) + (it->second.s.size == 1 ? " byte" : " bytes") +
           " but the result takes " + std::to_string(need));
  }

  // syms_ is ordered by name, so the list is sorted again into memory order, variables before
  // locals. The pointers refer to entries of the map, which stay valid while other symbols are
  // added.
  std::vector<std::pair<std::string, const Sym*>> string_vars() const {
    std::vector<std::pair<std::string, const Sym*>> v;
    for (const auto& [name, sym] : syms_)
      if (sym.s.kind == SymbolKind::string_variable) v.emplace_back(name, &sym);
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
      if (a.second->area != b.second->area) return a.second->area < b.second->area;
      return a.second->s.value < b.second->s.value;
    });
    return v;
  }

  const Sym& string_var(Cursor& c) {
    const std::string name = c.ident("a string variable");
    auto it = syms_.find(name);
    if (it == syms_.end() || it->second.s.kind != SymbolKind::string_variable)
      fail("'" + name + "' is not a string variable");
    return it->second;
  }

  void strinit(const Sym& s) {
    // Writes length and capacity with one 16-bit store: capacity 40 gives 0x2800, which lies in
    // memory as 0 and 40. The text bytes are left as they are, since the length is 0.
    load_a_immediate(s.s.capacity << 8, 2);
    store_a(s.s.value, 2);
  }

  // strset v, "text": writes length, capacity and text with as few stores
  // as possible, never past the text (the bytes after it may be another
  // variable's).
  void string_pseudo(const std::string& word, Cursor& c) {
    const Sym& s = string_var(c);
    if (word == "strinit") {
      c.expect_end();
      return strinit(s);
    }
    c.expect(",");
    const std::string text = c.string("the text");
    c.expect_end();
    if (text.size() > s.s.capacity)
      fail("text of " + std::to_string(text.size()) + " characters does not fit capacity " + std::to_string(s.s.capacity));
    std::vector<uint8_t> bytes{static_cast<uint8_t>(text.size()), static_cast<uint8_t>(s.s.capacity)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    // Takes 4 bytes while it can, then 2, then 1. "hi" with capacity 40 is the bytes 2, 40, 'h',
    // 'i' and needs one store of 0x69682802; "abc" makes five bytes and needs a 4-byte and a
    // 1-byte store.
    for (size_t i = 0; i < bytes.size();) {
      const uint32_t w = bytes.size() - i >= 4 ? 4 : bytes.size() - i >= 2 ? 2 : 1;
      uint32_t v = 0;
      for (uint32_t k = 0; k < w; ++k) v |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
      load_a_immediate(v, w);
      store_a(s.s.value + static_cast<int64_t>(i), w);
      i += w;
    }
  }

  // --- Memory plan ----------------------------------------------------------

  void plan_memory() {
    cur_ = nullptr;
    const uint32_t params = std::max(params_, params_min_);
    const uint32_t locals = std::max(local_total_, locals_min_);
    if (raw_memory_) {
      auto [base, size, stack, local] = *raw_memory_;
      if (base < params) return error(opt_.file_name, 0, ".memory: the parameter area needs " + std::to_string(params) + " bytes below the variables");
      if (size < var_total_) return error(opt_.file_name, 0, ".memory: the variables need " + std::to_string(var_total_) + " bytes");
      if (local < locals) return error(opt_.file_name, 0, ".memory: the locals need " + std::to_string(locals) + " bytes");
      var_base_ = base;
      stack_bytes_ = stack;
      result_.layout.var_size = size;
      result_.layout.local_size = local;
    } else {
      var_base_ = params;
      stack_bytes_ = 3 * stack_depth_;
      result_.layout.var_size = var_total_;
      result_.layout.local_size = locals;
    }
    const uint64_t st_base = uint64_t{var_base_} + result_.layout.var_size;
    const uint32_t depth = (stack_bytes_ / 3) & 0xFF;
    const uint64_t end = st_base + result_.layout.local_size + 3 * depth;
    const uint64_t reserved = end + (debug_ ? 257 : 0);
    // The limit is checked in whole pages of 256 bytes, so the end is rounded up first, together
    // with the 257 bytes that debugging adds.
    if ((reserved + 255) / 256 > USER_BUFF_PAGES)
      return error(opt_.file_name, 0,
                   "the data memory plan does not fit: variables, call stack and locals end at " + std::to_string(end) +
                       (debug_ ? " (+257 for debugging)" : "") + ", the data memory has 66816 bytes");
    local_base_ = static_cast<uint32_t>(st_base) + 3 * depth;
    data_end_ = static_cast<uint32_t>(end);
    // Turns offsets into addresses. This must happen once per run, because the base is added to
    // the value already stored.
    for (auto& [name, sym] : syms_) {
      if (sym.area == Area::vars) sym.s.value += var_base_;
      if (sym.area == Area::locals) sym.s.value += local_base_;
    }
    placed_ = true;
    // Pass 2 starts code_pc_ from 0 again, so the final size is saved here for the check of code
    // addresses against the end of the code.
    code_total_ = code_pc_;
  }

  // --- After pass 2 ---------------------------------------------------------

  void finish() {
    cur_ = nullptr;
    for (int code = 0; code < 64; ++code) {
      EventEntry& e = events_[code];
      if (!e.set) continue;
      const auto [file, line] = split_where(e.where);
      try {
        Cursor h(e.handler);
        pass_ = 2;
        const int64_t a = eval(h, EvalMode::final);
        h.expect_end();
        if (a < 0 || a > 0xFFFFFE) fail("handler address " + hex(a) + " out of range");
        if (a >= code_pc_) fail("handler address " + hex(a) + " lies outside the code");
        int64_t p = 0;
        if (!e.param.empty()) {
          Cursor pc(e.param);
          p = eval(pc, EvalMode::final);
          pc.expect_end();
          if (p < 0 || p >= USER_BUFF_SIZE) fail("parameter address " + hex(p) + " out of range");
        }
        events_out_[code] = ImageEvent{static_cast<uint32_t>(a), static_cast<uint32_t>(p)};
      } catch (const AsmError& err) {
        error(file, line, err.message);
      }
    }
    if (!uses_init_strings_ && !string_vars().empty())
      result_.warnings.push_back({opt_.file_name, 0, "string variables are declared but init_strings is never used; their capacity stays 0 until set"});
  }

  static std::pair<std::string, int> split_where(const std::string& w) {
    // Splits at the last colon, so a path that contains one itself survives: "C:/a.asm:12" gives
    // "C:/a.asm" and 12.
    const size_t colon = w.rfind(':');
    return {w.substr(0, colon), std::stoi(w.substr(colon + 1))};
  }

  std::optional<ImageEvent> events_out_[64];

  // Hands everything to build_image. The code and data are moved out, so it has to be the last
  // step, and it relies on run calling it just when no error was found.
  void build() {
    ImageInput in;
    in.code = std::move(code_);
    in.rdata = std::move(rdata_);
    for (int i = 0; i < 64; ++i) in.events[i] = events_out_[i];
    for (size_t i = 0; i < files_.size(); ++i) {
      ImageFile& f = files_[i];
      if (f.page >= 0) {
        // A page is put together here because its markers need the block addresses, which are
        // final after the last pass. Texts and blocks alternate, beginning with a text.
        const Page& p = src_.pages[f.page];
        std::string text;
        for (size_t k = 0; k < p.texts.size(); ++k) {
          text += p.texts[k];
          if (k < p.blocks.size()) text += code_marker(block_addr_[p.blocks[k]]);
        }
        f.data.assign(text.begin(), text.end());
      }
      if (f.data.size() > 0xFFFF)
        result_.warnings.push_back({opt_.file_name, 0, "file '" + f.name + "' has " + std::to_string(f.data.size()) +
                                                           " bytes: the HTTP server serves at most 65534 of a file"});
      in.files.push_back(std::move(f));
    }
    in.project_name = project_name_.value_or(default_name());
    in.project_id = project_id_.value_or(derive_project_id(in.project_name));
    // The date in the source comes first, then the build time from the options, then the clock.
    // Giving either of the first two makes the header's date repeatable.
    in.date = date_ ? *date_ : opt_.build_time ? *opt_.build_time : std::time(nullptr);
    // The date field holds two-digit years.
    if (in.date < *parse_date("2000-01-01 00:00:00") || in.date > *parse_date("2099-12-31 23:59:59"))
      return error(opt_.file_name, 0, "the build date lies outside the years 2000-2099");
    in.debug = debug_;
    in.var_base = var_base_;
    in.var_size = result_.layout.var_size;
    in.stack_bytes = stack_bytes_;
    in.local_size = result_.layout.local_size;
    std::string err;
    if (!build_image(in, result_.image, result_.layout, err)) return error(opt_.file_name, 0, err);
    result_.layout.data_end = data_end_;
    for (const auto& [name, sym] : syms_) result_.symbols[name] = sym.s;
  }

  std::string default_name() const {
    if (opt_.file_name == "<source>") return "zelk";
    // The file name without directory and extension, cut to the 32 characters that .project allows
    // as well.
    return std::filesystem::path(opt_.file_name).stem().string().substr(0, 32);
  }

  static std::string code_marker(uint32_t address) {
    // Exactly fits a marker: a tilde, six hexadecimal digits and the closing zero. Address
    // 0x012345 gives "~012345".
    char buf[8];
    std::snprintf(buf, sizeof buf, "~%02X%04X", (address >> 16) & 0xFF, address & 0xFFFF);
    return buf;
  }
};

}  // namespace

Result assemble(std::string_view source, const Options& options) {
  Assembler a(options);
  return a.run(source);
}

// options is taken by value because the file name and base directory are replaced by those of
// path. Any values the caller gave for these two are ignored.
Result assemble_file(const std::string& path, Options options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Result r;
    r.errors.push_back({path, 0, "cannot read the source file"});
    return r;
  }
  std::ostringstream s;
  s << in.rdbuf();
  options.file_name = path;
  options.base_dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, so the current directory is named explicitly.
  if (options.base_dir.empty()) options.base_dir = ".";
  return assemble(s.str(), options);
}

}  // namespace zasm
