// Splits one line of assembly source into tokens.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zasm {

enum class TokKind { ident, number, string, punct, end };

struct Token {
  TokKind kind = TokKind::end;
  std::string text;   // identifier, string contents (escapes resolved) or punctuation
  int64_t value = 0;  // numbers and character constants
  size_t column = 0;  // 1-based, for messages
};

// Tokens of `line` up to a ';' comment, followed by an end token. On a
// lexical error returns false and sets `error`.
bool tokenize(const std::string& line, std::vector<Token>& tokens, std::string& error);

}  // namespace zasm
