#pragma once
// Reads Logstash pipeline text into the syntax tree, then checks the tree
// for what a pipeline may not hold (quoted plugin names, differing codec
// blocks, repeated hash keys or plugin ids, bad numbers, mixed xor/nand,
// a non-selector on the left of a match).
//
// An ordered-choice parser with backtracking: a syntax error names every
// token expected at the furthest position any attempt reached. Nesting is
// bounded so that hostile input cannot exhaust the stack.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "td-core/result.hpp"
#include "td-lscl/ast.hpp"

namespace td::lscl {

// Blocks, plugin bodies, arrays, hashes, parenthesised conditions and
// method-call arguments each open one level; far above what the renderer
// writes.
inline constexpr std::size_t kMaxLsNesting = 100;

struct LsParseError {
  std::string message;
  unsigned line = 1;    // 1 + LF bytes before the error point
  unsigned column = 1;  // 1 + characters since the last LF
  unsigned offset = 0;  // the error position clamped to the text, in bytes

  // "{message} at line {line}, column {column}"
  std::string display() const;

  friend bool operator==(const LsParseError&, const LsParseError&) = default;
};

// A whole pipeline. support_escapes says whether string ids are compared
// with their escapes processed.
Result<LsConfig, LsParseError> parse_ls_config(std::string_view text, bool support_escapes);

struct LsConditionText {
  std::string text;       // the condition without surrounding layout
  std::size_t start = 0;  // where it starts in the given text
};

// One condition, checked, surrounded by optional layout only.
Result<LsConditionText, LsParseError> parse_ls_condition(std::string_view text);

// The attributes of one plugin body (possibly none), value checks only.
Result<std::vector<LsAttribute>, LsParseError> parse_ls_attributes(std::string_view text);

}  // namespace td::lscl
