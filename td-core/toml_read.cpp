#include "td-core/toml_read.hpp"
#include "td-core/result.hpp"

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
// The scanner follows the TOML grammar closely enough to tell keys from
// string contents; where it loses track (only in text that will not parse
// anyway) it carries on at the next line.

class NestingScanner {
 public:
  explicit NestingScanner(std::string_view text) : s_(text) {}

  // True when some value lies deeper than kTomlReaderMaxDepth.
  bool too_deep() {
    if (starts("\xEF\xBB\xBF")) i_ += 3;  // the parser skips a byte order mark too
    std::size_t header_depth = 0;
    while (true) {
      skip_blank_lines();
      if (at_end()) return false;
      const Status st = statement(header_depth);
      if (st == Status::TooDeep) return true;
      if (st == Status::Lost) skip_line();
    }
  }

 private:
  enum class Status { Ok, Lost, TooDeep };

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

  static bool is_bare(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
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
    return i_ > start ? Status::Ok : Status::Lost;
  }

  Status array(std::size_t depth) {
    ++i_;
    while (true) {
      skip_blank_lines();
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

  Status inline_table(std::size_t depth) {
    ++i_;
    skip_ws();
    if (peek() == '}') {
      ++i_;
      return Status::Ok;
    }
    while (true) {
      std::size_t segments = 0;
      if (!key(segments)) return Status::Lost;
      if (depth + segments > kTomlReaderMaxDepth) return Status::TooDeep;
      skip_ws();
      if (peek() != '=') return Status::Lost;
      ++i_;
      if (const Status st = value(depth + segments); st != Status::Ok) return st;
      skip_ws();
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
      std::size_t segments = 0;
      if (!key(segments)) return Status::Lost;
      // An array of tables adds the level of its elements.
      header_depth = segments + (array_header ? 1 : 0);
      if (header_depth > kTomlReaderMaxDepth) return Status::TooDeep;
      skip_ws();
      if (!starts(array_header ? "]]" : "]")) return Status::Lost;
      i_ += array_header ? 2 : 1;
      return end_of_line() ? Status::Ok : Status::Lost;
    }
    std::size_t segments = 0;
    if (!key(segments)) return Status::Lost;
    if (header_depth + segments > kTomlReaderMaxDepth) return Status::TooDeep;
    skip_ws();
    if (peek() != '=') return Status::Lost;
    ++i_;
    if (const Status st = value(header_depth + segments); st != Status::Ok) return st;
    return end_of_line() ? Status::Ok : Status::Lost;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool nesting_too_deep(std::string_view text) { return NestingScanner(text).too_deep(); }

}  // namespace

td::Result<toml::table, TomlReadError> read_toml_guarded(std::string_view text,
                                                         std::size_t reported_depth) {
  if (nesting_too_deep(text)) {
    return std::unexpected(
        TomlReadError{fmt::format("nesting deeper than {}", reported_depth), std::nullopt});
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::optional<std::uint32_t> line;
    if (e.source().begin.line > 0) line = static_cast<std::uint32_t>(e.source().begin.line);
    return std::unexpected(TomlReadError{std::string(e.description()), line});
  }
}

td::Result<toml::table, TomlReadError> read_toml(std::string_view text) {
  return read_toml_guarded(text, kTomlReaderMaxDepth);
}

}  // namespace td::core
