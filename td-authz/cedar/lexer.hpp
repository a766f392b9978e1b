#pragma once
// Tokens of the policy and schema languages.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::authz::cedar {

enum class Tok {
  ident,    // identifiers and keywords
  string,   // "..." with escapes resolved
  integer,  // unsigned decimal digits
  slot,     // ?principal, ?resource
  punct,    // ( ) [ ] { } , ; : :: . == != < <= > >= && || ! - + * = @ ?
  end,
};

struct Token {
  Tok kind;
  std::string text;  // identifier, resolved string, digits, slot name, punctuation
  int line;
  int column;
};

// Splits `source` into tokens, ending with one Tok::end. Comments (// to the
// end of the line) and white space are skipped.
td::Result<std::vector<Token>> tokenize(std::string_view source);

// Where a token stands, for messages: "line 2, column 7".
std::string where(const Token& t);

// The token as it reads in a message: `foo`, or "end of input".
std::string describe(const Token& t);

// Cursor over a token list shared by both parsers.
class TokenCursor {
 public:
  explicit TokenCursor(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  const Token& peek(std::size_t ahead = 0) const {
    std::size_t i = pos_ + ahead;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  const Token& next() {
    const Token& t = peek();
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool at_end() const { return peek().kind == Tok::end; }
  bool is_punct(std::string_view p, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::punct && t.text == p;
  }
  bool is_ident(std::string_view word, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::ident && t.text == word;
  }
  bool accept_punct(std::string_view p) {
    if (!is_punct(p)) return false;
    next();
    return true;
  }
  bool accept_ident(std::string_view word) {
    if (!is_ident(word)) return false;
    next();
    return true;
  }
  // An error at the current token: "line L, column C: expected X, found Y".
  td::Error expected(std::string_view what) const;
  td::Result<void> expect_punct(std::string_view p);
  td::Result<void> expect_ident(std::string_view word);
  td::Result<std::string> expect_any_ident();
  td::Result<std::string> expect_string();

 private:
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
};

}  // namespace td::authz::cedar
