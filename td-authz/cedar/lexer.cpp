/*
 * Turns policy or schema text into a flat token list in one left-to-right pass, and supplies the
 * error-building half of TokenCursor that walks such a list. Each loop round in tokenize skips
 * blanks or a comment, or emits one token stamped with its line and column; the first bad
 * character or literal ends the pass with an error. The closing Tok::end matters to the cursor,
 * whose peek falls back to the last token and so needs a list that is never empty.
 */
#include "td-authz/cedar/lexer.hpp"

#include <fmt/format.h>

#include "td-core/unicode.hpp"

namespace td::authz::cedar {
namespace {

bool ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::string where(const Token& t) { return fmt::format("line {}, column {}", t.line, t.column); }

// Slot text is stored without its question mark, so it is put back here. Strings show their
// resolved text, not the escapes as written.
std::string describe(const Token& t) {
  switch (t.kind) {
    case Tok::end: return "end of input";
    case Tok::string: return fmt::format("string \"{}\"", t.text);
    case Tok::slot: return "?" + t.text;
    default: return "`" + t.text + "`";
  }
}

td::Result<std::vector<Token>> tokenize(std::string_view src) {
  std::vector<Token> out;
  int line = 1;
  std::size_t line_start = 0;
  std::size_t i = 0;
  // Columns count bytes from 1: with line_start 10, offset 16 is column 7.
  auto column = [&](std::size_t at) { return static_cast<int>(at - line_start) + 1; };
  auto fail_at = [&](std::size_t at, std::string_view what) {
    return td::fail(fmt::format("line {}, column {}: {}", line, column(at), what));
  };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      ++line;
      line_start = ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    // Stops in front of the newline so that the branch above still counts the line. A single slash
    // falls through to the unexpected character error.
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      while (i < src.size() && src[i] != '\n') ++i;
      continue;
    }
    std::size_t start = i;
    if (ident_start(c)) {
      while (i < src.size() && ident_char(src[i])) ++i;
      out.push_back({Tok::ident, std::string(src.substr(start, i - start)), line, column(start)});
      continue;
    }
    // Digits stay text and no range is checked here. A minus sign is a separate token, and `12ab`
    // splits into an integer and an identifier.
    if (c >= '0' && c <= '9') {
      while (i < src.size() && src[i] >= '0' && src[i] <= '9') ++i;
      out.push_back({Tok::integer, std::string(src.substr(start, i - start)), line, column(start)});
      continue;
    }
    if (c == '"') {
      std::string text;
      ++i;
      bool closed = false;
      while (i < src.size()) {
        char d = src[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // A raw newline may not appear in a string. Since no string spans lines, `line` and
        // `line_start` still belong to the opening quote when errors or the token are built.
        if (d == '\n') break;
        if (d != '\\') {
          text += d;
          ++i;
          continue;
        }
        if (i + 1 >= src.size()) break;
        char e = src[i + 1];
        // Steps past the backslash and the escape letter, so i - 2 in the messages below points at
        // the backslash.
        i += 2;
        switch (e) {
          case 'n': text += '\n'; break;
          case 'r': text += '\r'; break;
          case 't': text += '\t'; break;
          case '0': text += '\0'; break;
          case '\\': text += '\\'; break;
          case '"': text += '"'; break;
          case '\'': text += '\''; break;
          case 'u': {
            if (i >= src.size() || src[i] != '{') return fail_at(i - 2, "invalid unicode escape");
            std::size_t close = src.find('}', i);
            if (close == std::string_view::npos || close == i + 1 || close - i - 1 > 6)
              return fail_at(i - 2, "invalid unicode escape");
            char32_t cp = 0;
            for (std::size_t k = i + 1; k < close; ++k) {
              char h = src[k];
              int v = h >= '0' && h <= '9'   ? h - '0'
                      : h >= 'a' && h <= 'f' ? h - 'a' + 10
                      : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                             : -1;
              if (v < 0) return fail_at(i - 2, "invalid unicode escape");
              cp = cp * 16 + static_cast<char32_t>(v);
            }
            // Surrogates and values past the Unicode range are not scalar values and have no valid
            // UTF-8 form.
            if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
              return fail_at(i - 2, "invalid unicode escape");
            core::append_utf8(text, cp);
            i = close + 1;
            break;
          }
          default: return fail_at(i - 2, fmt::format("invalid escape \\{}", e));
        }
      }
      if (!closed) return fail_at(start, "unterminated string");
      out.push_back({Tok::string, std::move(text), line, column(start)});
      continue;
    }
    // A question mark not followed by an identifier start stays punctuation, as in the schema's
    // `boss?:`.
    if (c == '?' && i + 1 < src.size() && ident_start(src[i + 1])) {
      ++i;
      while (i < src.size() && ident_char(src[i])) ++i;
      out.push_back(
          {Tok::slot, std::string(src.substr(start + 1, i - start - 1)), line, column(start)});
      continue;
    }
    // Pairs are tried before single characters, otherwise `<=` would split into `<` and `=`. A
    // lone `&` or `|` matches neither list and is an error.
    static constexpr std::string_view two[] = {"::", "==", "!=", "<=", ">=", "&&", "||"};
    bool matched = false;
    for (auto p : two) {
      if (src.substr(i, 2) == p) {
        out.push_back({Tok::punct, std::string(p), line, column(start)});
        i += 2;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    static constexpr std::string_view one = "()[]{},;:.<>!-+*=@?";
    if (one.find(c) != std::string_view::npos) {
      out.push_back({Tok::punct, std::string(1, c), line, column(start)});
      ++i;
      continue;
    }
    return fail_at(start, fmt::format("unexpected character `{}`", c));
  }
  out.push_back({Tok::end, "", line, column(i)});
  return out;
}

// Only builds the error; the cursor does not move, so a failed expect_ call leaves the offending
// token current.
td::Error TokenCursor::expected(std::string_view what) const {
  const Token& t = peek();
  return td::Error{{}, fmt::format("{}: expected {}, found {}", where(t), what, describe(t))};
}

td::Result<void> TokenCursor::expect_punct(std::string_view p) {
  if (accept_punct(p)) return {};
  return std::unexpected(expected(fmt::format("`{}`", p)));
}

td::Result<void> TokenCursor::expect_ident(std::string_view word) {
  if (accept_ident(word)) return {};
  return std::unexpected(expected(fmt::format("`{}`", word)));
}

// Keywords have the same token kind as identifiers, so they are accepted here too.
td::Result<std::string> TokenCursor::expect_any_ident() {
  if (peek().kind != Tok::ident) return std::unexpected(expected("an identifier"));
  return next().text;
}

td::Result<std::string> TokenCursor::expect_string() {
  if (peek().kind != Tok::string) return std::unexpected(expected("a string"));
  return next().text;
}

}  // namespace td::authz::cedar
