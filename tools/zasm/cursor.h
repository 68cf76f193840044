// A cursor over one line's tokens, and the error a statement throws to
// have its line reported.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "tools/zasm/lexer.h"

namespace zasm {

struct AsmError {
  std::string message;
};
[[noreturn]] inline void fail(std::string message) { throw AsmError{std::move(message)}; }

class Cursor {
 public:
  explicit Cursor(const std::vector<Token>& t, size_t i = 0) : t_(t), i_(i) {}
  const Token& peek(size_t k = 0) const { return t_[std::min(i_ + k, t_.size() - 1)]; }
  const Token& next() {
    const Token& t = peek();
    if (i_ < t_.size() - 1) ++i_;
    return t;
  }
  bool at_end() const { return peek().kind == TokKind::end; }
  bool is(const char* p, size_t k = 0) const { return peek(k).kind == TokKind::punct && peek(k).text == p; }
  bool is_ident(size_t k = 0) const { return peek(k).kind == TokKind::ident; }
  bool accept(const char* p) {
    if (!is(p)) return false;
    next();
    return true;
  }
  void expect(const char* p) {
    if (!accept(p)) fail(std::string("expected '") + p + "' " + describe_here());
  }
  void expect_end() {
    if (!at_end()) fail("unexpected " + describe_here());
  }
  std::string describe_here() const {
    const Token& t = peek();
    switch (t.kind) {
      case TokKind::end: return "at end of line";
      case TokKind::string: return "string \"" + t.text + "\"";
      case TokKind::number: return "number " + std::to_string(t.value);
      default: return "'" + t.text + "'";
    }
  }
  std::string ident(const char* what) {
    if (!is_ident()) fail(std::string("expected ") + what + ", found " + describe_here());
    return next().text;
  }
  std::string string(const char* what) {
    if (peek().kind != TokKind::string) fail(std::string("expected ") + what + " (a quoted string), found " + describe_here());
    return next().text;
  }
  size_t pos() const { return i_; }
  void seek(size_t i) { i_ = i; }
  const std::vector<Token>& tokens() const { return t_; }

 private:
  const std::vector<Token>& t_;
  size_t i_;
};

}  // namespace zasm
