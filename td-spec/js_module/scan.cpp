/*
 * Turns script source into tokens and reads the import and export statements from them, without
 * parsing the rest of the language. Tokenizer goes over the bytes and gives each token its byte
 * range, line and brace depth. StatementScanner walks those tokens, looks for `import` and
 * `export` outside all brackets, and hands clauses, patterns and initializers to Grammar, which
 * moves a shared cursor. The first lexical error ends the work, while statement errors are
 * collected and returned together; either kind leaves no ModuleScan. The scanner borrows the token
 * vector and the origin, so both must outlive it.
 */
#include "td-spec/js_module/scan.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_set>
#include <utility>

#include "td-core/result.hpp"
#include "td-core/types/names.hpp"
#include "td-core/types/spec_kind.hpp"
#include "td-core/unicode.hpp"

namespace td::spec {
namespace {

using Tokens = std::span<const ScriptToken>;

// Marks a position with no remembered end. A real end is an index no greater than the token count,
// so it cannot equal this value.
constexpr std::size_t kNoMemo = std::numeric_limits<std::size_t>::max();

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The kind is compared as well as the text, since a string token with the value `{` has the same
// text as a brace. `...` and `?.` are longer than one byte and never match.
bool is_punct(const ScriptToken& t, char c) {
  return t.kind == TokenKind::Punctuator && t.text.size() == 1 && t.text[0] == c;
}
// An index past the end gives false, here and in the two index helpers below, so the grammar can
// look ahead without checking the token count first.
bool is_punct(Tokens tokens, std::size_t i, char c) {
  return i < tokens.size() && is_punct(tokens[i], c);
}

bool is_word(const ScriptToken& t, std::string_view word) {
  return t.kind == TokenKind::Identifier && t.text == word;
}
bool is_word(Tokens tokens, std::size_t i, std::string_view word) {
  return i < tokens.size() && is_word(tokens[i], word);
}
bool is_kind(Tokens tokens, std::size_t i, TokenKind kind) {
  return i < tokens.size() && tokens[i].kind == kind;
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// ---------------------------------------------------------------------------
// Tokenizer

// Identifiers after which a `/` starts a regular expression.
constexpr std::array<std::string_view, 12> kRegexAfterWords = {
    "do",   "in",    "of",     "new",    "case",   "else",
    "void", "throw", "return", "typeof", "delete", "default"};

// Reads characters with peek and at_char of ScriptChars.
class Tokenizer : private ScriptChars {
 public:
  explicit Tokenizer(std::string_view source) : ScriptChars(source), src_(source) {}

  // The first failure ends the run and drops the tokens read so far. Success moves tokens_ out, so
  // a Tokenizer serves one run.
  td::Result<std::vector<ScriptToken>, TestModuleError> run() {
    while (pos_ < src_.size()) {
      if (auto failed = step(); failed) return std::unexpected(std::move(*failed));
    }
    return std::move(tokens_);
  }

 private:
  using Failure = std::optional<TestModuleError>;

  static Failure error(std::string_view message, std::uint32_t line) {
    return test_module_syntax_error(message, std::nullopt, line);
  }

  void emit(TokenKind kind, std::string text, std::size_t start, std::size_t end,
            std::uint32_t line) {
    // depth_ is read after step has adjusted it for a brace. In `{ a }` at the top level the three
    // tokens get the depths 1, 1 and 0.
    tokens_.push_back(ScriptToken{kind, std::move(text), start, end, depth_, line});
  }

  // Decides from the previous token whether `/` starts a regular expression. After a value such as
  // `total` or `)` it is a division; after `=` or `return`, or as the first token, it starts an
  // expression. Taken for a division, the slash of `/'/` would let the quote open a string.
  bool regex_allowed() const {
    if (tokens_.empty()) return true;
    const ScriptToken& prev = tokens_.back();
    if (prev.kind == TokenKind::Punctuator)
      return !(is_punct(prev, ')') || is_punct(prev, ']') || is_punct(prev, '}'));
    if (prev.kind == TokenKind::Identifier) return one_of(prev.text, kRegexAfterWords);
    return false;
  }

  // Handles one token, comment or white space character at pos_ and moves past it. The order of
  // the tests matters: forms of several characters come before the fallback at the end, which
  // makes a punctuator of a single character.
  Failure step() {
    std::size_t len = 0;
    const std::size_t start = pos_;
    const char32_t c = peek(pos_, len);
    // Taken before the white space test, since that branch does not count lines.
    if (c == '\n') {
      ++line_;
      ++pos_;
      return {};
    }
    if (core::is_white_space(c)) {
      pos_ += len;
      return {};
    }
    if (c == '"' || c == '\'') return string_literal(static_cast<char>(c));
    if (c == '/') {
      if (at_char(pos_ + 1, '/')) {
        // The comment stops in front of the line feed, so the next step counts the line. On the
        // last line it runs to the end of the source.
        auto newline = src_.find('\n', pos_ + 2);
        pos_ = newline == std::string_view::npos ? src_.size() : newline;
        return {};
      }
      if (at_char(pos_ + 1, '*')) return block_comment();
      if (regex_allowed()) return regex_literal();
      ++pos_;
      emit(TokenKind::Punctuator, "/", start, pos_, line_);
      return {};
    }
    if (c == '`') {
      ++pos_;
      return template_segment(start);
    }
    // The stack holds the depth at which each open `${` stood. In `${ {k: 1} }` opened at depth 0,
    // the inner `{` raises the depth to 1, so the first `}` is an ordinary one that lowers it
    // again. The second `}` meets depth 0 and resumes the template.
    if (c == '}' && !template_stack_.empty() && template_stack_.back() == depth_) {
      template_stack_.pop_back();
      ++pos_;
      return template_segment(start);
    }
    if (core::is_alphabetic(c) || c == '_' || c == '$') {
      pos_ += len;
      for (;;) {
        char32_t d = peek(pos_, len);
        if (len == 0 || !(core::is_alphanumeric(d) || d == '_' || d == '$')) break;
        pos_ += len;
      }
      emit(TokenKind::Identifier, std::string(src_.substr(start, pos_ - start)), start, pos_,
           line_);
      return {};
    }
    // Letters, `_` and dots all belong to the number, so `0xff`, `1_000n` and `1.5` are one token
    // each. The token's text stays empty.
    if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(peek(pos_ + 1)))) {
      pos_ += len;
      for (;;) {
        char32_t d = peek(pos_, len);
        if (len == 0 || !(core::is_alphanumeric(d) || d == '_' || d == '.')) break;
        pos_ += len;
      }
      emit(TokenKind::Literal, {}, start, pos_, line_);
      return {};
    }
    if (c == '.' && at_char(pos_ + 1, '.') && at_char(pos_ + 2, '.')) {
      pos_ += 3;
      emit(TokenKind::Punctuator, "...", start, pos_, line_);
      return {};
    }
    // In `a?.5:1` the digit after the dot makes `?` a conditional operator and `.5` a number, so
    // no `?.` is formed.
    if (c == '?' && at_char(pos_ + 1, '.') && !is_ascii_digit(peek(pos_ + 2))) {
      pos_ += 2;
      emit(TokenKind::Punctuator, "?.", start, pos_, line_);
      return {};
    }
    if (c == '{') ++depth_;
    // An unmatched `}` leaves the depth at 0, as the unsigned counter would wrap otherwise.
    if (c == '}' && depth_ > 0) --depth_;
    pos_ += len;
    emit(TokenKind::Punctuator, std::string(src_.substr(start, len)), start, pos_, line_);
    return {};
  }

  // Decodes the literal into the token's text, which later serves as the module specifier. The
  // token carries the line of the opening quote, although line_ may have moved on through escaped
  // line feeds.
  Failure string_literal(char quote) {
    const std::size_t start = pos_;
    const std::uint32_t first_line = line_;
    std::string value;
    ++pos_;
    for (;;) {
      if (pos_ >= src_.size()) return error("unterminated string", first_line);
      char ch = src_[pos_];
      if (ch == quote) {
        ++pos_;
        break;
      }
      if (ch == '\n') return error("unterminated string", line_);
      if (ch == '\\') {
        if (pos_ + 1 >= src_.size()) return error("unterminated string", first_line);
        std::size_t len = 0;
        // len becomes the size in bytes of the escaped character, so one of several bytes is
        // copied and passed whole.
        peek(pos_ + 1, len);
        char esc = src_[pos_ + 1];
        if (esc == 'n') {
          value += '\n';
        } else if (esc == 'r') {
          value += '\r';
        } else if (esc == 't') {
          value += '\t';
        } else if (esc == '\n') {
          // An escaped line feed joins two lines: it adds nothing to the value but still counts as
          // a line.
          ++line_;
        } else {
          // Here the character after the backslash stands for itself, as an escaped quote does.
          value.append(src_.substr(pos_ + 1, len));
        }
        pos_ += 1 + len;
        continue;
      }
      // Runs of plain bytes are copied whole; multi-byte characters never
      // contain a quote, backslash or line feed byte.
      std::size_t next = pos_ + 1;
      while (next < src_.size() && src_[next] != quote && src_[next] != '\\' && src_[next] != '\n')
        ++next;
      value.append(src_.substr(pos_, next - pos_));
      pos_ = next;
    }
    emit(TokenKind::String, std::move(value), start, pos_, first_line);
    return {};
  }

  // Passes over the comment without emitting a token, counting the line feeds inside it. An
  // unterminated comment is reported at the line where the source ends, not where the comment
  // opened.
  Failure block_comment() {
    std::size_t at = pos_ + 2;  // the opening star never closes the comment
    for (;;) {
      if (at >= src_.size()) {
        pos_ = src_.size();
        return error("unterminated block comment", line_);
      }
      char ch = src_[at];
      if (ch == '\n') {
        ++line_;
      } else if (ch == '*' && at_char(at + 1, '/')) {
        pos_ = at + 2;
        return {};
      }
      ++at;
    }
  }

  Failure regex_literal() {
    const std::size_t start = pos_;
    std::size_t at = pos_ + 1;
    // Inside `[...]` a slash is an ordinary character: `/[/]x/` ends at its third slash.
    bool in_class = false;
    for (;;) {
      // An escaped line feed does not continue a regular expression either.
      if (at >= src_.size() || src_[at] == '\n')
        return error("unterminated regular expression", line_);
      char ch = src_[at];
      if (ch == '\\') {
        if (at + 1 >= src_.size() || src_[at + 1] == '\n')
          return error("unterminated regular expression", line_);
        std::size_t len = 0;
        peek(at + 1, len);
        at += 1 + len;
        continue;
      }
      if (ch == '[') {
        in_class = true;
      } else if (ch == ']') {
        in_class = false;
      } else if (ch == '/' && !in_class) {
        ++at;
        break;
      }
      ++at;
    }
    // Flags such as `gi` join the same token; left outside, they would become an identifier after
    // the literal.
    for (;;) {
      std::size_t len = 0;
      char32_t d = peek(at, len);
      if (len == 0 || !core::is_alphanumeric(d)) break;
      at += len;
    }
    pos_ = at;
    emit(TokenKind::Literal, {}, start, pos_, line_);
    return {};
  }

  // pos_ is just after the opening backquote or the `}` that resumes the
  // template; the segment runs to the closing backquote or the next `${`.
  Failure template_segment(std::size_t start) {
    // A template with one `${x}` gives three tokens: a literal up to and including `${`, the
    // identifier x, and a literal from the `}` on. Each literal carries the line on which its own
    // segment starts.
    const std::uint32_t first_line = line_;
    for (;;) {
      if (pos_ >= src_.size()) return error("unterminated template literal", first_line);
      char ch = src_[pos_];
      if (ch == '\\') {
        if (pos_ + 1 >= src_.size()) return error("unterminated template literal", first_line);
        // The escaped character is passed below without reaching the line feed test, so its line
        // is counted here.
        if (src_[pos_ + 1] == '\n') ++line_;
        std::size_t len = 0;
        peek(pos_ + 1, len);
        pos_ += 1 + len;
        continue;
      }
      if (ch == '\n') ++line_;
      if (ch == '`') {
        ++pos_;
        break;
      }
      if (ch == '$' && at_char(pos_ + 1, '{')) {
        pos_ += 2;
        // `${` does not raise depth_, so the `}` that ends the substitution is the one met at this
        // same depth.
        template_stack_.push_back(depth_);
        break;
      }
      ++pos_;
    }
    emit(TokenKind::Literal, {}, start, pos_, first_line);
    return {};
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  // Number of open `{`, not counting those of `${`.
  std::size_t depth_ = 0;
  std::vector<std::size_t> template_stack_;
  std::vector<ScriptToken> tokens_;
};

// ---------------------------------------------------------------------------
// Grammar

// Identifiers after which a line break may end an expression.
constexpr std::array<std::string_view, 8> kOpenEndedWords = {
    "in", "of", "new", "void", "throw", "return", "typeof", "instanceof"};

// Tells whether a line break after this token may end the expression. After `a` or `)` it may;
// after `+` or `typeof` an operand is still to come.
bool can_end_expression(const ScriptToken& t) {
  switch (t.kind) {
    case TokenKind::String:
    case TokenKind::Literal: return true;
    case TokenKind::Identifier: return !one_of(t.text, kOpenEndedWords);
    case TokenKind::Punctuator: return is_punct(t, ')') || is_punct(t, ']') || is_punct(t, '}');
  }
  return false;
}

// Tells whether a token at the start of a line carries on the expression above it, as the first
// token of `.then()` or `+ 1` does. `...` joins no two values, so it is ruled out before the list
// of operators.
bool can_continue_expression(const ScriptToken& t) {
  if (t.kind != TokenKind::Punctuator || t.text == "...") return false;
  if (t.text == "?.") return true;
  if (t.text.size() != 1) return false;
  return std::string_view("&(*+,-./:<=>?[|").find(t.text[0]) != std::string_view::npos;
}

using Errors = std::vector<TestModuleError>;

// The grammar over one token list. `skip_memo`, when given, remembers where
// an expression that starts at a position (at nesting 0) ends, so that
// overlapping statements never pass over the same tokens twice.
struct Grammar {
  // The span and the origin are borrowed, so a Grammar must not outlive them.
  Tokens tokens;
  const std::optional<ModuleOrigin>& origin;
  // The line that fail reports. StatementScanner passes that of the keyword, so an error deep in a
  // long clause points to the start of its statement.
  std::uint32_t line;
  // Needs one entry per token, each either kNoMemo or an end position. Null turns the remembering
  // off.
  std::vector<std::size_t>* skip_memo = nullptr;

  std::unexpected<TestModuleError> fail(std::string_view message) const {
    return std::unexpected(test_module_syntax_error(message, origin, line));
  }

  // Moves cursor to the token that ends the expression and does not consume it: a `,`, `;`, `]` or
  // `}` outside nested brackets, a token split off by a line break, or the end of the list. For
  // `f(a, b), c` from f on, it stops at the second comma, since the first lies at nesting 1.
  void skip_expression(std::size_t& cursor) const {
    const std::size_t n = tokens.size();
    std::size_t nesting = 0;
    std::vector<std::size_t> visited;  // positions passed at nesting 0
    while (cursor < n) {
      const ScriptToken& t = tokens[cursor];
      if (nesting == 0) {
        // Where an expression ends depends on the tokens from here on and the one just before, not
        // on where the walk began, so an end found by an earlier walk holds for this one too.
        if (skip_memo != nullptr && (*skip_memo)[cursor] != kNoMemo) {
          cursor = (*skip_memo)[cursor];
          break;
        }
        if (is_punct(t, ',') || is_punct(t, ';') || is_punct(t, ']') || is_punct(t, '}')) break;
        if (cursor > 0) {
          const ScriptToken& prev = tokens[cursor - 1];
          // With `x = 1` and `y()` on the next line, 1 can end an expression and y cannot continue
          // it, so the walk stops at y. A next line that begins with `+` would be taken in.
          if (t.line > prev.line && can_end_expression(prev) && !can_continue_expression(t)) break;
        }
        if (skip_memo != nullptr) visited.push_back(cursor);
      }
      if (is_punct(t, '(') || is_punct(t, '[') || is_punct(t, '{')) {
        ++nesting;
      } else if ((is_punct(t, ')') || is_punct(t, ']') || is_punct(t, '}')) && nesting > 0) {
        --nesting;
      }
      ++cursor;
    }
    if (skip_memo != nullptr) {
      // All positions passed at nesting 0 lead to the same end. For `a + b;` from index 0, the
      // entries 0, 1 and 2 become 3.
      for (std::size_t at : visited) (*skip_memo)[at] = cursor;
    }
  }

  // Reads `{ ... }` or `* as ns` and leaves cursor just after it; a default name in front is read
  // by import_statement. After a failure, cursor and bindings keep what was read so far, so the
  // caller has to discard them.
  td::Result<void, TestModuleError> import_clause(std::size_t& cursor,
                                                  std::vector<ImportBinding>& bindings) const {
    if (is_punct(tokens, cursor, '{')) {
      ++cursor;
      for (;;) {
        // Tested at the start of each round, so `{}` and a trailing comma, as in `{ a, }`, are
        // accepted.
        if (is_punct(tokens, cursor, '}')) {
          ++cursor;
          return {};
        }
        if (!is_kind(tokens, cursor, TokenKind::Identifier))
          return fail("expected exported name in import { ... }");
        // The local name starts as the imported one and is replaced after `as`: `{ a, b as c }`
        // gives a with local a, and b with local c.
        ImportBinding binding{ImportBinding::Kind::Named, tokens[cursor].text, tokens[cursor].text};
        ++cursor;
        if (is_word(tokens, cursor, "as")) {
          ++cursor;
          if (!is_kind(tokens, cursor, TokenKind::Identifier))
            return fail("expected local identifier after 'as'");
          binding.local = tokens[cursor].text;
          ++cursor;
        }
        bindings.push_back(std::move(binding));
        if (is_punct(tokens, cursor, ',')) {
          ++cursor;
          continue;
        }
        if (is_punct(tokens, cursor, '}')) {
          ++cursor;
          return {};
        }
        return fail("expected ',' or '}' in import { ... }");
      }
    }
    if (is_punct(tokens, cursor, '*')) {
      ++cursor;
      if (!is_word(tokens, cursor, "as"))
        return fail("expected 'as' after '*' in import statement");
      ++cursor;
      if (!is_kind(tokens, cursor, TokenKind::Identifier))
        return fail("expected identifier after '* as'");
      bindings.push_back(ImportBinding{ImportBinding::Kind::Namespace, {}, tokens[cursor].text});
      ++cursor;
      return {};
    }
    return fail("expected import bindings ({ ... }, * as ns, or default identifier)");
  }

  // Collects the names a pattern declares, in source order, by recursion. `{ a, b: [c = 1, ...d]
  // }` gives a, c and d: b is a key because `:` follows it, and the default value 1 is skipped.
  // Names found before a failure stay in `names`.
  td::Result<void, TestModuleError> binding_pattern(std::size_t& cursor,
                                                    std::vector<std::string>& names,
                                                    std::size_t nesting = 0) const {
    const std::size_t n = tokens.size();
    if (is_kind(tokens, cursor, TokenKind::Identifier)) {
      names.push_back(tokens[cursor].text);
      ++cursor;
      return {};
    }
    const bool array = is_punct(tokens, cursor, '[');
    const bool object = is_punct(tokens, cursor, '{');
    if (!array && !object) return fail("expected identifier or destructuring pattern");
    // Bounds the recursion, so deeply nested brackets give an error rather than exhaust the stack.
    // An identifier returns above, before this test, and so adds no level of its own.
    if (nesting >= kMaxPatternNesting) return fail("destructuring pattern nested too deeply");
    ++cursor;
    if (array) {
      for (;;) {
        if (cursor >= n) return fail("unterminated destructuring array pattern");
        // A comma met here follows a hole, as in `[, b]`, and adds no name.
        if (is_punct(tokens[cursor], ',')) {
          ++cursor;
          continue;
        }
        if (is_punct(tokens[cursor], ']')) {
          ++cursor;
          return {};
        }
        if (tokens[cursor].text == "..." && tokens[cursor].kind == TokenKind::Punctuator) {
          ++cursor;
          if (auto r = binding_pattern(cursor, names, nesting + 1); !r) return r;
        } else {
          if (auto r = binding_pattern(cursor, names, nesting + 1); !r) return r;
          if (is_punct(tokens, cursor, '=')) {
            ++cursor;
            // The skip stops at the `,` or `]` after the default value, which the checks below
            // then read.
            skip_expression(cursor);
          }
        }
        if (is_punct(tokens, cursor, ',')) {
          ++cursor;
          continue;
        }
        if (is_punct(tokens, cursor, ']')) {
          ++cursor;
          return {};
        }
        return fail("expected ',' or ']' in destructuring pattern");
      }
    }
    for (;;) {
      if (cursor >= n) return fail("unterminated destructuring object pattern");
      const ScriptToken& t = tokens[cursor];
      if (is_punct(t, '}')) {
        ++cursor;
        return {};
      }
      if (t.kind == TokenKind::Identifier) {
        if (is_punct(tokens, cursor + 1, ':')) {
          cursor += 2;
          if (auto r = binding_pattern(cursor, names, nesting + 1); !r) return r;
        } else {
          names.push_back(t.text);
          ++cursor;
        }
      } else if (t.kind == TokenKind::String) {
        if (!is_punct(tokens, cursor + 1, ':'))
          return fail("expected ':' after string property in destructuring");
        cursor += 2;
        if (auto r = binding_pattern(cursor, names, nesting + 1); !r) return r;
      } else if (is_punct(t, '[')) {
        // Finds the `]` that matches the first `[`. For `[k[0]]: v` the count goes 1, 2, 1, 0. The
        // loop starts on a `[`, so the count is at least 1 before any decrement.
        std::size_t brackets = 0;
        for (; cursor < n; ++cursor) {
          if (is_punct(tokens[cursor], '[')) {
            ++brackets;
          } else if (is_punct(tokens[cursor], ']') && --brackets == 0) {
            ++cursor;
            break;
          }
        }
        // A count above 0 means that the tokens ran out before the key was closed.
        if (brackets != 0 || !is_punct(tokens, cursor, ':')) {
          return fail("expected ':' after computed property in destructuring");
        }
        ++cursor;
        if (auto r = binding_pattern(cursor, names, nesting + 1); !r) return r;
      } else if (t.kind == TokenKind::Punctuator && t.text == "...") {
        ++cursor;
        if (auto r = binding_pattern(cursor, names, nesting + 1); !r) return r;
      } else {
        return fail("expected property name in destructuring pattern");
      }
      if (is_punct(tokens, cursor, '=')) {
        ++cursor;
        skip_expression(cursor);
      }
      if (is_punct(tokens, cursor, ',')) {
        ++cursor;
        continue;
      }
      if (is_punct(tokens, cursor, '}')) {
        ++cursor;
        return {};
      }
      return fail("expected ',' or '}' in destructuring pattern");
    }
  }
};

// An invalid specifier gives an error for each statement that uses it, since the function returns
// before it reaches `seen`. A valid one enters `modules` at its first use, so that list has no
// duplicates and keeps source order.
void note_specifier(const std::optional<ModuleOrigin>& origin, std::string_view specifier,
                    std::uint32_t line, Errors& errors, std::vector<std::string>& modules,
                    std::unordered_set<std::string>& seen) {
  if (!core::is_valid_object_name(core::SpecKind::TestModule, specifier)) {
    errors.push_back(
        TestModuleError{TestModuleError::Specifier{std::string(specifier), origin, line}});
    return;
  }
  if (!seen.insert(std::string(specifier)).second) return;
  modules.emplace_back(specifier);
}

// The statement walk over the tokens of one source.
class StatementScanner {
 public:
  StatementScanner(Tokens tokens, const std::optional<ModuleOrigin>& origin, bool allow_exports)
      : tokens_(tokens),
        origin_(origin),
        allow_exports_(allow_exports),
        memo_(tokens.size(), kNoMemo) {}

  // Looks for statements where no bracket is open: the token depth covers braces, the two counters
  // cover `(` and `[`. A statement handler returns an index beyond its keyword, so the walk moves
  // forward. One error is enough to withhold the scan, but the walk goes on to gather the others.
  td::Result<ModuleScan, Errors> run() {
    const std::size_t n = tokens_.size();
    std::size_t parens = 0;
    std::size_t brackets = 0;
    std::size_t i = 0;
    while (i < n) {
      const ScriptToken& t = tokens_[i];
      if (parens == 0 && brackets == 0 && t.depth == 0 && starts_statement(i)) {
        std::optional<std::size_t> next =
            is_word(t, "import") ? import_statement(i) : export_statement(i);
        // No index means that the keyword belongs to an expression, as in `import(...)`; it is
        // then passed like an ordinary token.
        if (next) {
          i = *next;
          continue;
        }
      }
      if (is_punct(t, '(')) ++parens;
      if (is_punct(t, '[')) ++brackets;
      // Unmatched closing brackets are ignored, which keeps the unsigned counters from wrapping
      // below 0.
      if (is_punct(t, ')') && parens > 0) --parens;
      if (is_punct(t, ']') && brackets > 0) --brackets;
      ++i;
    }
    if (!errors_.empty()) return std::unexpected(std::move(errors_));
    return std::move(scan_);
  }

 private:
  // A keyword after `.` or `?.` is a property name, as in `api.import`, and one between `{` or `,`
  // and `:` is an object key. The first token has no predecessor to look at.
  bool starts_statement(std::size_t i) const {
    const ScriptToken& t = tokens_[i];
    if (!is_word(t, "import") && !is_word(t, "export")) return false;
    if (i > 0) {
      const ScriptToken& prev = tokens_[i - 1];
      if (is_punct(prev, '.') || (prev.kind == TokenKind::Punctuator && prev.text == "?."))
        return false;
      if (is_punct(tokens_, i + 1, ':') && (is_punct(prev, '{') || is_punct(prev, ',')))
        return false;
    }
    return true;
  }

  // The result refers to memo_ and origin_, so it must not outlive the scanner. Statements share
  // memo_ because they can overlap: in `export const a = export const b = 1` the second lies
  // inside the initializer of the first.
  Grammar grammar(std::uint32_t line) { return Grammar{tokens_, origin_, line, &memo_}; }

  // Records the error of the statement at `keyword`; the walk goes on after
  // the keyword.
  std::size_t statement_error(std::size_t keyword, TestModuleError error) {
    errors_.push_back(std::move(error));
    // Going on right after the keyword lets later statements report their own errors: `import 5;
    // import '../c';` gives two.
    return keyword + 1;
  }

  std::size_t statement_error(std::size_t keyword, const Grammar& g, std::string_view message) {
    return statement_error(keyword, g.fail(message).error());
  }

  void note(std::string_view specifier, std::uint32_t line) {
    note_specifier(origin_, specifier, line, errors_, scan_.modules, seen_);
  }

  // The index at which the walk continues, or nothing when this `import`
  // starts no statement.
  std::optional<std::size_t> import_statement(std::size_t k) {
    const ScriptToken& keyword = tokens_[k];
    const Grammar g = grammar(keyword.line);
    std::size_t cursor = k + 1;
    // `import(...)` and `import.meta` are expressions, so they yield neither a statement nor an
    // error.
    if (is_punct(tokens_, cursor, '(') || is_punct(tokens_, cursor, '.')) return std::nullopt;
    ImportStatement statement;
    statement.start = keyword.start;
    statement.line = keyword.line;
    // A string right after the keyword is an import for its side effects, with no bindings and no
    // `from`.
    if (is_kind(tokens_, cursor, TokenKind::String)) {
      statement.specifier = tokens_[cursor].text;
      statement.end = tokens_[cursor].end;
      ++cursor;
    } else {
      if (is_kind(tokens_, cursor, TokenKind::Identifier)) {
        // The default name is taken before `from` is looked for, so `import from from 'm'` binds
        // the name from.
        statement.bindings.push_back(
            ImportBinding{ImportBinding::Kind::Default, {}, tokens_[cursor].text});
        ++cursor;
        if (is_punct(tokens_, cursor, ',')) {
          ++cursor;
          if (auto r = g.import_clause(cursor, statement.bindings); !r)
            return statement_error(k, r.error());
        }
      } else if (auto r = g.import_clause(cursor, statement.bindings); !r) {
        return statement_error(k, r.error());
      }
      if (!is_word(tokens_, cursor, "from"))
        return statement_error(k, g, "expected 'from' in import statement");
      ++cursor;
      if (!is_kind(tokens_, cursor, TokenKind::String)) {
        return statement_error(k, g, "expected module name string after 'from'");
      }
      statement.specifier = tokens_[cursor].text;
      statement.end = tokens_[cursor].end;
      ++cursor;
    }
    if (is_punct(tokens_, cursor, ';')) {
      // A semicolon belongs to the statement's byte range; without one the range ends with the
      // specifier.
      statement.end = tokens_[cursor].end;
      ++cursor;
    }
    // Must come before the move below, which takes the specifier away. A statement with an invalid
    // specifier is still stored, but the recorded error makes run withhold the scan.
    note(statement.specifier, statement.line);
    scan_.imports.push_back(std::move(statement));
    return cursor;
  }

  // The range from start to end depends on the form. It spans the whole statement for `export *`
  // and `export { ... }`, the keyword alone for declarations, and `export default` for defaults,
  // so the declared or default code itself lies outside it.
  void record_export(ExportForm form, std::size_t start, std::size_t end, std::uint32_t line) {
    scan_.exports.push_back(ExportStatement{std::move(form), start, end, line});
  }

  // Chooses the form by the token after `export` and returns where the walk goes on. The `*` and
  // `{ ... }` forms are passed whole. For declarations and defaults the walk resumes inside the
  // exported code, so that run counts the brackets there.
  std::optional<std::size_t> export_statement(std::size_t k) {
    const ScriptToken& keyword = tokens_[k];
    // Where exports are not allowed, each `export` statement found gives an error of its own,
    // whatever follows the keyword.
    if (!allow_exports_) {
      return statement_error(k,
                             TestModuleError{TestModuleError::ExportOutsideModule{keyword.line}});
    }
    const Grammar g = grammar(keyword.line);
    const std::size_t n = tokens_.size();
    std::size_t cursor = k + 1;
    if (cursor >= n) return statement_error(k, g, "unsupported export syntax");
    const ScriptToken& first = tokens_[cursor];

    if (is_punct(first, '*')) {
      ++cursor;
      // Stays empty for `export * from`, and so selects between the two forms recorded below.
      std::optional<std::string> name;
      if (is_word(tokens_, cursor, "as")) {
        ++cursor;
        if (!is_kind(tokens_, cursor, TokenKind::Identifier)) {
          return statement_error(k, g, "expected identifier after 'export * as'");
        }
        name = tokens_[cursor].text;
        ++cursor;
      }
      if (!is_word(tokens_, cursor, "from"))
        return statement_error(k, g, "expected 'from' in export * statement");
      ++cursor;
      if (!is_kind(tokens_, cursor, TokenKind::String)) {
        return statement_error(k, g, "expected module name string after 'from'");
      }
      std::string module = tokens_[cursor].text;
      std::size_t end = tokens_[cursor].end;
      ++cursor;
      if (is_punct(tokens_, cursor, ';')) {
        end = tokens_[cursor].end;
        ++cursor;
      }
      // Called before the export is recorded, since recording moves `module` away.
      note(module, keyword.line);
      if (name) {
        record_export(export_form::NamespaceFrom{std::move(module), std::move(*name)},
                      keyword.start, end, keyword.line);
      } else {
        record_export(export_form::AllFrom{std::move(module)}, keyword.start, end, keyword.line);
      }
      return cursor;
    }

    if (is_punct(first, '{')) {
      ++cursor;
      std::vector<ExportEntry> entries;
      for (;;) {
        // As with imports, `{}` and a trailing comma are accepted.
        if (is_punct(tokens_, cursor, '}')) {
          ++cursor;
          break;
        }
        if (!is_kind(tokens_, cursor, TokenKind::Identifier)) {
          return statement_error(k, g, "expected identifier in export { ... }");
        }
        // Both names start out equal; `a as b` keeps a as the first and sets `exported` to b.
        ExportEntry entry{tokens_[cursor].text, tokens_[cursor].text};
        ++cursor;
        if (is_word(tokens_, cursor, "as")) {
          ++cursor;
          if (!is_kind(tokens_, cursor, TokenKind::Identifier)) {
            return statement_error(k, g, "expected identifier after 'as' in export { ... }");
          }
          entry.exported = tokens_[cursor].text;
          ++cursor;
        }
        entries.push_back(std::move(entry));
        if (is_punct(tokens_, cursor, ',')) {
          ++cursor;
          continue;
        }
        if (is_punct(tokens_, cursor, '}')) {
          ++cursor;
          break;
        }
        return statement_error(k, g, "expected ',' or '}' in export { ... }");
      }
      // A `from` after the list decides whether the names belong to another module or to this one.
      // Null stands for the end of the tokens.
      if (is_from_keyword(cursor < n ? &tokens_[cursor] : nullptr)) {
        ++cursor;
        if (!is_kind(tokens_, cursor, TokenKind::String)) {
          return statement_error(k, g, "expected module name string after 'from'");
        }
        std::string module = tokens_[cursor].text;
        ++cursor;
        std::size_t end = statement_end(tokens_, cursor);
        note(module, keyword.line);
        record_export(export_form::ListFrom{std::move(module), std::move(entries)}, keyword.start,
                      end, keyword.line);
        return cursor;
      }
      std::size_t end = statement_end(tokens_, cursor);
      record_export(export_form::List{std::move(entries)}, keyword.start, end, keyword.line);
      return cursor;
    }

    if (is_word(first, "const") || is_word(first, "let") || is_word(first, "var")) {
      // The walk returns to the token after `const`, `let` or `var`, although the loop below reads
      // further to gather the names. The initializers thus still pass through run.
      std::size_t resume = cursor + 1;
      ++cursor;
      std::vector<std::string> names;
      // One round per declarator: `const a = f(1, 2), { b } = c;` gives a, then b. The comma
      // inside the call lies at nesting 1 and does not end the first initializer.
      for (;;) {
        if (auto r = g.binding_pattern(cursor, names); !r) return statement_error(k, r.error());
        if (is_punct(tokens_, cursor, '=')) {
          ++cursor;
          g.skip_expression(cursor);
        }
        if (!is_punct(tokens_, cursor, ',')) break;
        ++cursor;
      }
      // `const {} = x` is a well-formed pattern that declares no name, so there is nothing to
      // export.
      if (names.empty())
        return statement_error(k, g, "expected binding name in export declaration");
      record_export(export_form::Declaration{std::move(names)}, keyword.start, keyword.end,
                    keyword.line);
      return resume;
    }

    if (is_word(first, "function") || is_word(first, "class")) {
      ++cursor;
      if (!is_kind(tokens_, cursor, TokenKind::Identifier)) {
        return statement_error(k, g, "expected identifier in exported declaration");
      }
      record_export(export_form::Declaration{{tokens_[cursor].text}}, keyword.start, keyword.end,
                    keyword.line);
      // The walk goes on at the name. The body lies at a greater brace depth, where run starts no
      // statement.
      return cursor;
    }

    if (is_word(first, "default")) {
      ++cursor;
      // `export default class extends Base {}` names no class: it is an
      // expression like any other anonymous class.
      const bool named_class = is_word(tokens_, cursor, "class") &&
                               is_kind(tokens_, cursor + 1, TokenKind::Identifier) &&
                               !is_word(tokens_, cursor + 1, "extends");
      const bool named_function = is_word(tokens_, cursor, "function") &&
                                  is_kind(tokens_, cursor + 1, TokenKind::Identifier);
      if (named_class || named_function) {
        record_export(export_form::DefaultDeclaration{tokens_[cursor + 1].text}, keyword.start,
                      first.end, keyword.line);
        return cursor + 1;
      }
      // The expression is not read here: the walk goes on at its first token.
      record_export(export_form::DefaultExpression{}, keyword.start, first.end, keyword.line);
      return cursor;
    }

    return statement_error(k, g, "unsupported export syntax");
  }

  Tokens tokens_;
  // Refers to the caller's object, which must live as long as the scanner.
  const std::optional<ModuleOrigin>& origin_;
  bool allow_exports_;
  // One entry per token, as Grammar expects, shared by all statements of the source.
  std::vector<std::size_t> memo_;
  // The specifiers already in scan_.modules, kept as a set for the duplicate test.
  std::unordered_set<std::string> seen_;
  ModuleScan scan_;
  Errors errors_;
};

}  // namespace

td::Result<std::vector<ScriptToken>, TestModuleError> tokenize_script(std::string_view source) {
  return Tokenizer(source).run();
}

td::Result<ModuleScan, std::vector<TestModuleError>> scan_test_module_source(
    std::string_view source, const std::optional<ModuleOrigin>& origin, bool allow_exports) {
  auto tokens = tokenize_script(source);
  if (!tokens) {
    // Tokenizer knows no origin, so it is filled in here. Its errors all come from
    // test_module_syntax_error; std::get would throw if one held an alternative other than Syntax.
    auto& syntax = std::get<TestModuleError::Syntax>(tokens.error().detail);
    syntax.origin = origin;
    return std::unexpected(Errors{std::move(tokens.error())});
  }
  // The scanner views the vector that `tokens` owns, so `tokens` has to live until run returns.
  return StatementScanner(*tokens, origin, allow_exports).run();
}

void skip_expression(std::span<const ScriptToken> tokens, std::size_t& cursor) {
  static const std::optional<ModuleOrigin> none;
  Grammar{tokens, none, 0}.skip_expression(cursor);
}

td::Result<void, TestModuleError> parse_import_clause(std::span<const ScriptToken> tokens,
                                                      std::size_t& cursor,
                                                      std::vector<ImportBinding>& bindings,
                                                      const std::optional<ModuleOrigin>& origin,
                                                      std::uint32_t line) {
  return Grammar{tokens, origin, line}.import_clause(cursor, bindings);
}

td::Result<void, TestModuleError> parse_binding_pattern(std::span<const ScriptToken> tokens,
                                                        std::size_t& cursor,
                                                        std::vector<std::string>& names,
                                                        const std::optional<ModuleOrigin>& origin,
                                                        std::uint32_t line) {
  return Grammar{tokens, origin, line}.binding_pattern(cursor, names);
}

bool is_from_keyword(const ScriptToken* token) {
  return token != nullptr && is_word(*token, "from");
}

// Returns the byte offset where a statement ends and passes an optional semicolon. For `export
// {a};` with cursor on the `;` it gives 11 and advances; without the semicolon it gives 10, the
// end of the `}`, and leaves cursor alone. With cursor at 0 and no semicolon there is no token
// before it, and the result is 0.
std::size_t statement_end(std::span<const ScriptToken> tokens, std::size_t& cursor) {
  if (is_punct(tokens, cursor, ';')) return tokens[cursor++].end;
  return cursor > 0 && cursor <= tokens.size() ? tokens[cursor - 1].end : 0;
}

}  // namespace td::spec
