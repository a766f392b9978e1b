#pragma once
// Glob patterns: "*" any run, "?" one character, "[...]" / "[!...]" a class
// with ranges, "\" escapes the next character. A pattern matches the whole
// text; patterns and texts are read as Unicode characters (UTF-8).

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "td-core/result.hpp"

namespace td::core {

struct GlobRange {
  char32_t low;
  char32_t high;
  friend bool operator==(const GlobRange&, const GlobRange&) = default;
};

struct GlobChar {
  char32_t c;
  friend bool operator==(const GlobChar&, const GlobChar&) = default;
};
struct GlobAny {
  friend bool operator==(const GlobAny&, const GlobAny&) = default;
};
struct GlobStar {
  friend bool operator==(const GlobStar&, const GlobStar&) = default;
};
struct GlobClass {
  std::vector<GlobRange> ranges;  // in the order written; a single member is (c, c)
  bool negated = false;
  friend bool operator==(const GlobClass&, const GlobClass&) = default;
};

using GlobToken = std::variant<GlobChar, GlobAny, GlobStar, GlobClass>;

struct GlobPattern {
  std::string source;  // the text as given, for showing, storing and comparing
  std::vector<GlobToken> tokens;

  // Patterns compile deterministically, so the source decides equality.
  friend bool operator==(const GlobPattern& a, const GlobPattern& b) {
    return a.source == b.source;
  }
};

// Fails with "unterminated [", "reversed range {low}-{high}" or
// "trailing backslash".
Result<GlobPattern> compile_glob_pattern(std::string_view pattern);

// Whole-text match. With `fold_ascii_case`, ASCII letters match regardless
// of case; all other characters compare exactly.
bool glob_matches(const GlobPattern& pattern, std::string_view text, bool fold_ascii_case = false);

// A PostgreSQL regular expression (for "~" / "~*") that accepts exactly the
// texts the pattern matches. Every literal is written as \UXXXXXXXX, so no
// pattern character acts as regular-expression syntax.
std::string glob_to_postgres_regex(const GlobPattern& pattern);

// The same in a plain dialect for outside services; nothing when the pattern
// holds a character that dialect cannot carry (non-printable or non-ASCII,
// or a class bound among \ [ ] ^ -).
std::optional<std::string> glob_to_plain_regex(const GlobPattern& pattern);

}  // namespace td::core
