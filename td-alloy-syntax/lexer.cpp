/*
 * Turns source text into a flat token list with the line comments kept beside it, and turns byte
 * offsets into lines and columns for errors. tokenize_alloy makes one Lexer and calls run, which
 * first checks the whole text for well-formed UTF-8 and then picks a scanner by the character at
 * pos_. A scanner moves pos_ past what it read and, for a token, calls emit, which hands over and
 * clears the newline_ flag that line feeds set. Failures pass through alloy_error_at, which the
 * parser shares, so both report positions the same way.
 */
#include "td-alloy-syntax/lexer.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::alloy {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ascii_identifier_continue(char c) {
  return is_ascii_identifier_start(c) || is_ascii_digit(c);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character between single quotes, escaped for a message.
std::string debug_char(char32_t cp) {
  switch (cp) {
    case U'\'': return "'\\''";
    case U'\\': return "'\\\\'";
    case U'"': return "'\"'";
    case U'\t': return "'\\t'";
    case U'\r': return "'\\r'";
    case U'\n': return "'\\n'";
    case U'\0': return "'\\0'";
    default: break;
  }
  std::string one;
  core::append_utf8(one, cp);
  // debug_quote decides what is printable; only its quotes differ.
  const std::string quoted = core::debug_quote(one);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only; later ones may be 0x80 to 0xbf. Raising lo for
    // 0xe0 and 0xf0 refuses encodings longer than needed, and lowering hi for 0xf4 stops at
    // U+10FFFF. For ED A0 80 the second byte is above 0x9f, so the offset of ED is returned.
    unsigned char lo = 0x80, hi = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;  // no surrogates
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xbf)) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

constexpr std::array<std::string_view, 6> kTwoCharOperators = {"==", "!=", "<=", ">=", "&&", "||"};
// A lone & or | is absent, so it ends as an illegal character; both exist only doubled.
constexpr std::string_view kOneCharOperators = "!%()*+,-./:<=>[]^{}";

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The order of the tests matters: comments and numbers such as .5 begin with characters that
  // punctuation would also accept, so they are tried first. Each branch must move pos_ or return,
  // or the loop would not end. Call it once, since the result is moved out of the object.
  Result<AlloyTokens, AlloyParseError> run() {
    if (const std::size_t bad = first_invalid_utf8(src_); bad != std::string_view::npos) {
      return fail(bad, "invalid UTF-8");
    }
    out_.tokens.reserve(src_.size() / 6 + 1);
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\f' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        newline_ = true;
      } else if (c == '/' && peek(1) == '/') {
        line_comment();
      } else if (c == '/' && peek(1) == '*') {
        if (!block_comment()) return fail(pos_, "comment not terminated");
      } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(1)))) {
        if (auto r = number(); !r) return std::unexpected(r.error());
      } else if (c == '"') {
        if (auto r = quoted_string(); !r) return std::unexpected(r.error());
      } else if (c == '`') {
        if (auto r = raw_string(); !r) return std::unexpected(r.error());
      } else if (is_ascii_identifier_start(c)) {
        identifier();
      } else if (!punctuation()) {
        // Decoding advances a copy, because pos_ must still stand on the character's first byte
        // for identifier or for the error.
        std::size_t next = pos_;
        const char32_t cp = core::next_code_point(src_, next);
        if (is_alloy_identifier_start(cp)) {
          identifier();
        } else {
          return fail(pos_, "illegal character " + debug_char(cp));
        }
      }
    }
    out_.tokens.push_back(
        AlloyToken{AlloyTokenKind::EndOfFile, {}, src_.size(), src_.size(), true});
    return std::move(out_);
  }

 private:
  // Past the end this gives a NUL, which matches nothing the callers look for, so they need no
  // length check of their own.
  char peek(std::size_t ahead) const {
    return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0';
  }

  std::unexpected<AlloyParseError> fail(std::size_t offset, std::string message) const {
    return std::unexpected(alloy_error_at(src_, offset, std::move(message)));
  }

  // Call it after pos_ has moved past the token, because pos_ becomes the token's end.
  void emit(AlloyTokenKind kind, std::string payload, std::size_t start) {
    out_.tokens.push_back(AlloyToken{kind, std::move(payload), start, pos_, newline_});
    newline_ = false;
  }

  void line_comment() {
    const std::size_t start = pos_;
    std::size_t end = src_.find('\n', pos_);
    if (end == std::string_view::npos) end = src_.size();
    std::string_view text = src_.substr(start + 2, end - start - 2);
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    out_.comments.push_back(AlloyComment{start, std::string(core::trim_white_space_end(text))});
    pos_ = end;  // the line feed is read as white space
  }

  bool block_comment() {
    const std::size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return false;
    if (src_.substr(pos_, close - pos_).find('\n') != std::string_view::npos) newline_ = true;
    pos_ = close + 2;
    return true;
  }

  void identifier() {
    const std::size_t start = pos_;
    // The first character was checked by the caller. It must also count as a continuing character,
    // or the loop would stop before it and run would never advance.
    while (pos_ < src_.size()) {
      if (is_ascii_identifier_continue(src_[pos_])) {
        ++pos_;
        continue;
      }
      if (static_cast<unsigned char>(src_[pos_]) < 0x80) break;
      std::size_t next = pos_;
      const char32_t cp = core::next_code_point(src_, next);
      if (!is_alloy_identifier_continue(cp)) break;
      pos_ = next;
    }
    emit(AlloyTokenKind::Identifier, std::string(src_.substr(start, pos_ - start)), start);
  }

  // Digits are optional on either side of the dot, so 1. and .5 both pass, while 1.2.3 gives 1.2
  // and then .3. A sign in front is not read here; it becomes its own token. The lexeme is kept as
  // text, so a huge number cannot overflow.
  Result<void, AlloyParseError> number() {
    const std::size_t start = pos_;
    while (is_ascii_digit(peek(0))) ++pos_;
    if (peek(0) == '.') {
      ++pos_;
      while (is_ascii_digit(peek(0))) ++pos_;
    }
    if (peek(0) == 'e' || peek(0) == 'E') {
      ++pos_;
      if (peek(0) == '+' || peek(0) == '-') ++pos_;
      if (!is_ascii_digit(peek(0))) return fail(start, "exponent has no digits");
      while (is_ascii_digit(peek(0))) ++pos_;
    }
    emit(AlloyTokenKind::Number, std::string(src_.substr(start, pos_ - start)), start);
    return {};
  }

  // Reads `count` digits of `base` after the escape letter at pos_; the
  // value, or -1 when a digit is missing.
  std::int64_t escape_digits(std::size_t count, int base) {
    // Eight hex digits reach at most 0xffffffff, which fits without overflow and cannot be
    // mistaken for -1.
    std::int64_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const int d = hex_value(peek(0));
      if (d < 0 || d >= base) return -1;
      value = value * base + d;
      ++pos_;
    }
    return value;
  }

  // An unclosed string is reported at its opening quote, a bad escape at its backslash. A raw line
  // feed ends the attempt, while raw tabs and carriage returns are copied as they are.
  Result<void, AlloyParseError> quoted_string() {
    const std::size_t start = pos_;
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= src_.size()) return fail(start, "string literal not terminated");
      const char c = src_[pos_];
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\n') return fail(start, "string literal not terminated");
      if (c != '\\') {
        // Copy the run up to the next byte that needs a look.
        std::size_t run = pos_ + 1;
        while (run < src_.size() && src_[run] != '"' && src_[run] != '\\' && src_[run] != '\n') {
          ++run;
        }
        value.append(src_.substr(pos_, run - pos_));
        pos_ = run;
        continue;
      }
      const std::size_t backslash = pos_;
      if (pos_ + 1 >= src_.size()) return fail(start, "string literal not terminated");
      const char e = src_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'v': value += '\v'; break;
        case 'x':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
          std::int64_t v;
          if (e == 'x') {
            v = escape_digits(2, 16);
          } else {
            // The first octal digit is already in e and weighs 64: for \101 the other two give 1,
            // plus 1 * 64 makes 65, the letter A.
            v = escape_digits(2, 8);
            if (v >= 0) v += (e - '0') * 64;
          }
          if (v < 0) return fail(backslash, "illegal character in escape sequence");
          // A higher value would put a lone byte into the payload that is not UTF-8 by itself. The
          // limit also makes the cast to char lossless.
          if (v > 0x7f) return fail(backslash, "byte escapes above 0x7f are not supported");
          value += static_cast<char>(v);
          break;
        }
        case 'u':
        case 'U': {
          const std::int64_t v = escape_digits(e == 'u' ? 4 : 8, 16);
          if (v < 0) return fail(backslash, "illegal character in escape sequence");
          if ((v >= 0xd800 && v <= 0xdfff) || v > 0x10ffff) {
            return fail(backslash, "escape sequence is invalid Unicode code point");
          }
          core::append_utf8(value, static_cast<char32_t>(v));
          break;
        }
        default: return fail(backslash, "unknown escape sequence");
      }
    }
    emit(AlloyTokenKind::String, std::move(value), start);
    return {};
  }

  // Backslashes stay as written and carriage returns are dropped, so a body of a, CR, LF, b
  // becomes three characters. Its line feeds do not touch newline_, and the token's offsets still
  // cover the source bytes, backquotes included.
  Result<void, AlloyParseError> raw_string() {
    const std::size_t start = pos_;
    const std::size_t close = src_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return fail(start, "raw string literal not terminated");
    const std::string_view body = src_.substr(start + 1, close - start - 1);
    std::string value;
    value.reserve(body.size());
    for (std::size_t i = 0; i < body.size();) {
      const std::size_t cr = body.find('\r', i);
      const std::size_t stop = cr == std::string_view::npos ? body.size() : cr;
      value.append(body.substr(i, stop - i));
      i = stop == body.size() ? stop : stop + 1;
    }
    pos_ = close + 1;
    emit(AlloyTokenKind::String, std::move(value), start);
    return {};
  }

  // Two-character operators go first so that === splits into == and =. On false pos_ has not
  // moved, and run goes on to try the character as an identifier.
  bool punctuation() {
    const std::size_t start = pos_;
    for (std::string_view op : kTwoCharOperators) {
      if (src_[pos_] == op[0] && peek(1) == op[1]) {
        pos_ += 2;
        emit(AlloyTokenKind::Punctuation, std::string(op), start);
        return true;
      }
    }
    if (kOneCharOperators.find(src_[pos_]) != std::string_view::npos) {
      ++pos_;
      emit(AlloyTokenKind::Punctuation, std::string(1, src_[start]), start);
      return true;
    }
    return false;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  bool newline_ = true;
  AlloyTokens out_;
};

}  // namespace

std::string AlloyParseError::display() const {
  return fmt::format("{}:{}: {}", line, column, message);
}

bool is_alloy_identifier_start(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_';
  return core::is_alphabetic(cp);
}

// Digits outside ASCII are accepted inside a name, although number reads only ASCII ones.
bool is_alloy_identifier_continue(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' ||
           (cp >= '0' && cp <= '9');
  }
  return core::is_alphabetic(cp) || core::is_numeric(cp);
}

// Tokens and comments own copies of their text, so source need not outlive the call.
Result<AlloyTokens, AlloyParseError> tokenize_alloy(std::string_view source) {
  return Lexer(source).run();
}

AlloyParseError alloy_error_at(std::string_view source, std::size_t offset, std::string message) {
  if (offset > source.size()) offset = source.size();
  // Back to the lead byte of a character the offset falls inside.
  std::size_t lead = offset;
  // A character has at most three continuation bytes, so three steps back are enough. In é with
  // offset 1, the byte there is a continuation byte and the step lands on 0. The input may be
  // malformed, since the UTF-8 error comes through here too.
  for (int k = 0; k < 3 && lead > 0 && lead < source.size() &&
                  (static_cast<unsigned char>(source[lead]) & 0xc0) == 0x80;
       ++k) {
    --lead;
  }
  if (lead < source.size() && (static_cast<unsigned char>(source[lead]) & 0xc0) == 0xc0) {
    offset = lead;
  }
  const std::string_view before = source.substr(0, offset);
  std::size_t line = 1;
  for (char c : before) line += c == '\n';
  // Columns count characters after the last line feed, so a tab or a carriage return counts as
  // one. For offset 6 in aé€b, three characters precede it and the column is 4.
  const std::size_t line_start = before.rfind('\n');
  const std::string_view in_line =
      line_start == std::string_view::npos ? before : before.substr(line_start + 1);
  return AlloyParseError{std::move(message), line, 1 + core::count_code_points(in_line)};
}

}  // namespace td::alloy
