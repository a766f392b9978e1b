#pragma once
// Tokens of the Alloy configuration language. The lexer reads the whole
// input at once and stops at the first error; every error of the lexer and
// the parser carries the line and column of the offending byte.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/result.hpp"

namespace td::alloy {

enum class AlloyTokenKind { Identifier, String, Number, Punctuation, EndOfFile };

struct AlloyToken {
  AlloyTokenKind kind = AlloyTokenKind::EndOfFile;
  // Identifier text, decoded string value, number lexeme or operator text;
  // empty for EndOfFile.
  std::string payload;
  std::size_t start = 0;
  std::size_t end = 0;
  // A line break lies between the previous token and this one (always true
  // for the first token).
  bool newline_before = false;

  friend bool operator==(const AlloyToken&, const AlloyToken&) = default;
};

// A line comment: `start` is the offset of its "//"; `text` follows it with
// one leading space and all trailing white space removed.
struct AlloyComment {
  std::size_t start = 0;
  std::string text;

  friend bool operator==(const AlloyComment&, const AlloyComment&) = default;
};

struct AlloyParseError {
  std::string message;
  std::size_t line = 1;    // 1-based
  std::size_t column = 1;  // 1-based, in characters

  // "line:column: message"
  std::string display() const;

  friend bool operator==(const AlloyParseError&, const AlloyParseError&) = default;
};

struct AlloyTokens {
  std::vector<AlloyToken> tokens;  // ends with exactly one EndOfFile token
  std::vector<AlloyComment> comments;
};

Result<AlloyTokens, AlloyParseError> tokenize_alloy(std::string_view source);

// The error at byte `offset` of `source` (clamped to the input, moved back to
// the first byte of the character it falls in).
AlloyParseError alloy_error_at(std::string_view source, std::size_t offset, std::string message);

// The character classes of identifiers.
bool is_alloy_identifier_start(char32_t cp);
bool is_alloy_identifier_continue(char32_t cp);

}  // namespace td::alloy
