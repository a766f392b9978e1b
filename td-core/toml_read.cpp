#include "td-core/toml_read.hpp"
#include "td-core/result.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace td::core {
namespace {

// ---------------------------------------------------------------------------
// Nesting pre-check.
//
// The TOML library builds and frees tables recursively, and a dotted key or
// table header of a few hundred thousand segments ("a.a.a…") overflows the
// stack. Before the library sees a text, this scanner measures how deep its
// keys, arrays and inline tables go (the top table is depth 0, as in the
// callers' own conversions), and refuses texts deeper than the library's
// own limit on nested values (kTomlReaderMaxDepth). Shallower texts are
// left to the parser and the callers, so the messages users see do not
// change.
//
// The scanner follows the TOML grammar as the library reads it (TOML 1.1
// forms included) closely enough to tell keys from string contents: it
// takes every text the library takes, so where it loses track the text
// does not parse, and the library stops there or before. It stops there
// too: a scanner that carried on at the next line could read as keys what
// the library reads as a string, and the other way round.
//
// It also refuses, as syntax errors, two invalid forms on which the
// library's release build has undefined behaviour (it assumes they cannot
// occur): an array element starting with "}", and a table header whose key
// starts with anything but a bare-key character or a quote ("[!]", "[.]",
// "[" and a line break). And it refuses "+" in a bare key, which the
// library takes with its TOML 1.1 forms on although TOML 1.1 has no such key
// (its other extras, hexadecimal floats and non-ASCII bare keys, fail the
// checks of bare values and characters below).

struct ScanOutcome {
  enum class Kind { ok, too_deep, refused };
  Kind kind = Kind::ok;
  std::string message;     // refused
  std::size_t offset = 0;  // refused: where in the text
};

bool is_bare(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// ---------------------------------------------------------------------------
// Bare values.
//
// The library picks a value's kind from the first characters it sees and
// then assumes the rest fits (a digit after a date's "T", a digit after a
// sign, ...). Its release build has undefined behaviour where the text
// does not, so every value that is not a string, array or inline table is
// checked against TOML's forms first; what fits none is refused as the
// syntax error it is.

bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// Digits with single underscores between them; consumes them.
bool take_digits(std::string_view& s, bool (*is)(char)) {
  if (s.empty() || !is(s.front())) return false;
  s.remove_prefix(1);
  while (!s.empty()) {
    if (s.front() == '_') {
      if (s.size() < 2 || !is(s[1])) return false;
      s.remove_prefix(2);
    } else if (is(s.front())) {
      s.remove_prefix(1);
    } else {
      break;
    }
  }
  return true;
}

// Exactly `n` decimal digits; consumes them.
bool take_fixed(std::string_view& s, std::size_t n) {
  if (s.size() < n) return false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!is_dec(s[k])) return false;
  }
  s.remove_prefix(n);
  return true;
}

bool take_char(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

bool is_number(std::string_view s) {
  const bool sign = !s.empty() && (s.front() == '+' || s.front() == '-');
  if (sign) s.remove_prefix(1);
  if (s == "inf" || s == "nan") return true;
  if (!sign && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    const char base = s[1];
    s.remove_prefix(2);
    return take_digits(s, base == 'x' ? is_hex : base == 'o' ? is_oct : is_bin) && s.empty();
  }
  if (s.starts_with('0')) {
    s.remove_prefix(1);
  } else if (!take_digits(s, is_dec)) {
    return false;
  }
  if (take_char(s, '.') && !take_digits(s, is_dec)) return false;
  if (!s.empty() && (s.front() == 'e' || s.front() == 'E')) {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (!take_digits(s, is_dec)) return false;
  }
  return s.empty();
}

// HH:MM, seconds and their fraction optional.
bool take_time(std::string_view& s) {
  if (!take_fixed(s, 2) || !take_char(s, ':') || !take_fixed(s, 2)) return false;
  if (take_char(s, ':')) {
    if (!take_fixed(s, 2)) return false;
    if (take_char(s, '.') && !take_fixed(s, 1)) return false;
    while (!s.empty() && is_dec(s.front())) s.remove_prefix(1);
  }
  return true;
}

bool is_date_or_time(std::string_view s) {
  std::string_view rest = s;
  if (!(take_fixed(rest, 4) && take_char(rest, '-') && take_fixed(rest, 2) &&
        take_char(rest, '-') && take_fixed(rest, 2))) {
    return take_time(s) && s.empty();
  }
  if (rest.empty()) return true;
  if (rest.front() != 'T' && rest.front() != 't' && rest.front() != ' ') return false;
  rest.remove_prefix(1);
  if (!take_time(rest)) return false;
  if (take_char(rest, 'Z') || take_char(rest, 'z')) return rest.empty();
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    rest.remove_prefix(1);
    return take_fixed(rest, 2) && take_char(rest, ':') && take_fixed(rest, 2) && rest.empty();
  }
  return rest.empty();
}

bool is_scalar(std::string_view s) {
  return s == "true" || s == "false" || is_number(s) || is_date_or_time(s);
}

std::string scalar_refusal(std::string_view text) {
  const bool printable = text.size() <= 40 && std::all_of(text.begin(), text.end(), [](char c) {
                           return c >= 0x20 && c < 0x7F;
                         });
  return printable ? fmt::format("invalid value '{}'", text) : std::string("invalid value");
}

class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : s_(text) {}

  ScanOutcome scan() {
    if (starts("\xEF\xBB\xBF")) i_ += 3;  // the parser skips a byte order mark too
    std::size_t header_depth = 0;
    while (true) {
      skip_blank_lines();
      if (at_end()) return {};
      const Status st = statement(header_depth);
      if (st == Status::TooDeep) return {ScanOutcome::Kind::too_deep, {}, 0};
      if (st == Status::Refused) return {ScanOutcome::Kind::refused, refusal_, i_};
      // The library stops at the same place or before it.
      if (st == Status::Lost) return {};
    }
  }

 private:
  enum class Status { Ok, Lost, TooDeep, Refused };

  Status refuse(std::string message) {
    refusal_ = std::move(message);
    return Status::Refused;
  }

  bool at_end() const { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool starts(std::string_view t) const { return s_.substr(i_, t.size()) == t; }

  void skip_ws() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) ++i_;
  }
  void skip_line() {
    while (!at_end() && peek() != '\n') ++i_;
  }
  void skip_comment() {
    if (peek() == '#') skip_line();
  }
  // White space, comments and line breaks: between statements and inside arrays.
  void skip_blank_lines() {
    while (!at_end()) {
      const char c = peek();
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i_;
      } else if (c == '#') {
        skip_line();
      } else {
        return;
      }
    }
  }
  bool end_of_line() {
    skip_ws();
    skip_comment();
    if (at_end()) return true;
    if (peek() == '\r') ++i_;
    if (peek() == '\n') {
      ++i_;
      return true;
    }
    return false;
  }

  // One-line strings; `i_` is on the opening quote.
  bool basic_string() {
    ++i_;
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') return false;
      ++i_;
      if (c == '\\') {
        if (at_end()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  bool literal_string() {
    ++i_;
    while (!at_end()) {
      const char c = peek();
      if (c == '\n') return false;
      ++i_;
      if (c == '\'') return true;
    }
    return false;
  }
  // Multi-line strings; `i_` is on the opening triple quote. Up to two
  // quotes right before the closing three belong to the content.
  bool multiline_string(char quote, bool escapes) {
    i_ += 3;
    while (!at_end()) {
      const char c = peek();
      if (escapes && c == '\\') {
        i_ += 2;
        continue;
      }
      if (c == quote && peek(1) == quote && peek(2) == quote) {
        i_ += 3;
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // A possibly dotted key; counts its segments.
  bool key(std::size_t& segments) {
    segments = 0;
    while (true) {
      skip_ws();
      if (peek() == '"') {
        if (!basic_string()) return false;
      } else if (peek() == '\'') {
        if (!literal_string()) return false;
      } else if (is_bare(peek())) {
        while (!at_end() && is_bare(peek())) ++i_;
      } else {
        if (peek() == '+') refusal_ = "'+' is not allowed in a bare key";
        return false;
      }
      // The library in its TOML 1.1 mode also takes "+" in bare keys,
      // which TOML 1.1 does not have.
      if (peek() == '+') {
        refusal_ = "'+' is not allowed in a bare key";
        return false;
      }
      ++segments;
      if (segments > kTomlReaderMaxDepth) return true;  // the caller sees the depth
      skip_ws();
      if (peek() != '.') return true;
      ++i_;
    }
  }

  Status value(std::size_t depth) {
    if (depth > kTomlReaderMaxDepth) return Status::TooDeep;
    skip_ws();
    if (starts("\"\"\"")) return multiline_string('"', true) ? Status::Ok : Status::Lost;
    if (starts("'''")) return multiline_string('\'', false) ? Status::Ok : Status::Lost;
    if (peek() == '"') return basic_string() ? Status::Ok : Status::Lost;
    if (peek() == '\'') return literal_string() ? Status::Ok : Status::Lost;
    if (peek() == '[') return array(depth);
    if (peek() == '{') return inline_table(depth);
    // Numbers, booleans, dates and times: up to the next delimiter.
    const std::size_t start = i_;
    while (!at_end()) {
      const char c = peek();
      if (c == ',' || c == ']' || c == '}' || c == '\n' || c == '\r' || c == '#') break;
      ++i_;
    }
    if (i_ == start) return Status::Lost;
    auto text = s_.substr(start, i_ - start);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!is_scalar(text)) {
      i_ = start;
      return refuse(scalar_refusal(text));
    }
    return Status::Ok;
  }

  Status array(std::size_t depth) {
    ++i_;
    while (true) {
      skip_blank_lines();
      if (peek() == '}') return refuse("expected value or closing ']', saw '}'");
      if (peek() == ']') {
        ++i_;
        return Status::Ok;
      }
      if (const Status st = value(depth + 1); st != Status::Ok) return st;
      skip_blank_lines();
      if (peek() == ',') {
        ++i_;
      } else if (peek() == ']') {
        ++i_;
        return Status::Ok;
      } else {
        return Status::Lost;
      }
    }
  }

  // With TOML 1.1's line breaks, comments and trailing comma, as the
  // library reads them.
  Status inline_table(std::size_t depth) {
    ++i_;
    while (true) {
      skip_blank_lines();
      if (peek() == '}') {
        ++i_;
        return Status::Ok;
      }
      std::size_t segments = 0;
      if (!key(segments)) return refusal_.empty() ? Status::Lost : Status::Refused;
      if (depth + segments > kTomlReaderMaxDepth) return Status::TooDeep;
      skip_ws();
      if (peek() != '=') return Status::Lost;
      ++i_;
      if (const Status st = value(depth + segments); st != Status::Ok) return st;
      skip_blank_lines();
      if (peek() == ',') {
        ++i_;
      } else if (peek() == '}') {
        ++i_;
        return Status::Ok;
      } else {
        return Status::Lost;
      }
    }
  }

  Status statement(std::size_t& header_depth) {
    if (peek() == '[') {
      const bool array_header = peek(1) == '[';
      i_ += array_header ? 2 : 1;
      skip_ws();
      if (!at_end() && !is_bare(peek()) && peek() != '"' && peek() != '\'' && peek() != ']' &&
          (array_header || peek() != '[')) {
        return refuse("expected a bare or quoted key in the table header");
      }
      std::size_t segments = 0;
      if (!key(segments)) return refusal_.empty() ? Status::Lost : Status::Refused;
      // An array of tables adds the level of its elements.
      header_depth = segments + (array_header ? 1 : 0);
      if (header_depth > kTomlReaderMaxDepth) return Status::TooDeep;
      skip_ws();
      if (!starts(array_header ? "]]" : "]")) return Status::Lost;
      i_ += array_header ? 2 : 1;
      return end_of_line() ? Status::Ok : Status::Lost;
    }
    std::size_t segments = 0;
    if (!key(segments)) return refusal_.empty() ? Status::Lost : Status::Refused;
    if (header_depth + segments > kTomlReaderMaxDepth) return Status::TooDeep;
    skip_ws();
    if (peek() != '=') return Status::Lost;
    ++i_;
    if (const Status st = value(header_depth + segments); st != Status::Ok) return st;
    return end_of_line() ? Status::Ok : Status::Lost;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string refusal_;
};

// ---------------------------------------------------------------------------
// Characters the library cannot classify.
//
// The library's test for non-ASCII white space reaches an unreachable
// branch (undefined behaviour in its release build) for the code points
// below. It runs on every character outside strings and comments that it
// looks at as a possible separator, and inside multi-line basic strings on
// the characters after a backslash up to the first one that is not white
// space. TOML allows no non-ASCII character outside strings and comments,
// so those are refused whatever they are; after a backslash only the ones
// the library breaks on are.

bool breaks_whitespace_test(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// What the library takes for horizontal white space outside ASCII.
bool is_library_space(char32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// The code point at `i` and its length in bytes; a byte that starts no
// valid sequence is given as itself (the library refuses it later).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (b < 0x80 || i + n > s.size()) return {b, 1};
  char32_t c = b & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    const auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (next & 0x3F);
  }
  return {c, n};
}

// The refusal of the first such character, if any.
std::optional<ScanOutcome> unclassifiable_character(std::string_view s) {
  std::size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto starts = [&](std::string_view t) { return s.substr(i, t.size()) == t; };
  auto refused = [&](std::string message) {
    return ScanOutcome{ScanOutcome::Kind::refused, std::move(message), i};
  };
  while (i < s.size()) {
    const char c = s[i];
    if (c == '#') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (starts("\"\"\"")) {
      // A multi-line basic string: look after each backslash.
      i += 3;
      while (i < s.size() && !starts("\"\"\"")) {
        if (s[i] != '\\') {
          ++i;
          continue;
        }
        ++i;
        const std::size_t escaped = i;
        while (i < s.size()) {
          auto [cp, n] = code_point_at(s, i);
          if (cp != ' ' && cp != '\t' && cp != '\r' && cp != '\n' && !is_library_space(cp)) {
            if (breaks_whitespace_test(cp)) {
              return refused(fmt::format("unsupported character U+{:04X} after a backslash",
                                         static_cast<std::uint32_t>(cp)));
            }
            break;
          }
          i += n;
        }
        // An escape sequence's character (an escaped quote ends nothing);
        // after a line-ending backslash the text goes on as it is.
        if (i == escaped && i < s.size()) ++i;
      }
      i += 3;
      while (i < s.size() && s[i] == '"') ++i;
    } else if (starts("\'\'\'")) {
      const auto end = s.find("\'\'\'", i + 3);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 3;
      while (i < s.size() && s[i] == '\'') ++i;
    } else if (c == '"' || c == '\'') {
      // One-line strings end at their quote or, unterminated, at the line's
      // end, where the library stops.
      ++i;
      while (i < s.size() && s[i] != c && s[i] != '\n') i += (c == '"' && s[i] == '\\') ? 2 : 1;
      if (i >= s.size() || s[i] == '\n') return std::nullopt;
      ++i;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return refused("unexpected non-ASCII character outside a string or comment");
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

ScanOutcome scan_text(std::string_view text) {
  auto outcome = NestingScanner(text).scan();
  if (outcome.kind != ScanOutcome::Kind::ok) return outcome;
  if (auto refused = unclassifiable_character(text)) return std::move(*refused);
  return {};
}

// The position of a syntax error at `offset`: its line, and its column in
// characters as the library counts them (a byte that starts no valid
// sequence counts as one).
TomlReadError error_at(std::string message, std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line = static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n') + 1);
  const auto line_start = before.rfind('\n');
  std::uint32_t column = 1;
  for (std::size_t i = line_start == std::string_view::npos ? 0 : line_start + 1; i < offset;
       ++column)
    i += code_point_at(text, i).second;
  return TomlReadError{std::move(message), line, column, offset};
}

// The byte offset of the library's position: the start of its line, then
// column - 1 characters on, never past the line's end.
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
  std::size_t pos = 0;
  for (std::size_t at = 1; at < line && pos < text.size(); ++at) {
    const auto nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  for (std::size_t at = 1; at < column && pos < text.size() && text[pos] != '\n'; ++at)
    pos += code_point_at(text, pos).second;
  return std::min(pos, text.size());
}

}  // namespace

td::Result<toml::table, TomlReadError> read_toml_guarded(std::string_view text,
                                                         std::size_t reported_depth) {
  const auto outcome = scan_text(text);
  if (outcome.kind == ScanOutcome::Kind::too_deep) {
    return std::unexpected(TomlReadError{fmt::format("nesting deeper than {}", reported_depth),
                                         std::nullopt, std::nullopt, std::nullopt});
  }
  if (outcome.kind == ScanOutcome::Kind::refused)
    return std::unexpected(error_at(outcome.message, text, outcome.offset));
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    TomlReadError error{std::string(e.description()), std::nullopt, std::nullopt, std::nullopt};
    if (at.line > 0) {
      error.line = static_cast<std::uint32_t>(at.line);
      error.column = static_cast<std::uint32_t>(at.column);
      error.offset = offset_of(text, at.line, at.column);
    }
    return std::unexpected(std::move(error));
  }
}

td::Result<toml::table, TomlReadError> read_toml(std::string_view text) {
  return read_toml_guarded(text, kTomlReaderMaxDepth);
}

}  // namespace td::core
