#pragma once
// A narrow, strict reader of small JSON texts, for the few members a
// caller wants out of a payload that is read once and dropped. It builds
// no value tree: strings come back as views of their bytes between the
// quotes. It accepts a subset of JSON only; whatever it is not sure of
// (a number with a fraction or an exponent or of many digits, an escape
// in a member name, a lone surrogate, deep nesting, any syntax fault)
// makes it give up, and the caller then reads the text as a whole
// document instead. So a text it reads to the end is valid JSON.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace td::llm {

// Whether the bytes are valid UTF-8 text.
bool valid_utf8(std::string_view bytes);

// The first byte from `p` on that is a quote, a backslash or a control
// character, or `end`; sets `non_ascii` when it may have passed a byte of
// 0x80 or more. The bytes from `begin` (at or before `p`) to `end` are
// readable.
const char* skip_plain_json_bytes(const char* begin, const char* p, const char* end,
                                  bool& non_ascii);

// Appends `text` as a JSON string, exactly as core::append_json_string
// writes it.
void append_json_text(std::string& out, std::string_view text);
// The same without the quotes.
void append_json_chars(std::string& out, std::string_view text);

// Checks that `raw` is the body of one JSON string (what lies between
// its quotes) and appends its text to `text` and that text as
// append_json_chars writes it (never longer than `raw`) to `json`, in one
// pass; false when it is not (with part of it appended).
bool transcode_json_chars(std::string_view raw, std::string& text, std::string& json);

// The body of a JSON string (what lies between its quotes) found in a
// larger text by match_string_line, with the places of its escapes.
struct StringBody {
  static constexpr std::size_t MAX_ESCAPES = 32;
  const char* begin = nullptr;
  const char* end = nullptr;    // the closing quote
  const char* limit = nullptr;  // the end of the readable bytes after it
  // The backslash of each escape, while there are at most MAX_ESCAPES.
  const char* escapes[MAX_ESCAPES];
  std::size_t escape_count = 0;
  bool many_escapes = false;
  bool non_ascii = false;  // a byte of 0x80 or more may be in it

  std::string_view bytes() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// The length of the value at the start of `rest` made of `prefix`, the
// body of a string of at least one byte whose closing quote begins
// `suffix`, and `suffix`, when "\n\n" follows it in `rest` (`body` is
// then that string's); else 0. The body holds no control character, so
// when neither `prefix` nor `suffix` holds a line feed, the value holds
// none either.
std::size_t match_string_line(std::string_view rest, std::string_view prefix,
                              std::string_view suffix, StringBody& body);

// The room past a body's size that write_string_body may write over.
constexpr std::size_t STRING_BODY_SLACK = 16;

// What transcode_json_chars appends, for a body of at most MAX_ESCAPES
// escapes already checked as UTF-8: its text written at `text` (unless
// null) and its JSON at `json`, each with room for the body's size and
// STRING_BODY_SLACK more bytes, neither longer than the body. The JSON's
// length (and the text's in `text_size`), or npos when the body is no
// valid string body.
std::size_t write_string_body(const StringBody& body, char* text, char* json,
                              std::size_t& text_size);

// Appends the text of a string's bytes between its quotes, as JsonScan
// has checked them, with its escapes decoded.
void append_unescaped(std::string& out, std::string_view raw);

// One member value as the scanner saw it.
struct ScanSlot {
  enum class Kind { absent, null, string, integer, other };
  Kind kind = Kind::absent;
  std::string_view raw;  // a string's bytes between the quotes
  bool escaped = false;  // the string holds an escape
  std::int64_t integer = 0;

  bool is_string() const { return kind == Kind::string; }
  // A string written without escapes, equal to `text`.
  bool plain_equals(std::string_view text) const {
    return kind == Kind::string && !escaped && raw == text;
  }
};

class JsonScan {
 public:
  explicit JsonScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()), text_(text) {}

  // The next byte after white space, or 0 at the end.
  char peek() {
    space();
    return p_ == end_ ? '\0' : *p_;
  }

  // Reads an object, calling `on_member(name)` with the scanner at each
  // member's value; `on_member` reads or skips that value. False when
  // the scanner gave up.
  template <class F>
  bool object(F&& on_member) {
    if (peek() != '{' || ++depth_ > MAX_DEPTH) return false;
    ++p_;
    if (peek() == '}') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      std::string_view name;
      if (!key(name) || !on_member(name)) return false;
      if (!separator('}')) return false;
      if (closed_) break;
    }
    --depth_;
    return true;
  }

  // Reads an array, calling `on_element()` with the scanner at each
  // element.
  template <class F>
  bool array(F&& on_element) {
    if (peek() != '[' || ++depth_ > MAX_DEPTH) return false;
    ++p_;
    if (peek() == ']') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (!on_element()) return false;
      if (!separator(']')) return false;
      if (closed_) break;
    }
    --depth_;
    return true;
  }

  // Reads any value into `slot` (objects and arrays are checked and
  // skipped); gives up when the slot was filled before (a member named
  // twice).
  bool value_once(ScanSlot& slot) {
    if (slot.kind != ScanSlot::Kind::absent) return false;
    return value(slot);
  }

  bool value(ScanSlot& slot);
  bool skip() {
    ScanSlot ignored;
    return value(ignored);
  }

  // Reads a string at the scanner's place.
  bool string(ScanSlot& slot);

  // True at the end of the text (white space aside) once everything read
  // was accepted.
  bool finished() {
    if (peek() != '\0' || p_ != end_) return false;
    return !non_ascii_ || valid_utf8(text_);
  }

 private:
  static constexpr int MAX_DEPTH = 16;

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool key(std::string_view& name) {
    ScanSlot slot;
    if (peek() != '"' || !string(slot) || slot.escaped) return false;
    name = slot.raw;
    if (peek() != ':') return false;
    ++p_;
    return true;
  }
  // After a member or element: a comma, or the closing bracket (then
  // `closed_` is set).
  bool separator(char close) {
    const char c = peek();
    if (c != ',' && c != close) return false;
    ++p_;
    closed_ = c == close;
    return true;
  }
  bool escape();
  bool hex4(unsigned& code);
  bool number(ScanSlot& slot);
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  const char* p_;
  const char* end_;
  std::string_view text_;
  int depth_ = 0;
  bool non_ascii_ = false;
  bool closed_ = false;
};

}  // namespace td::llm
