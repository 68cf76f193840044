// The language's lexer and parser.
#include "tools/zlang/parser.h"

#include <cctype>
#include <cstdlib>
#include <set>

namespace zlang {
namespace {

enum class T { Ident, Int, Float, Str, Punct, End };

struct Token {
  T t;
  std::string s;  // identifier, punctuation or string text
  int64_t i = 0;
  double f = 0;
  Loc loc;
};

struct Failure {
  ParseError e;
};

const std::set<std::string> keywords = {"fn",    "on",       "var",    "const",  "if",     "elif",    "else",
                                        "while", "for",      "in",     "break",  "continue", "return", "true",
                                        "false", "and",      "or",     "not",    "import", "struct",  "enum",
                                        "switch", "case",    "default"};

class Lexer {
 public:
  Lexer(std::string_view text, int file, int line = 1, int col = 1)
      : s_(text), file_(file), line_(line), first_col_(col - 1) {}

  std::vector<Token> run() {
    std::vector<Token> out;
    for (;;) {
      skip_space();
      Token t;
      t.loc = {file_, line_, col()};
      if (p_ >= s_.size()) {
        t.t = T::End;
        out.push_back(t);
        return out;
      }
      const char c = s_[p_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        const size_t b = p_;
        while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_')) ++p_;
        t.t = T::Ident;
        t.s = std::string(s_.substr(b, p_ - b));
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        number(t);
      } else if (c == '"') {
        t.t = T::Str;
        t.s = quoted('"', t.loc);
      } else if (c == '\'') {
        t.t = T::Int;
        const std::string ch = quoted('\'', t.loc);
        if (ch.size() != 1) throw Failure{{t.loc, "a character constant holds exactly one character"}};
        t.i = static_cast<unsigned char>(ch[0]);
      } else {
        static const char* puncts[] = {"..", "->", "==", "!=", "<=", ">=", "<<", ">>", "+=", "-=", "*=", "/=", "%=",
                                       "&=", "|=", "^=", "<<=", ">>=", "(", ")", "{", "}", "[", "]", ",", ";",
                                       ":", ".", "=", "<", ">", "+", "-", "*", "/", "%", "&", "|", "^", "~"};
        std::string best;
        for (const char* pu : puncts) {
          const std::string_view v(pu);
          if (s_.substr(p_, v.size()) == v && v.size() > best.size()) best = std::string(v);
        }
        if (best.empty()) throw Failure{{t.loc, std::string("unexpected character '") + c + "'"}};
        p_ += best.size();
        t.t = T::Punct;
        t.s = best;
      }
      out.push_back(std::move(t));
    }
  }

 private:
  int col() const { return static_cast<int>(p_ - line_start_) + 1 + first_col_; }

  void newline() {
    ++line_;
    line_start_ = p_ + 1;
    first_col_ = 0;
  }

  void skip_space() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '\n') {
        newline();
        ++p_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++p_;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '/') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else if (c == '/' && p_ + 1 < s_.size() && s_[p_ + 1] == '*') {
        const Loc at{file_, line_, col()};
        p_ += 2;
        while (p_ + 1 < s_.size() && !(s_[p_] == '*' && s_[p_ + 1] == '/')) {
          if (s_[p_] == '\n') newline();
          ++p_;
        }
        if (p_ + 1 >= s_.size()) throw Failure{{at, "comment not closed"}};
        p_ += 2;
      } else {
        return;
      }
    }
  }

  void number(Token& t) {
    const size_t b = p_;
    int base = 10;
    if (s_[p_] == '0' && p_ + 1 < s_.size() && (s_[p_ + 1] == 'x' || s_[p_ + 1] == 'X')) base = 16;
    if (s_[p_] == '0' && p_ + 1 < s_.size() && (s_[p_ + 1] == 'b' || s_[p_ + 1] == 'B')) base = 2;
    if (base != 10) p_ += 2;
    std::string digits;
    while (p_ < s_.size() && (std::isxdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_')) {
      if (base == 10 && !std::isdigit(static_cast<unsigned char>(s_[p_])) && s_[p_] != '_') break;
      if (s_[p_] != '_') digits += s_[p_];
      ++p_;
    }
    const bool fraction = base == 10 && p_ + 1 < s_.size() && s_[p_] == '.' &&
                          std::isdigit(static_cast<unsigned char>(s_[p_ + 1]));
    if (fraction || (base == 10 && p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E'))) {
      if (fraction) {
        ++p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      }
      if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
        ++p_;
        if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
        while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      }
      t.t = T::Float;
      t.f = std::strtod(std::string(s_.substr(b, p_ - b)).c_str(), nullptr);
      return;
    }
    if (digits.empty()) throw Failure{{t.loc, "a number needs digits"}};
    if (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_'))
      throw Failure{{t.loc, "bad digit '" + std::string(1, s_[p_]) + "' in a number"}};
    uint64_t v = 0;
    for (char d : digits) {
      const int dv = std::isdigit(static_cast<unsigned char>(d)) ? d - '0' : std::tolower(d) - 'a' + 10;
      if (dv >= base) throw Failure{{t.loc, "bad digit '" + std::string(1, d) + "' in a number"}};
      v = v * base + dv;
      if (v > 0xFFFFFFFFull) throw Failure{{t.loc, "number does not fit 32 bits"}};
    }
    t.t = T::Int;
    t.i = static_cast<int64_t>(v);
  }

  std::string quoted(char q, Loc at) {
    ++p_;
    std::string out;
    while (p_ < s_.size() && s_[p_] != q) {
      char c = s_[p_++];
      if (c == '\n') throw Failure{{at, "text not closed on its line"}};
      if (c == '\\' && p_ < s_.size()) {
        const char e = s_[p_++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case '0': c = '\0'; break;
          case '\\': c = '\\'; break;
          case '"': c = '"'; break;
          case '\'': c = '\''; break;
          case 'x': {
            if (p_ + 2 > s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p_])) ||
                !std::isxdigit(static_cast<unsigned char>(s_[p_ + 1])))
              throw Failure{{at, "\\x needs two hexadecimal digits"}};
            c = static_cast<char>(std::strtol(std::string(s_.substr(p_, 2)).c_str(), nullptr, 16));
            p_ += 2;
            break;
          }
          default: throw Failure{{at, std::string("unknown escape '\\") + e + "'"}};
        }
      }
      out += c;
    }
    if (p_ >= s_.size()) throw Failure{{at, "text not closed"}};
    ++p_;
    return out;
  }

  std::string_view s_;
  int file_;
  size_t p_ = 0, line_start_ = 0;
  int line_ = 1;
  int first_col_ = 0;  // columns before the text on its first line
};

class Parser {
 public:
  Parser(std::vector<Token> toks, Module& m) : t_(std::move(toks)), m_(m) {}

  std::vector<ParseError> statements(Block& out) {
    while (!at_end()) {
      try {
        out.push_back(statement());
      } catch (const Failure& f) {
        errors_.push_back(f.e);
        recover_statement();
        if (is("}")) ++p_;
      }
    }
    return std::move(errors_);
  }

  std::vector<ParseError> run() {
    while (!at_end()) {
      try {
        top_level();
      } catch (const Failure& f) {
        errors_.push_back(f.e);
        recover();
      }
    }
    return std::move(errors_);
  }

 private:
  // --- Tokens
  const Token& peek(size_t ahead = 0) const { return t_[std::min(p_ + ahead, t_.size() - 1)]; }
  bool at_end() const { return peek().t == T::End; }
  bool is(const char* punct_or_kw, size_t ahead = 0) const {
    const Token& k = peek(ahead);
    return (k.t == T::Punct || k.t == T::Ident) && k.s == punct_or_kw;
  }
  bool accept(const char* s) {
    if (!is(s)) return false;
    ++p_;
    return true;
  }
  std::string describe(const Token& k) const {
    switch (k.t) {
      case T::End: return "the end of the file";
      case T::Str: return "a text";
      case T::Int:
      case T::Float: return "a number";
      default: return "'" + k.s + "'";
    }
  }
  [[noreturn]] void fail(const std::string& want) const {
    throw Failure{{peek().loc, "expected " + want + ", found " + describe(peek())}};
  }
  void expect(const char* s) {
    if (!accept(s)) fail(std::string("'") + s + "'");
  }
  std::string ident(const char* what) {
    const Token& k = peek();
    if (k.t != T::Ident || keywords.count(k.s)) fail(what);
    ++p_;
    return k.s;
  }
  // After an error: skip to the next statement or declaration.
  void recover() {
    int depth = 0;
    while (!at_end()) {
      if (is("{")) ++depth;
      if (is("}")) {
        if (depth <= 1) {
          ++p_;
          return;
        }
        --depth;
      }
      if (is(";") && depth == 0) {
        ++p_;
        return;
      }
      ++p_;
    }
  }

  // --- Declarations
  void top_level() {
    const Loc loc = peek().loc;
    if ((is("file") || is("files")) && peek(1).t == T::Str) {
      FileDecl fd;
      fd.loc = loc;
      fd.dir = peek().s == "files";
      ++p_;
      if (peek().t != T::Str) fail(fd.dir ? "the folder's path" : "the file's name in the image");
      (fd.dir ? fd.path : fd.name) = peek().s;
      ++p_;
      if (!fd.dir) {
        expect("=");
        if (peek().t != T::Str) fail("the file's path");
        fd.path = peek().s;
        ++p_;
      }
      expect(";");
      m_.files.push_back(fd);
    } else if (accept("import")) {
      Import im{loc, ident("a module name")};
      expect(";");
      m_.imports.push_back(im);
    } else if (is("const") || is("var")) {
      m_.globals.push_back(global());
    } else if (is("fn") || is("on")) {
      m_.fns.push_back(function());
    } else if (accept("struct")) {
      StructDecl sd{loc, ident("a structure name"), {}};
      expect("{");
      while (!accept("}")) {
        Param f;
        f.loc = peek().loc;
        f.name = ident("a field name");
        expect(":");
        f.type = type();
        expect(";");
        sd.fields.push_back(std::move(f));
      }
      m_.structs.push_back(std::move(sd));
    } else if (accept("enum")) {
      EnumDecl ed;
      ed.loc = loc;
      ed.name = ident("an enumeration name");
      expect("{");
      while (!accept("}")) {
        ed.item_locs.push_back(peek().loc);
        std::string name = ident("an enumeration item");
        ExprP v;
        if (accept("=")) v = expr();
        ed.items.emplace_back(std::move(name), std::move(v));
        if (!accept(",")) {
          expect("}");
          break;
        }
      }
      m_.enums.push_back(std::move(ed));
    } else {
      fail("a declaration (fn, on, var, const, struct, enum, import, file or files)");
    }
  }

  GlobalDecl global() {
    GlobalDecl g;
    g.loc = peek().loc;
    g.is_const = accept("const");
    if (!g.is_const) expect("var");
    g.name = ident("a name");
    if (accept(":")) g.type = type();
    if (accept("=")) g.init = expr();
    else if (g.is_const) fail("'=' and the constant's value");
    else if (!g.type) fail("':' and a type, or '=' and a value");
    expect(";");
    return g;
  }

  TypeSyntax type() {
    TypeSyntax ts;
    ts.loc = peek().loc;
    const Token& k = peek();
    if (k.t != T::Ident) fail("a type");
    ++p_;
    ts.name = k.s;
    if (ts.name == "string") {
      if (accept("[")) {
        ts.capacity = expr();
        expect("]");
      }
    }
    while (accept("[")) {
      ts.dims.push_back(expr());
      expect("]");
    }
    return ts;
  }

  FnDecl function() {
    FnDecl f;
    f.loc = peek().loc;
    f.handler = is("on");
    ++p_;
    f.name = ident(f.handler ? "an event name" : "a function name");
    expect("(");
    if (!accept(")")) {
      do {
        Param prm;
        prm.loc = peek().loc;
        prm.name = ident("a parameter name");
        expect(":");
        prm.type = type();
        f.params.push_back(std::move(prm));
      } while (accept(","));
      expect(")");
    }
    if (accept("->")) f.ret = type();
    f.body = block(&f.end);
    return f;
  }

  // --- Statements
  Block block(Loc* end = nullptr) {
    expect("{");
    Block b;
    while (!is("}")) {
      if (at_end()) fail("'}'");
      try {
        b.push_back(statement());
      } catch (const Failure& f) {
        errors_.push_back(f.e);
        recover_statement();
      }
    }
    if (end) *end = peek().loc;
    ++p_;
    return b;
  }

  void recover_statement() {
    int depth = 0;
    while (!at_end()) {
      if (is("{")) ++depth;
      if (is("}")) {
        if (depth == 0) return;  // the block's own end
        if (--depth == 0) {
          ++p_;
          return;
        }
      }
      if (is(";") && depth == 0) {
        ++p_;
        return;
      }
      ++p_;
    }
  }

  StmtP make(SK k, Loc loc) {
    auto s = std::make_unique<Stmt>();
    s->k = k;
    s->loc = loc;
    return s;
  }

  StmtP statement() {
    const Loc loc = peek().loc;
    if (accept("var")) {
      auto s = make(SK::Var, loc);
      s->name = ident("a variable name");
      if (accept(":")) s->type = type();
      if (accept("=")) s->value = expr();
      if (!s->type && !s->value) fail("':' and a type, or '=' and a value");
      expect(";");
      return s;
    }
    if (accept("if")) {
      auto s = make(SK::If, loc);
      s->conds.push_back(expr());
      s->blocks.push_back(block());
      while (accept("elif")) {
        s->conds.push_back(expr());
        s->blocks.push_back(block());
      }
      if (accept("else")) {
        if (is("if")) throw Failure{{peek().loc, "write 'elif' instead of 'else if'"}};
        s->blocks.push_back(block());
      }
      return s;
    }
    if (accept("while")) {
      auto s = make(SK::While, loc);
      s->value = expr();
      s->body = block(&s->end);
      return s;
    }
    if (accept("for")) {
      auto s = make(SK::For, loc);
      s->name = ident("the loop variable");
      expect("in");
      s->from = expr();
      expect("..");
      s->to = expr();
      s->body = block(&s->end);
      return s;
    }
    if (accept("switch")) return switch_statement(loc);
    if (accept("break")) {
      expect(";");
      return make(SK::Break, loc);
    }
    if (accept("continue")) {
      expect(";");
      return make(SK::Continue, loc);
    }
    if (accept("return")) {
      auto s = make(SK::Return, loc);
      if (!is(";")) s->value = expr();
      expect(";");
      return s;
    }
    ExprP e = expr();
    static const char* assign_ops[] = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
    for (const char* op : assign_ops) {
      if (is(op)) {
        auto s = make(SK::Assign, loc);
        ++p_;
        s->op = op;
        s->target = std::move(e);
        s->value = expr();
        expect(";");
        return s;
      }
    }
    auto s = make(SK::Expr, loc);
    s->value = std::move(e);
    expect(";");
    return s;
  }

  StmtP switch_statement(Loc loc) {
    auto s = make(SK::Switch, loc);
    s->value = expr();
    expect("{");
    while (!accept("}")) {
      SwitchCase c;
      c.loc = peek().loc;
      if (accept("default")) {
      } else {
        expect("case");
        do c.values.push_back(expr());
        while (accept(","));
      }
      c.body = block();
      s->cases.push_back(std::move(c));
    }
    return s;
  }

  // --- Expressions, by precedence: or, and, not, comparison, |, ^, &,
  // shifts, + -, * / %, unary, postfix.
  ExprP node(EK k, Loc loc, std::string op = {}) {
    auto e = std::make_unique<Expr>();
    e->k = k;
    e->loc = loc;
    e->s = std::move(op);
    return e;
  }
  ExprP binary(ExprP l, const std::string& op, Loc loc, ExprP r) {
    auto e = node(EK::Binary, loc, op);
    e->a.push_back(std::move(l));
    e->a.push_back(std::move(r));
    return e;
  }

  ExprP expr() { return or_expr(); }

  ExprP or_expr() {
    ExprP l = and_expr();
    while (is("or")) {
      const Loc loc = peek().loc;
      ++p_;
      l = binary(std::move(l), "or", loc, and_expr());
    }
    return l;
  }
  ExprP and_expr() {
    ExprP l = not_expr();
    while (is("and")) {
      const Loc loc = peek().loc;
      ++p_;
      l = binary(std::move(l), "and", loc, not_expr());
    }
    return l;
  }
  ExprP not_expr() {
    if (is("not")) {
      auto e = node(EK::Unary, peek().loc, "not");
      ++p_;
      e->a.push_back(not_expr());
      return e;
    }
    return compare();
  }
  ExprP compare() {
    ExprP l = level(0);
    for (const char* op : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (is(op)) {
        const Loc loc = peek().loc;
        ++p_;
        ExprP r = level(0);
        for (const char* op2 : {"==", "!=", "<=", ">=", "<", ">"})
          if (is(op2)) throw Failure{{peek().loc, "comparisons do not chain: use 'and'"}};
        return binary(std::move(l), op, loc, std::move(r));
      }
    }
    return l;
  }
  // Binary levels above the comparisons, loosest first.
  ExprP level(int n) {
    static const std::vector<std::vector<std::string>> levels = {
        {"|"}, {"^"}, {"&"}, {"<<", ">>"}, {"+", "-"}, {"*", "/", "%"}};
    if (n == static_cast<int>(levels.size())) return unary();
    ExprP l = level(n + 1);
    for (;;) {
      bool found = false;
      for (const std::string& op : levels[n]) {
        if (peek().t == T::Punct && peek().s == op) {
          const Loc loc = peek().loc;
          ++p_;
          l = binary(std::move(l), op, loc, level(n + 1));
          found = true;
          break;
        }
      }
      if (!found) return l;
    }
  }
  ExprP unary() {
    if (is("-") || is("~")) {
      auto e = node(EK::Unary, peek().loc, peek().s);
      ++p_;
      e->a.push_back(unary());
      return e;
    }
    return postfix(primary());
  }
  ExprP postfix(ExprP e) {
    for (;;) {
      const Loc loc = peek().loc;
      if (accept("[")) {
        auto ix = node(EK::Index, loc);
        ix->a.push_back(std::move(e));
        ix->a.push_back(expr());
        expect("]");
        e = std::move(ix);
      } else if (accept(".")) {
        const Loc at = peek().loc;
        auto m = node(EK::Member, at, ident("a field, property or method name"));
        m->a.push_back(std::move(e));
        e = std::move(m);
      } else if (is("(")) {
        ++p_;
        auto c = node(EK::Call, e->loc);
        c->a.push_back(std::move(e));
        if (!accept(")")) {
          do c->a.push_back(expr());
          while (accept(","));
          expect(")");
        }
        e = std::move(c);
      } else {
        return e;
      }
    }
  }
  ExprP primary() {
    const Token& k = peek();
    if (k.t == T::Int) {
      auto e = node(EK::Int, k.loc);
      e->i = k.i;
      ++p_;
      return e;
    }
    if (k.t == T::Float) {
      auto e = node(EK::Float, k.loc);
      e->f = k.f;
      ++p_;
      return e;
    }
    if (k.t == T::Str) {
      auto e = node(EK::Str, k.loc, k.s);
      ++p_;
      return e;
    }
    if (is("true") || is("false")) {
      auto e = node(EK::Bool, k.loc);
      e->i = is("true");
      ++p_;
      return e;
    }
    if (accept("(")) {
      ExprP e = expr();
      expect(")");
      return e;
    }
    if (k.t == T::Ident && !keywords.count(k.s)) {
      ++p_;
      return node(EK::Name, k.loc, k.s);
    }
    fail("an expression");
  }

  std::vector<Token> t_;
  size_t p_ = 0;
  Module& m_;
  std::vector<ParseError> errors_;
};

}  // namespace

std::vector<ParseError> parse_module(std::string_view text, int file, Module& out) {
  out.file = file;
  std::vector<Token> toks;
  try {
    toks = Lexer(text, file).run();
  } catch (const Failure& f) {
    return {f.e};
  }
  return Parser(std::move(toks), out).run();
}

std::vector<ParseError> parse_statements(std::string_view text, int file, int line, int col, Block& out) {
  std::vector<Token> toks;
  try {
    toks = Lexer(text, file, line, col).run();
  } catch (const Failure& f) {
    return {f.e};
  }
  Module unused;
  return Parser(std::move(toks), unused).statements(out);
}

}  // namespace zlang
