// Lexer and parser of the Zelk language: one module's text to its tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tools/zlang/ast.h"

namespace zlang {

struct ParseError {
  Loc loc;
  std::string message;
};

// Parses `text` (file index `file`) into `out`; the errors found, at most
// one per statement (the parser skips to the next ';' or '}' after one).
std::vector<ParseError> parse_module(std::string_view text, int file, Module& out);
// The statements of a code block that starts at `line`:`col` of `file`.
std::vector<ParseError> parse_statements(std::string_view text, int file, int line, int col, Block& out);

}  // namespace zlang
