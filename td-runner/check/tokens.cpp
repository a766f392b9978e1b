/*
 * Turns a test script into a flat list of tokens and answers questions about that list by index.
 * Tokenizer::run repeats step until the text is used up; step looks at one character and either
 * skips it, emits a token or hands over to the reader for a string, comment, regular expression or
 * template piece. These share pos_ and line_, and the last emitted token decides whether a slash
 * divides or opens a regular expression, so tokens must be emitted in source order. The walks
 * after the class work on the finished list and do not go back to the script text.
 */
#include "td-runner/check/tokens.hpp"

#include <algorithm>
#include <array>

#include "td-core/unicode.hpp"
#include "td-spec/js_module/scan.hpp"

namespace td::runner {
namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Identifiers after which a slash starts a regular expression.
constexpr std::array<std::string_view, 11> kRegexAfter = {
    "new", "case", "else", "void", "throw", "return", "typeof", "delete", "do", "in", "of"};

// Reads characters with peek and at_char of the module scan's ScriptChars.
class Tokenizer : private spec::ScriptChars {
 public:
  explicit Tokenizer(std::string_view script) : ScriptChars(script), src_(script) {}

  // A Tokenizer is good for one run, since the tokens or the error are moved out. step returns
  // false only through fail, which has set error_ by then.
  td::Result<ScriptTokens, ScriptTokenError> run() {
    while (pos_ < src_.size()) {
      if (!step()) return std::unexpected(std::move(*error_));
    }
    return std::move(tokens_);
  }

 private:
  // Returns false so that a reader can record the error and stop in one statement.
  bool fail(std::string_view message, std::uint32_t line) {
    error_ = ScriptTokenError{line, std::string(message)};
    return false;
  }

  void emit(ScriptTokenKind kind, std::optional<std::string> text, std::uint32_t line) {
    tokens_.push_back(ScriptToken{kind, std::move(text), line});
  }

  // Decides from the previous token alone: after a value a slash divides, elsewhere it opens a
  // regular expression. So `f(x) / 2` divides because of the `)`, while in `re = /x/` the `=`
  // allows the literal.
  bool regex_allowed() const {
    if (tokens_.empty()) return true;
    const ScriptToken& prev = tokens_.back();
    if (prev.kind == ScriptTokenKind::Punct)
      return !(*prev.text == ")" || *prev.text == "]" || *prev.text == "}");
    // A name is a value and a slash after it divides, unless it is one of the listed words: `x /
    // 2` against `return /a/`.
    if (prev.kind == ScriptTokenKind::Ident)
      return std::find(kRegexAfter.begin(), kRegexAfter.end(), *prev.text) != kRegexAfter.end();
    return false;
  }

  bool step() {
    std::size_t len = 0;
    const std::size_t start = pos_;
    const char32_t c = peek(pos_, len);
    // Tested before the general white space below, which would skip the line feed without counting
    // it. A lone carriage return does not advance the line.
    if (c == '\n') {
      ++line_;
      ++pos_;
      return true;
    }
    if (core::is_white_space(c)) {
      pos_ += len;
      return true;
    }
    if (c == '"' || c == '\'') return string_literal(static_cast<char>(c));
    if (c == '/') {
      // Both comment forms are tried before the regular expression, so `//` is not taken for an
      // empty one. The line feed is left in place for the next step to count.
      if (at_char(pos_ + 1, '/')) {
        auto newline = src_.find('\n', pos_ + 2);
        pos_ = newline == std::string_view::npos ? src_.size() : newline;
        return true;
      }
      if (at_char(pos_ + 1, '*')) {
        block_comment();
        return true;
      }
      if (regex_allowed()) return regex_literal();
      ++pos_;
      emit(ScriptTokenKind::Punct, "/", line_);
      return true;
    }
    if (c == '`') {
      ++pos_;
      return template_piece();
    }
    if (c == '{') {
      ++depth_;
      ++pos_;
      emit(ScriptTokenKind::Punct, "{", line_);
      return true;
    }
    if (c == '}') {
      ++pos_;
      // The brace closes a substitution when the depth is back at what it was when its `${` was
      // read. In `a${ {k: 1} }b` the `${` stores 0 and the inner `{` makes the depth 1, so the
      // first `}` is plain punctuation and takes it back to 0; the second finds 0 and resumes the
      // template.
      if (!substitutions_.empty() && substitutions_.back() == depth_) {
        substitutions_.pop_back();
        return template_piece();
      }
      // A stray `}` leaves the depth at 0; the unsigned counter would otherwise wrap.
      if (depth_ > 0) --depth_;
      emit(ScriptTokenKind::Punct, "}", line_);
      return true;
    }
    // Digits are missing here because they may continue a name but not start one. The Ident keeps
    // the bytes of the source, so `été` comes out as one token in UTF-8.
    if (is_ascii_letter(c) || c == '_' || c == '$' || (c > 0xA9 && core::is_alphabetic(c))) {
      pos_ += len;
      for (;;) {
        char32_t d = peek(pos_, len);
        if (len == 0 || !(core::is_alphanumeric(d) || d == '_' || d == '$')) break;
        pos_ += len;
      }
      emit(ScriptTokenKind::Ident, std::string(src_.substr(start, pos_ - start)), line_);
      return true;
    }
    // Numbers are read loosely: letters, digits, `_` and `.` all run on, which makes `0x1F` and
    // `1_000` one token each. A sign ends the run, so `1.5e+3` becomes Other, `+`, Other.
    if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(pos_ + 1)))) {
      pos_ += len;
      for (;;) {
        char32_t d = peek(pos_, len);
        if (len == 0 || !(core::is_alphanumeric(d) || d == '_' || d == '.')) break;
        pos_ += len;
      }
      emit(ScriptTokenKind::Other, std::nullopt, line_);
      return true;
    }
    // With a digit behind it the `?` belongs to a conditional: `a ?.5 : 1` gives `?` and then the
    // number `.5`.
    if (c == '?' && at_char(pos_ + 1, '.') && !is_ascii_digit(peek(pos_ + 2))) {
      pos_ += 2;
      emit(ScriptTokenKind::Punct, "?.", line_);
      return true;
    }
    // Whatever is left is one token per character, so `=>` becomes `=` and `>`. The length from
    // peek keeps a multi-byte character whole.
    pos_ += len;
    emit(ScriptTokenKind::Punct, std::string(src_.substr(start, len)), line_);
    return true;
  }

  // A string that the script ends in simply ends there.
  bool string_literal(char quote) {
    // Kept because an escaped line feed moves line_ on while the token must carry the line it
    // starts on.
    const std::uint32_t first_line = line_;
    std::string value;
    ++pos_;
    while (pos_ < src_.size()) {
      const char ch = src_[pos_];
      if (ch == quote) {
        ++pos_;
        break;
      }
      if (ch == '\n') return fail("unterminated string", line_);
      if (ch == '\\') {
        if (pos_ + 1 >= src_.size()) {
          pos_ = src_.size();
          break;
        }
        // The length of the escaped character, so that a multi-byte one is copied and skipped as a
        // whole.
        std::size_t len = 0;
        peek(pos_ + 1, len);
        const char esc = src_[pos_ + 1];
        if (esc == '\n') {
          ++line_;
        } else if (esc == 'n') {
          value += '\n';
        } else if (esc == 't') {
          value += '\t';
        } else {
          value.append(src_.substr(pos_ + 1, len));
        }
        pos_ += 1 + len;
        continue;
      }
      // Plain bytes go whole; no byte of a multi-byte character is a quote,
      // a backslash or a line feed.
      std::size_t next = pos_ + 1;
      while (next < src_.size() && src_[next] != quote && src_[next] != '\\' && src_[next] != '\n')
        ++next;
      value.append(src_.substr(pos_, next - pos_));
      pos_ = next;
    }
    emit(ScriptTokenKind::Str, std::move(value), first_line);
    return true;
  }

  // One that never closes swallows the rest of the script.
  void block_comment() {
    std::size_t at = pos_ + 2;
    while (at < src_.size()) {
      if (src_[at] == '\n') {
        ++line_;
      } else if (src_[at] == '*' && at_char(at + 1, '/')) {
        pos_ = at + 2;
        return;
      }
      ++at;
    }
    pos_ = src_.size();
  }

  // No line feed may stand inside one, escaped or not; the end of the
  // script ends it.
  bool regex_literal() {
    const std::uint32_t first_line = line_;
    std::size_t at = pos_ + 1;
    // Within `[...]` a slash is an ordinary character, which keeps `/[/]x/g` one token.
    bool in_class = false;
    while (at < src_.size()) {
      const char ch = src_[at];
      if (ch == '\n') return fail("unterminated regular expression", line_);
      if (ch == '\\') {
        if (at + 1 < src_.size() && src_[at + 1] == '\n')
          return fail("unterminated regular expression", line_);
        std::size_t len = 0;
        peek(at + 1, len);
        // Moves on by at least two bytes even when the backslash is the last character and peek
        // has no length to give. That can carry `at` past the end, hence the min further down.
        at += 1 + std::max<std::size_t>(len, 1);
        continue;
      }
      ++at;
      if (ch == '[') {
        in_class = true;
      } else if (ch == ']') {
        in_class = false;
      } else if (ch == '/' && !in_class) {
        // The flags behind the closing slash belong to the literal; left alone they would become
        // an Ident.
        for (;;) {
          std::size_t len = 0;
          char32_t d = peek(at, len);
          if (len == 0 || !core::is_alphanumeric(d)) break;
          at += len;
        }
        break;
      }
    }
    pos_ = std::min(at, src_.size());
    emit(ScriptTokenKind::Other, std::nullopt, first_line);
    return true;
  }

  // From just after the backtick or the `}` that closes a substitution, to
  // the closing backtick or the next `${`.
  bool template_piece() {
    const std::uint32_t first_line = line_;
    for (;;) {
      if (pos_ >= src_.size()) return fail("unterminated template literal", first_line);
      const char ch = src_[pos_];
      if (ch == '\\') {
        // The escaped character is skipped together with its backslash, so an escaped backtick
        // does not end the template and an escaped `$` does not open a substitution.
        if (pos_ + 1 < src_.size()) {
          if (src_[pos_ + 1] == '\n') ++line_;
          std::size_t len = 0;
          peek(pos_ + 1, len);
          pos_ += 1 + len;
        } else {
          pos_ = src_.size();
        }
        continue;
      }
      if (ch == '\n') ++line_;
      if (ch == '`') {
        ++pos_;
        break;
      }
      if (ch == '$' && at_char(pos_ + 1, '{')) {
        pos_ += 2;
        // The brace of `${` is not added to depth_, so its closing brace will meet this same
        // number. Substitutions nest, and the last one opened is the first to close.
        substitutions_.push_back(depth_);
        break;
      }
      ++pos_;
    }
    emit(ScriptTokenKind::Other, std::nullopt, first_line);
    return true;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Open braces, not counting those that belong to `${`.
  std::size_t depth_ = 0;
  std::vector<std::size_t> substitutions_;  // the brace depth each one opened at
  ScriptTokens tokens_;
  std::optional<ScriptTokenError> error_;
};

bool is_punct(const ScriptToken& t, std::string_view text) {
  return t.kind == ScriptTokenKind::Punct && *t.text == text;
}
bool is_punct_at(const ScriptTokens& tokens, std::size_t i, std::string_view text) {
  return i < tokens.size() && is_punct(tokens[i], text);
}
bool is_opening(const ScriptToken& t) {
  return is_punct(t, "(") || is_punct(t, "[") || is_punct(t, "{");
}
bool is_closing(const ScriptToken& t) {
  return is_punct(t, ")") || is_punct(t, "]") || is_punct(t, "}");
}
bool is_key_kind(const ScriptToken& t) {
  return t.kind == ScriptTokenKind::Ident || t.kind == ScriptTokenKind::Str;
}

// Calls visit(index, depth) for each token inside the bracket at `open`,
// with the depth it stands at (1 directly inside), and returns the index
// of the close, or nothing at the end of the list.
template <class Visit>
std::optional<std::size_t> walk_inside(const ScriptTokens& tokens, std::size_t open,
                                       Visit&& visit) {
  std::size_t depth = 1;
  for (std::size_t i = open + 1; i < tokens.size(); ++i) {
    const ScriptToken& t = tokens[i];
    if (is_closing(t)) {
      // The outer close is returned without a visit. Inner brackets are visited at the depth
      // around them, both the opening and the closing one: in `(a[b])` the depths are a 1, `[` 1,
      // b 2, `]` 1.
      if (depth < 2) return i;
      --depth;
    }
    visit(i, depth);
    if (is_opening(t)) ++depth;
  }
  return std::nullopt;
}

}  // namespace

td::Result<ScriptTokens, ScriptTokenError> tokenize_script(std::string_view script) {
  return Tokenizer(script).run();
}

std::optional<std::size_t> matching_close(const ScriptTokens& tokens, std::size_t open) {
  if (open >= tokens.size()) return std::nullopt;
  if (is_closing(tokens[open])) return open;
  // From a token that is no bracket the count starts at 0, and the test below treats 0 and 1
  // alike. Starting at `f` in `f(a)`, the `(` makes it 1 and the `)` is the answer.
  std::size_t depth = is_opening(tokens[open]) ? 1 : 0;
  for (std::size_t i = open + 1; i < tokens.size(); ++i) {
    if (is_opening(tokens[i])) {
      ++depth;
    } else if (is_closing(tokens[i])) {
      if (depth < 2) return i;
      --depth;
    }
  }
  return std::nullopt;
}

std::vector<TokenRange> split_bracket_items(const ScriptTokens& tokens, std::size_t open) {
  std::vector<TokenRange> items;
  if (open >= tokens.size() || !is_opening(tokens[open])) return items;
  std::size_t first = open + 1;
  auto end_item = [&](std::size_t end) {
    // Drops empty items, so `f(a,, b,)` gives two ranges and `f()` none.
    if (end > first) items.emplace_back(first, end);
  };
  auto close = walk_inside(tokens, open, [&](std::size_t i, std::size_t depth) {
    if (depth == 1 && is_punct(tokens[i], ",")) {
      end_item(i);
      first = i + 1;
    }
  });
  // Without a close the last item has no known end, so the items already gathered are dropped too.
  if (!close) return {};
  end_item(*close);
  return items;
}

std::vector<std::string> object_literal_keys(const ScriptTokens& tokens, std::size_t open) {
  std::vector<std::string> keys;
  if (!is_punct_at(tokens, open, "{")) return keys;
  walk_inside(tokens, open, [&](std::size_t i, std::size_t depth) {
    if (depth != 1 || !is_key_kind(tokens[i])) return;
    // Index i - 1 exists because the walk starts behind `open`. A key must follow the brace or a
    // comma, which rules out names in value position such as `x` in `name: x`.
    const ScriptToken& before = tokens[i - 1];
    if (!(is_punct(before, "{") || is_punct(before, ","))) return;
    // A colon marks a full entry, a comma or brace a shorthand one. A method such as `go() {}` is
    // followed by `(` and is not listed.
    if (is_punct_at(tokens, i + 1, ":") || is_punct_at(tokens, i + 1, ",") ||
        is_punct_at(tokens, i + 1, "}"))
      keys.push_back(*tokens[i].text);
  });
  return keys;
}

std::optional<std::string> object_literal_string_value(const ScriptTokens& tokens,
                                                       std::size_t open, std::string_view key) {
  std::optional<std::string> found;
  if (!is_punct_at(tokens, open, "{")) return found;
  walk_inside(tokens, open, [&](std::size_t i, std::size_t depth) {
    if (found || depth != 1 || !is_key_kind(tokens[i]) || *tokens[i].text != key) return;
    const ScriptToken& before = tokens[i - 1];
    if (!(is_punct(before, "{") || is_punct(before, ","))) return;
    if (!is_punct_at(tokens, i + 1, ":")) return;
    // The string must be the whole value. In `{ image: "a" + b, "image": "logo.png" }` the first
    // entry fails on the `+`, the search goes on, and the second gives `logo.png`.
    if (i + 2 < tokens.size() && tokens[i + 2].kind == ScriptTokenKind::Str &&
        (is_punct_at(tokens, i + 3, ",") || is_punct_at(tokens, i + 3, "}")))
      found = *tokens[i + 2].text;
  });
  return found;
}

std::vector<std::string> second_argument_strings(const ScriptTokens& tokens, std::size_t open) {
  std::vector<std::string> strings;
  if (open >= tokens.size() || !is_opening(tokens[open])) return strings;
  std::optional<std::size_t> comma;
  walk_inside(tokens, open, [&](std::size_t i, std::size_t depth) {
    // Commas in nested brackets have a greater depth, so in `f(g("p", "q"), r)` the argument
    // starts behind the outer comma.
    if (!comma && depth == 1 && is_punct(tokens[i], ",")) comma = i;
  });
  if (!comma) return strings;
  const std::size_t at = *comma + 1;
  // What may follow a string that stands alone. Anything else, such as the `+` in `"x" + y`, makes
  // it part of an expression, and it is left out.
  auto ends_value = [&](std::size_t i) {
    return is_punct_at(tokens, i, ")") || is_punct_at(tokens, i, ",") ||
           is_punct_at(tokens, i, "]");
  };
  if (at < tokens.size() && tokens[at].kind == ScriptTokenKind::Str) {
    if (ends_value(at + 1)) strings.push_back(*tokens[at].text);
    return strings;
  }
  if (!is_punct_at(tokens, at, "[")) return strings;
  // Items are judged one by one: `["x.png", y, "z.png", "w" + v, ["deep"]]` gives `x.png` and
  // `z.png`, without losing the good ones over the others.
  walk_inside(tokens, at, [&](std::size_t i, std::size_t depth) {
    if (depth != 1 || tokens[i].kind != ScriptTokenKind::Str) return;
    const ScriptToken& before = tokens[i - 1];
    if ((is_punct(before, "[") || is_punct(before, ",")) && ends_value(i + 1))
      strings.push_back(*tokens[i].text);
  });
  return strings;
}

}  // namespace td::runner
