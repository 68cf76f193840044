// The assembly source's tokens, one line at a time.
#include "tools/zasm/lexer.h"

#include <cctype>
#include <string_view>

namespace zasm {
namespace {

// The dot counts as a letter, so directives such as .include and mnemonics such as sta.8 come out
// as one identifier. The cast matters because isalpha is undefined for negative char values.
bool ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }
bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one possibly escaped character of a string or character constant.
bool read_char(const std::string& s, size_t& i, char& out, std::string& error) {
  // The caller must make sure that i is inside s; only the positions after a backslash are checked
  // here.
  if (s[i] != '\\') {
    out = s[i++];
    return true;
  }
  if (++i >= s.size()) {
    error = "unfinished escape";
    return false;
  }
  const char c = s[i++];
  switch (c) {
    case 'n': out = '\n'; return true;
    case 'r': out = '\r'; return true;
    case 't': out = '\t'; return true;
    case '0': out = '\0'; return true;
    case '\\': case '"': case '\'': out = c; return true;
    case 'x': {
      // Exactly two digits are taken, so \x41B is the byte 0x41 followed by the letter B.
      const int hi = i < s.size() ? hex_digit(s[i]) : -1;
      const int lo = i + 1 < s.size() ? hex_digit(s[i + 1]) : -1;
      if (hi < 0 || lo < 0) {
        error = "\\x needs two hexadecimal digits";
        return false;
      }
      i += 2;
      out = static_cast<char>(hi * 16 + lo);
      return true;
    }
    default:
      error = std::string("unknown escape \\") + c;
      return false;
  }
}

bool read_number(const std::string& s, size_t& i, int64_t& value, std::string& error) {
  int base = 10;
  size_t start = i;
  if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
  else if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'b' || s[i + 1] == 'B')) base = 2, i += 2;
  const size_t digits = i;
  uint64_t v = 0;
  // Letters outside the base are taken in too, so 12z is refused as a bad number instead of
  // splitting into a number and an identifier. Underscores only group digits: 1_000 is 1000.
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) {
    if (s[i] == '_') {
      ++i;
      continue;
    }
    const int d = hex_digit(s[i]);
    if (d < 0 || d >= base) {
      error = "bad number '" + s.substr(start, i - start + 1) + "'";
      return false;
    }
    v = v * base + d;
    // Checking after each digit keeps v small enough that the next multiplication cannot wrap
    // around 64 bits.
    if (v > 0xFFFFFFFFFFull) {
      error = "number too large";
      return false;
    }
    ++i;
  }
  // Catches a bare prefix such as 0x with nothing behind it.
  if (i == digits) {
    error = "bad number '" + s.substr(start, i - start) + "'";
    return false;
  }
  value = static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool tokenize(const std::string& line, std::vector<Token>& tokens, std::string& error) {
  tokens.clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Reached only between tokens, so a semicolon inside quotes does not start a comment.
    if (c == ';') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Token t;
    t.column = i + 1;
    if (ident_start(c)) {
      const size_t start = i;
      while (i < line.size() && ident_char(line[i])) ++i;
      t.kind = TokKind::ident;
      t.text = line.substr(start, i - start);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      t.kind = TokKind::number;
      if (!read_number(line, i, t.value, error)) return false;
    } else if (c == '"') {
      t.kind = TokKind::string;
      ++i;
      while (true) {
        if (i >= line.size()) {
          error = "unterminated string";
          return false;
        }
        // An escaped quote is consumed by read_char, so a quote seen here closes the string.
        if (line[i] == '"') break;
        char ch;
        if (!read_char(line, i, ch, error)) return false;
        t.text += ch;
      }
      ++i;
    } else if (c == '\'') {
      t.kind = TokKind::number;
      ++i;
      char ch;
      if (i >= line.size() || !read_char(line, i, ch, error)) {
        // A message from read_char is kept. This test relies on the caller passing in an empty
        // error, as tokenize does not clear it.
        if (error.empty()) error = "unterminated character constant";
        return false;
      }
      if (i >= line.size() || line[i] != '\'') {
        error = "unterminated character constant";
        return false;
      }
      ++i;
      // Going through uint8_t makes '\xFF' 255 even where char is signed.
      t.value = static_cast<uint8_t>(ch);
    } else {
      t.kind = TokKind::punct;
      // Tried before the single characters, since a lone < or > is not a token and ends in the
      // error below.
      const std::string two = line.substr(i, 2);
      if (two == "<<" || two == ">>") {
        t.text = two;
        i += 2;
      } else if (std::string_view("#&[](),:=+-*/%~^|$").find(c) != std::string_view::npos) {
        t.text = std::string(1, c);
        ++i;
      } else {
        error = std::string("unexpected character '") + c + "'";
        return false;
      }
    }
    tokens.push_back(std::move(t));
  }
  Token end;
  end.column = line.size() + 1;
  tokens.push_back(end);
  return true;
}

}  // namespace zasm
