#pragma once
// The shallow tokenizer of test scripts and the token walks the script
// check's rules share.
//
// It knows strings, comments, regular-expression literals, template
// literals, identifiers, numbers and one-character punctuation, and counts
// lines. It builds no syntax tree, knows no operator of more than one
// character but `?.`, and does not tell keywords from other identifiers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"

namespace td::runner {

enum class ScriptTokenKind {
  Ident,  // identifiers and keywords alike
  Punct,  // one character that is not white space, or `?.`
  Str,    // a single- or double-quoted string literal
  Other,  // numbers, regular expressions, the pieces of template literals
};

struct ScriptToken {
  ScriptTokenKind kind = ScriptTokenKind::Other;
  // Ident: the name; Punct: the character(s); Str: the content unescaped;
  // Other: none.
  std::optional<std::string> text;
  std::uint32_t line = 1;  // where the token starts

  friend bool operator==(const ScriptToken&, const ScriptToken&) = default;
};

struct ScriptTokenError {
  std::uint32_t line = 1;
  std::string message;  // "unterminated string", "unterminated regular
                        // expression" or "unterminated template literal"

  friend bool operator==(const ScriptTokenError&, const ScriptTokenError&) = default;
};

using ScriptTokens = std::vector<ScriptToken>;

// The tokens in source order, or the first error.
td::Result<ScriptTokens, ScriptTokenError> tokenize_script(std::string_view script);

// Token ranges: first index inclusive, end exclusive.
using TokenRange = std::pair<std::size_t, std::size_t>;

// The walks below never fail: where the shape they look for is missing they
// give nothing. A bracket is a Punct `(`, `[` or `{` (opening) or `)`, `]`,
// `}` (closing); the sorts are not matched against each other.

// The index of the token that closes the bracket at `open`.
std::optional<std::size_t> matching_close(const ScriptTokens& tokens, std::size_t open);

// The non-empty comma-separated items between the bracket at `open` and
// its close.
std::vector<TokenRange> split_bracket_items(const ScriptTokens& tokens, std::size_t open);

// The keys of the object literal whose `{` is at `open`: plain, quoted and
// shorthand, never those of nested objects.
std::vector<std::string> object_literal_keys(const ScriptTokens& tokens, std::size_t open);

// The string given to `key` in the object literal at `open`, when it is a
// single string literal.
std::optional<std::string> object_literal_string_value(const ScriptTokens& tokens,
                                                       std::size_t open, std::string_view key);

// The string literals that form the second argument of the call whose `(`
// is at `open`: one string, or the strings of an array literal.
std::vector<std::string> second_argument_strings(const ScriptTokens& tokens, std::size_t open);

}  // namespace td::runner
