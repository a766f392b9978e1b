/*
 * Checks a PromQL expression for syntax and types without evaluating it, and yields its result
 * type or one message with line and column. The lexer first turns the whole text into tokens; a
 * lexing fault becomes a token itself and is reported when the parser reaches it. The parser then
 * descends from binary operators through signs, "^" and postfix modifiers to the primaries, and
 * passes a small summary of each part upwards in place of a syntax tree. Whoever finds a fault
 * records it and returns empty; the first message is kept, so callers just pass the failure on.
 * Static tables describe the functions and aggregations.
 */
#include "td-spec/promql.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "td-core/text.hpp"
#include "td-core/unicode.hpp"

namespace td::spec {
namespace {

using T = PromqlType;

// ---------------------------------------------------------------------------
// Tokens.

enum class Tok {
  end,
  ident,  // metric or label name, keyword, function or aggregation name
  number,
  duration,  // 5m, 1h30m
  string,
  lparen,
  rparen,
  lbrace,
  rbrace,
  lbracket,
  rbracket,
  comma,
  colon,  // only inside brackets (subquery); elsewhere ":" belongs to names
  at,
  op,       // + - * / % ^ == != <= < >= > =~ !~ =
  invalid,  // a lexing error; `text` holds the reason
};

// `text` is a view into the checked expression, so a token must not outlive it. `value` owns its
// bytes because decoding escapes changes them.
struct Token {
  Tok kind = Tok::end;
  std::string_view text;
  std::size_t pos = 0;
  std::string value;  // a string's decoded value; an invalid token's reason
  // Inf and NaN are numbers to the parser but may also serve as label names; label_list() and
  // selector() test this flag and not the kind.
  bool word = false;  // written like a name (also Inf and NaN)
  double number = 0;  // a number's value
};

// Plain ASCII ranges, so the result does not depend on the locale, and bytes above 0x7F count as
// no letter at all.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Folds ASCII letters and leaves other bytes alone. Keywords and aggregation names are compared in
// this form, function names as written.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Units of a duration, longest first, with their rank (larger is longer).
struct Unit {
  std::string_view text;
  // Also the index into the table of milliseconds in duration_millis().
  int rank;
};
// The first prefix that fits wins, so "ms" has to stand before "m": otherwise "5ms" would match
// "m" and leave an "s" behind.
constexpr std::array<Unit, 7> kUnits = {
    {{"ms", 0}, {"s", 1}, {"m", 2}, {"h", 3}, {"d", 4}, {"w", 5}, {"y", 6}}};

// Reads the text once from left to right. The bracket count is the only context that influences
// how a later character is read.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The result is never empty and its last token is Tok::end, which peek() and take() in the
  // parser rely on. Reading stops at the first invalid token.
  std::vector<Token> run() {
    std::vector<Token> tokens;
    while (true) {
      Token token = next();
      const Tok kind = token.kind;
      tokens.push_back(std::move(token));
      if (kind == Tok::end || kind == Tok::invalid) break;
    }
    // The invalid token stays in the list, followed by an end token, so that the parser can report
    // it in its place.
    if (tokens.back().kind == Tok::invalid)
      tokens.push_back(Token{Tok::end, {}, text_.size(), {}, false});
    return tokens;
  }

 private:
  // Call it after pos_ has moved past the token, since the slice runs from start up to pos_.
  Token make(Tok kind, std::size_t start) {
    return Token{kind, text_.substr(start, pos_ - start), start, {}, false};
  }
  // The reason goes into `value`, while `text` keeps the refused characters and `pos` their start.
  Token invalid(std::size_t start, std::string reason) {
    return Token{Tok::invalid, text_.substr(start, pos_ - start), start, std::move(reason), false};
  }
  // Beyond the end it gives NUL, which is no digit, letter or operator, so looking ahead needs no
  // bounds check of its own.
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        // A "#" comment stops before its newline, which the next round skips as ordinary space.
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Outside brackets "job:up:sum" is one name. Inside, as in "[5m:1m]", the colon must stay apart
  // to separate the range from the step.
  bool name_char(char c) const {
    return is_alpha(c) || is_digit(c) || (c == ':' && brackets_ == 0);
  }

  Token next() {
    skip_space();
    const std::size_t start = pos_;
    if (pos_ >= text_.size()) return Token{Tok::end, {}, pos_, {}, false};
    const char c = text_[pos_];
    if (is_alpha(c) || (c == ':' && brackets_ == 0)) {
      while (pos_ < text_.size() && name_char(text_[pos_])) ++pos_;
      Token token = make(Tok::ident, start);
      token.word = true;
      // Tested on the complete word, so a metric called "info" remains a name.
      const auto folded = lower(token.text);
      if (folded == "inf" || folded == "nan") {
        token.kind = Tok::number;
        token.number = folded == "inf" ? std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::quiet_NaN();
      }
      return token;
    }
    // A leading dot starts a number only when a digit follows, as in ".5".
    if (is_digit(c) || (c == '.' && is_digit(at(pos_ + 1)))) return number_or_duration(start);
    if (c == '"' || c == '\'' || c == '`') return quoted(start, c);
    // From here c is consumed, so at(pos_) in the cases below looks at the character after it.
    ++pos_;
    switch (c) {
      case '(': return make(Tok::lparen, start);
      case ')': return make(Tok::rparen, start);
      case '{': return make(Tok::lbrace, start);
      case '}': return make(Tok::rbrace, start);
      case '[': ++brackets_; return make(Tok::lbracket, start);
      case ']':
        // An unmatched "]" must not push the count below zero, or the test for 0 that lets ":"
        // into names would fail from then on.
        if (brackets_ > 0) --brackets_;
        return make(Tok::rbracket, start);
      case ',': return make(Tok::comma, start);
      case ':': return make(Tok::colon, start);
      case '@': return make(Tok::at, start);
      case '+':
      case '-':
      case '*':
      case '/':
      case '%':
      case '^': return make(Tok::op, start);
      case '=':
        // Reads "=", "==" and "=~". A lone "=" is a label matcher, and binary_operator() does not
        // take it for an operator.
        if (at(pos_) == '=' || at(pos_) == '~') ++pos_;
        return make(Tok::op, start);
      case '!':
        if (at(pos_) == '=' || at(pos_) == '~') {
          ++pos_;
          return make(Tok::op, start);
        }
        return invalid(start, "unexpected character \"!\"");
      case '<':
      case '>':
        if (at(pos_) == '=') ++pos_;
        return make(Tok::op, start);
      default: break;
    }
    // One whole UTF-8 character in the message.
    while (pos_ < text_.size() && (static_cast<unsigned char>(text_[pos_]) & 0xC0) == 0x80) ++pos_;
    return invalid(start, fmt::format("unexpected character {}",
                                      core::debug_quote(text_.substr(start, pos_ - start))));
  }

  // Tries a duration first and, if that does not fit, reads again from `start` as a number. "1e3"
  // and "0x1f" get there because no unit follows their first digits.
  Token number_or_duration(std::size_t start) {
    // A duration: runs of digits, each followed by a unit.
    std::size_t p = start;
    bool is_duration = false;
    while (is_digit(at(p))) {
      std::size_t q = p;
      while (is_digit(at(q))) ++q;
      const Unit* unit = nullptr;
      for (const auto& u : kUnits) {
        if (text_.substr(q).starts_with(u.text)) {
          unit = &u;
          break;
        }
      }
      // p still marks the end of the last complete pair of digits and unit: after "1h30" it stands
      // behind "1h".
      if (unit == nullptr) break;
      p = q + unit->text.size();
      is_duration = true;
    }
    // A duration counts only when nothing name-like follows. In "1h30" a "3" comes after "1h", so
    // the text goes on to the number branch and is refused there as a whole.
    if (is_duration && !name_char(at(p)) && at(p) != '.') {
      pos_ = p;
      return make(Tok::duration, start);
    }
    // A number: hexadecimal, or decimal with an optional fraction and exponent.
    p = start;
    // Demands a hexadecimal digit after the prefix; a bare "0x" is read as 0 with a stray "x" and
    // refused below.
    if (at(p) == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X') && is_hex(at(p + 2))) {
      p += 2;
      while (is_hex(at(p))) ++p;
    } else {
      while (is_digit(at(p))) ++p;
      if (at(p) == '.') {
        ++p;
        while (is_digit(at(p))) ++p;
      }
      // The "e" is taken only when digits follow, with or without a sign. In "1e" it is left over
      // and makes the number bad.
      if ((at(p) == 'e' || at(p) == 'E') &&
          (is_digit(at(p + 1)) ||
           ((at(p + 1) == '+' || at(p + 1) == '-') && is_digit(at(p + 2))))) {
        // Skips the "e" and the sign or first digit after it; the loop reads the remaining digits.
        p += 2;
        while (is_digit(at(p))) ++p;
      }
    }
    // Takes in the entire run, so that the message quotes "1.2.3" or "5minutes" in full. In
    // brackets a colon is no name character, which lets "5m:" end as a duration.
    if (name_char(at(p)) || at(p) == '.') {
      while (name_char(at(p)) || at(p) == '.') ++p;
      pos_ = p;
      return invalid(start, fmt::format("bad number or duration {}",
                                        core::debug_quote(text_.substr(start, p - start))));
    }
    pos_ = p;
    Token token = make(Tok::number, start);
    if (!number_value(token)) {
      return invalid(start,
                     fmt::format("number {} is out of range", core::debug_quote(token.text)));
    }
    return token;
  }

  // Where rules are loaded, a hexadecimal number is a signed 64-bit integer
  // and a decimal one a double: refuse what does not fit there. A decimal
  // number too small for a double is 0.
  static bool number_value(Token& token) {
    const std::string_view text = token.text;
    if (text.size() > 2 && (text[1] == 'x' || text[1] == 'X')) {
      std::uint64_t value = 0;
      for (char c : text.substr(2)) {
        // Setting bit 0x20 turns 'A' to 'F' into lower case, so one subtraction serves both cases.
        const auto digit =
            static_cast<std::uint64_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        // Tests before multiplying, so value * 16 + digit cannot pass the signed maximum:
        // 0x7fffffffffffffff fits, while 0x8000000000000000 is refused at its last digit.
        if (value >
            (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 16)
          return false;
        value = value * 16 + digit;
      }
      token.number = static_cast<double>(value);
      return true;
    }
    // strtod needs a terminating NUL, which a view into the middle of the expression does not
    // have.
    const std::string copy(text);
    // strtod sets errno on a range error but does not clear it on success, so an old value has to
    // go first.
    errno = 0;
    token.number = std::strtod(copy.c_str(), nullptr);
    // ERANGE can also mean a result too small. Only an overflow gives infinity, so "1e999" is
    // refused and "1e-999" passes.
    return !(errno == ERANGE && std::isinf(token.number));
  }

  // Decodes a string in any of the three quote styles. Between backquotes a backslash is an
  // ordinary character and line breaks are allowed; the other two styles take escapes and must end
  // on their own line.
  Token quoted(std::size_t start, char quote) {
    ++pos_;
    std::string value;
    while (true) {
      if (pos_ >= text_.size() || (quote != '`' && text_[pos_] == '\n')) {
        return invalid(start, "unterminated quoted string");
      }
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '\\' || quote == '`') {
        value += c;
        ++pos_;
        continue;
      }
      // Kept so that a bad escape is reported at its backslash and not at the opening quote.
      const std::size_t escape = pos_;
      const char e = at(pos_ + 1);
      // When the text ends in a backslash this jumps past the end; at() then gives NUL and the
      // escape is refused below.
      pos_ += 2;
      switch (e) {
        case 'a': value += '\a'; continue;
        case 'b': value += '\b'; continue;
        case 'f': value += '\f'; continue;
        case 'n': value += '\n'; continue;
        case 'r': value += '\r'; continue;
        case 't': value += '\t'; continue;
        case 'v': value += '\v'; continue;
        case '\\': value += '\\'; continue;
        default: break;
      }
      // A quote is escaped only inside quotes of its own kind.
      if ((e == '"' || e == '\'') && e == quote) {
        value += e;
        continue;
      }
      // How many digits are still to be read; 0 marks an unknown escape. An octal escape has three
      // digits, and the first of them is e itself, hence 2.
      std::size_t digits = 0;
      int base = 16;
      if (e == 'x') {
        digits = 2;
      } else if (e == 'u') {
        digits = 4;
      } else if (e == 'U') {
        digits = 8;
      } else if (e >= '0' && e <= '7') {
        digits = 2;
        base = 8;
      }
      // For "\101" this starts at 1 and the loop makes it 8 and then 65, the letter "A". Eight
      // hexadecimal digits just fill 32 bits, so cp cannot overflow.
      std::uint32_t cp = base == 8 ? static_cast<std::uint32_t>(e - '0') : 0;
      bool ok = digits > 0;
      for (std::size_t i = 0; ok && i < digits; ++i, ++pos_) {
        const char d = at(pos_);
        if (base == 8 && d >= '0' && d <= '7') {
          cp = cp * 8 + static_cast<std::uint32_t>(d - '0');
        } else if (base == 16 && is_hex(d)) {
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
        } else {
          ok = false;
        }
      }
      // Refuses values past the last Unicode code point, surrogates, which have no UTF-8 form, and
      // octal escapes that exceed a byte, such as "\400" (256).
      if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (base == 8 && cp > 255)) {
        // The jump over the escape and the digit loop can both leave pos_ beyond the text; the
        // token must end within it.
        pos_ = std::min(pos_, text_.size());
        return invalid(escape, "invalid escape sequence in quoted string");
      }
      if (e == 'x' || base == 8) {
        value += static_cast<char>(cp);  // a byte, as written
      } else {
        core::append_utf8(value, cp);
      }
    }
    Token token = make(Tok::string, start);
    token.value = std::move(value);
    return token;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  // How many "[" are open at this point; name_char() and next() use it to decide what a colon
  // means.
  int brackets_ = 0;
};

// ---------------------------------------------------------------------------
// Names.

bool is_keyword(std::string_view folded) {
  // Words that cannot begin an expression. Callers pass them in lower case. "start" and "end" are
  // not among them and remain usable as metric names.
  static constexpr std::array<std::string_view, 12> kKeywords = {
      "and", "or",       "unless",     "atan2",       "by",     "without",
      "on",  "ignoring", "group_left", "group_right", "offset", "bool"};
  return std::ranges::find(kKeywords, folded) != kKeywords.end();
}

struct Aggregation {
  std::string_view name;
  // When set, the aggregation takes exactly two arguments, the parameter first and the vector
  // second; otherwise it takes just the vector.
  std::optional<T> param;  // the type of the first argument, when it takes one
};
constexpr std::array<Aggregation, 12> kAggregations = {{
    {"sum", std::nullopt},
    {"avg", std::nullopt},
    {"count", std::nullopt},
    {"min", std::nullopt},
    {"max", std::nullopt},
    {"group", std::nullopt},
    {"stddev", std::nullopt},
    {"stdvar", std::nullopt},
    {"topk", T::scalar},
    {"bottomk", T::scalar},
    {"quantile", T::scalar},
    {"count_values", T::string},
}};

// Points into a static table, so the result stays valid. The name must already be in lower case.
const Aggregation* find_aggregation(std::string_view folded) {
  for (const auto& a : kAggregations) {
    if (a.name == folded) return &a;
  }
  return nullptr;
}

struct Function {
  std::string_view name;
  std::vector<T> args;
  // Of the declared arguments, how many may be left out (from the end);
  // -1: the last one repeats any number of times, also none.
  int optional;
  T result;
};

// Built once, on the first call, and not changed afterwards, so the pointers that find_function()
// hands out stay valid. C++ makes this initialization thread-safe.
const std::vector<Function>& functions() {
  static const std::vector<Function> kFunctions = [] {
    constexpr T S = T::scalar, V = T::instant_vector, M = T::range_vector, Str = T::string;
    // Each entry gives name, declared arguments, the `optional` rule and the result. "round" with
    // {V, S} and 1 takes one or two arguments; "label_join" with -1 takes three or more, since its
    // last string may repeat or be absent.
    std::vector<Function> out = {
        {"absent", {V}, 0, V},
        {"absent_over_time", {M}, 0, V},
        {"clamp", {V, S, S}, 0, V},
        {"clamp_max", {V, S}, 0, V},
        {"clamp_min", {V, S}, 0, V},
        {"double_exponential_smoothing", {M, S, S}, 0, V},
        {"histogram_fraction", {S, S, V}, 0, V},
        {"histogram_quantile", {S, V}, 0, V},
        {"holt_winters", {M, S, S}, 0, V},
        {"label_join", {V, Str, Str, Str}, -1, V},
        {"label_replace", {V, Str, Str, Str, Str}, 0, V},
        {"pi", {}, 0, S},
        {"predict_linear", {M, S}, 0, V},
        {"quantile_over_time", {S, M}, 0, V},
        {"round", {V, S}, 1, V},
        {"scalar", {V}, 0, S},
        {"sort_by_label", {V, Str}, -1, V},
        {"sort_by_label_desc", {V, Str}, -1, V},
        {"time", {}, 0, S},
        {"vector", {S}, 0, V},
    };
    for (std::string_view name : {"abs",
                                  "acos",
                                  "acosh",
                                  "asin",
                                  "asinh",
                                  "atan",
                                  "atanh",
                                  "ceil",
                                  "cos",
                                  "cosh",
                                  "deg",
                                  "exp",
                                  "floor",
                                  "histogram_avg",
                                  "histogram_count",
                                  "histogram_stddev",
                                  "histogram_stdvar",
                                  "histogram_sum",
                                  "ln",
                                  "log10",
                                  "log2",
                                  "rad",
                                  "sgn",
                                  "sin",
                                  "sinh",
                                  "sort",
                                  "sort_desc",
                                  "sqrt",
                                  "tan",
                                  "tanh",
                                  "timestamp"}) {
      out.push_back({name, {V}, 0, V});
    }
    for (std::string_view name :
         {"avg_over_time", "changes", "count_over_time", "delta", "deriv", "idelta", "increase",
          "irate", "last_over_time", "mad_over_time", "max_over_time", "min_over_time",
          "present_over_time", "rate", "resets", "stddev_over_time", "stdvar_over_time",
          "sum_over_time"}) {
      out.push_back({name, {M}, 0, V});
    }
    // The 1 makes the only argument optional, so both hour() and hour(v) pass.
    for (std::string_view name : {"day_of_month", "day_of_week", "day_of_year", "days_in_month",
                                  "hour", "minute", "month", "year"}) {
      out.push_back({name, {V}, 1, V});
    }
    return out;
  }();
  return kFunctions;
}

// Compares with case: "SUM" is found as an aggregation, but "Rate" is no function.
const Function* find_function(std::string_view name) {
  for (const auto& f : functions()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Where rules are loaded a duration is a signed 64-bit count of
// nanoseconds: about 292 years at most.
constexpr std::uint64_t kMaxDurationMillis =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1'000'000;

// A duration's length in milliseconds, kMaxDurationMillis + 1 when it is
// longer than that, or none when its units repeat or are out of order (1h30m
// is fine, 30m1h is not).
std::optional<std::uint64_t> duration_millis(std::string_view text) {
  // One past the maximum stands for every longer duration. Sums stop there, so they cannot wrap
  // round to a small number.
  constexpr std::uint64_t kTooLong = kMaxDurationMillis + 1;
  std::uint64_t total = 0;
  // Higher than any rank in kUnits, so the first unit is accepted whatever it is.
  int last_rank = 100;
  std::size_t p = 0;
  while (p < text.size()) {
    std::uint64_t n = 0;
    while (p < text.size() && is_digit(text[p])) {
      // Capping after each digit keeps n near 9.2e12 at most, so the next n * 10 fits into 64 bits
      // however many digits follow.
      n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(text[p] - '0'), kTooLong);
      ++p;
    }
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (text.substr(p).starts_with(u.text)) {
        unit = &u;
        break;
      }
    }
    // Ranks must fall strictly, which rules out both a wrong order and a repeat such as "5m5m".
    if (unit == nullptr || unit->rank >= last_rank) return std::nullopt;
    last_rank = unit->rank;
    p += unit->text.size();
    // Indexed by rank, from "ms" to "y"; a year is 365 days.
    static constexpr std::array<std::uint64_t, 7> kMillis = {
        1, 1000, 60'000, 3'600'000, 86'400'000, 604'800'000, 31'536'000'000};
    const std::uint64_t millis = kMillis[static_cast<std::size_t>(unit->rank)];
    // Dividing first avoids an overflow in the product, and total never exceeds kTooLong, so the
    // subtraction cannot wrap. "1h30m" gives 3,600,000 + 30 * 60,000 = 5,400,000; "300y" is over
    // the 292 whole years that fit and gives kTooLong.
    total = n > (kTooLong - total) / millis ? kTooLong : total + n * millis;
  }
  return total;
}

bool is_comparison(std::string_view op) {
  return op == "==" || op == "!=" || op == "<" || op == "<=" || op == ">" || op == ">=";
}
// Expects lower case, as binary_operator() delivers it.
bool is_set_operator(std::string_view op) { return op == "and" || op == "or" || op == "unless"; }

// A larger number binds tighter. The word operators must come in lower case. "^" is parsed in
// power(), so binary() does not ask for its level.
int precedence(std::string_view op) {
  if (op == "or") return 1;
  if (op == "and" || op == "unless") return 2;
  if (is_comparison(op)) return 3;
  if (op == "+" || op == "-") return 4;
  if (op == "*" || op == "/" || op == "%" || op == "atan2") return 5;
  if (op == "^") return 6;
  return 0;
}

// ---------------------------------------------------------------------------
// Parser.

// "a scalar", "an instant vector", …
std::string a_type(T type) {
  // "instant vector" is the only type name that needs "an", so testing for the letter "i" is
  // enough.
  const auto name = promql_type_name(type);
  return fmt::format("{} {}", name.front() == 'i' ? "an" : "a", name);
}

// What the parser remembers of a parsed part. The type serves operand and argument checks; shape
// and the two flags decide which postfix modifiers may still follow.
struct Node {
  enum class Shape { other, selector, matrix, subquery };
  T type = T::scalar;
  Shape shape = Shape::other;
  bool offset = false;
  bool at = false;
};

// Filled by modifiers(), which checks the label lists itself. combine() reads only bool_modifier
// and matching, because those two depend on the operand types.
struct VectorMatching {
  bool bool_modifier = false;
  bool matching = false;  // on or ignoring given
  bool on = false;
  std::vector<std::string> labels;
  bool grouping = false;  // group_left or group_right
  std::vector<std::string> group_labels;
};

// Recursive descent over the token list. index_ points at the next unread token, and a method that
// returns empty or false has seen to it that error_ is set.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text), tokens_(Lexer(text).run()) {}

  // Accepts the text only if one expression uses up all tokens: in "a b" the second name is
  // reported as unexpected.
  Result<T> run() {
    auto node = expression();
    if (node && peek().kind != Tok::end) unexpected(peek());
    // The error is tested before the node is used: an empty node comes with a recorded error, so
    // the dereference below is reached only with a value.
    if (error_) return fail(*error_);
    return node->type;
  }

 private:
  // Looking past the end gives the end token again, so callers need not count what is left.
  const Token& peek(std::size_t ahead = 0) const {
    return tokens_[std::min(index_ + ahead, tokens_.size() - 1)];
  }
  // Stays on the end token when it gets there. The reference remains valid after later calls,
  // since the token list does not change once it is built.
  const Token& take() {
    const Token& token = tokens_[index_];
    if (index_ + 1 < tokens_.size()) ++index_;
    return token;
  }
  bool peek_op(std::string_view text) const {
    return peek().kind == Tok::op && peek().text == text;
  }
  // `folded` must be lower case. A quoted "by" does not match, as its kind is string.
  bool peek_word(std::string_view folded) const {
    return peek().kind == Tok::ident && lower(peek().text) == folded;
  }

  // Both numbers start at 1, and the column counts bytes, not characters. A newline at `pos`
  // itself still belongs to the line it ends.
  std::string where(std::size_t pos) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return fmt::format("line {} column {}", line, pos - line_start + 1);
  }

  // Keeps the first message, so a later complaint cannot replace the cause. Returning nullopt lets
  // a caller end with "return error_at(...)" whatever its optional holds.
  std::nullopt_t error_at(std::size_t pos, std::string message) {
    if (!error_) error_ = fmt::format("{} at {}", message, where(pos));
    return std::nullopt;
  }

  std::nullopt_t unexpected(const Token& token, std::string_view wanted = {}) {
    // A lexing fault explains itself better than "unexpected ..., expected ..." would, so its own
    // reason is used.
    if (token.kind == Tok::invalid) return error_at(token.pos, token.value);
    std::string what;
    switch (token.kind) {
      case Tok::end: what = "end of input"; break;
      case Tok::duration: what = "duration " + core::debug_quote(token.text); break;
      case Tok::string:
        what = "string " + core::debug_quote(core::truncate_utf8(token.text, 64));
        break;
      default: what = core::debug_quote(token.text); break;
    }
    std::string message = "unexpected " + what;
    if (!wanted.empty()) message += fmt::format(", expected {}", wanted);
    return error_at(token.pos, std::move(message));
  }

  // Takes the token only when it fits. On false the message is already recorded and the caller
  // just has to return.
  bool expect(Tok kind, std::string_view wanted) {
    if (peek().kind == kind) {
      take();
      return true;
    }
    unexpected(peek(), wanted);
    return false;
  }

  // Bounds the recursion: every nested construct takes one level.
  struct Depth {
    // The destructor gives the level back on every way out. The object has to be a named local
    // that lives until the nested part is parsed.
    explicit Depth(Parser& p) : parser(p) { ++parser.depth_; }
    ~Depth() { --parser.depth_; }
    // Exactly kPromqlMaxDepth levels pass. On false the caller must return at once, or the
    // recursion would go on regardless.
    bool ok(std::size_t pos) {
      if (parser.depth_ <= kPromqlMaxDepth) return true;
      parser.error_at(
          pos, fmt::format("the expression nests more than {} levels deep", kPromqlMaxDepth));
      return false;
    }
    Parser& parser;
  };

  // 1 is the level of "or", the loosest operator, so any operator may follow.
  std::optional<Node> expression() { return binary(1); }

  // The binary operator at the current token (keywords in any case).
  std::optional<std::string> binary_operator() const {
    const Token& token = peek();
    if (token.kind == Tok::op) {
      const std::string op(token.text);
      // These belong in label matchers. Here they count as no operator and are left for the caller
      // to report as unexpected.
      if (op == "=" || op == "=~" || op == "!~") return std::nullopt;
      return op;
    }
    if (token.kind == Tok::ident) {
      auto folded = lower(token.text);
      if (is_set_operator(folded) || folded == "atan2") return folded;
    }
    return std::nullopt;
  }

  // Precedence climbing: the loop gathers operators at least as tight as min_precedence. In "a or
  // b and c", "or" has level 1 and its right side, read from level 2 up, takes in "b and c".
  std::optional<Node> binary(int min_precedence) {
    auto lhs = unary();
    if (!lhs) return std::nullopt;
    while (true) {
      auto op = binary_operator();
      if (!op || *op == "^") return lhs;
      const int prec = precedence(*op);
      if (prec < min_precedence) return lhs;
      const std::size_t pos = take().pos;
      auto matching = modifiers(*op, pos);
      if (!matching) return std::nullopt;
      // Asking for one level more makes equal operators group to the left: in "1 - 2 - 3" the
      // right side stops before the second "-", which the loop then applies to (1 - 2).
      auto rhs = binary(prec + 1);
      if (!rhs) return std::nullopt;
      lhs = combine(*lhs, *op, *matching, *rhs, pos);
      if (!lhs) return std::nullopt;
    }
  }

  std::optional<Node> unary() {
    if (peek_op("+") || peek_op("-")) {
      const std::size_t pos = take().pos;
      // A row of signs such as "--1" recurses once for each sign, so it needs the depth limit as
      // well.
      Depth depth(*this);
      if (!depth.ok(pos)) return std::nullopt;
      auto operand = unary();
      if (!operand) return std::nullopt;
      // Refuses a sign before a string or a range vector, as in -x[5m].
      if (operand->type != T::scalar && operand->type != T::instant_vector) {
        return error_at(pos,
                        fmt::format("a sign applies to a scalar or an instant vector, not to {}",
                                    a_type(operand->type)));
      }
      return Node{operand->type, Node::Shape::other, false, false};
    }
    return power();
  }

  // "^" binds tighter than a sign on its left and takes one on its right
  // (2 ^ -1), and groups to the right.
  std::optional<Node> power() {
    auto base = postfix();
    if (!base || !peek_op("^")) return base;
    const std::size_t pos = take().pos;
    // A chain such as 2 ^ 3 ^ 2 recurses through the exponent, so each "^" costs a level.
    Depth depth(*this);
    if (!depth.ok(pos)) return std::nullopt;
    auto matching = modifiers("^", pos);
    if (!matching) return std::nullopt;
    auto exponent = unary();
    if (!exponent) return std::nullopt;
    return combine(*base, "^", *matching, *exponent, pos);
  }

  // The test for ")" after every comma lets an empty list and a trailing comma through: "()" and
  // "(a,)" pass, "(,)" does not.
  std::optional<std::vector<std::string>> label_list() {
    std::vector<std::string> labels;
    if (!expect(Tok::lparen, "\"(\"")) return std::nullopt;
    while (peek().kind != Tok::rparen) {
      const Token& name = peek();
      // Any word will do, keywords included. Names with a colon are words to the lexer but are not
      // allowed as labels.
      if (!name.word || name.text.find(':') != std::string_view::npos) {
        return unexpected(name, "a label name");
      }
      labels.emplace_back(take().text);
      if (peek().kind == Tok::comma) {
        take();
      } else if (peek().kind != Tok::rparen) {
        return unexpected(peek(), "\",\" or \")\"");
      }
    }
    take();
    return labels;
  }

  // Reads the modifiers in their fixed order: bool, then on or ignoring, then the group. A
  // group_left without on or ignoring is not taken here and is refused as a keyword where the
  // right operand should begin.
  std::optional<VectorMatching> modifiers(std::string_view op, std::size_t pos) {
    VectorMatching m;
    if (peek_word("bool")) {
      if (!is_comparison(op))
        return error_at(peek().pos, "bool applies to comparison operators only");
      take();
      m.bool_modifier = true;
    }
    if (peek_word("on") || peek_word("ignoring")) {
      // Has to be read before take() moves on to the next token.
      m.on = peek_word("on");
      take();
      m.matching = true;
      auto labels = label_list();
      if (!labels) return std::nullopt;
      m.labels = std::move(*labels);
      if (peek_word("group_left") || peek_word("group_right")) {
        const std::size_t group_pos = take().pos;
        if (is_set_operator(op)) {
          return error_at(group_pos,
                          fmt::format("set operator {} takes no group_left or group_right",
                                      core::debug_quote(op)));
        }
        m.grouping = true;
        // A parenthesis right after group_left is read as its label list and never as the operand:
        // in "a * on(x) group_left (b)" the right side is still to come.
        if (peek().kind == Tok::lparen) {
          auto group = label_list();
          if (!group) return std::nullopt;
          m.group_labels = std::move(*group);
        }
        // The overlap is checked for "on" only; with "ignoring" the same label may stand in both
        // lists.
        if (m.on) {
          for (const auto& label : m.group_labels) {
            if (std::ranges::find(m.labels, label) != m.labels.end()) {
              return error_at(group_pos, fmt::format("label {} is both in on and in the group list",
                                                     core::debug_quote(label)));
            }
          }
        }
      }
    }
    (void)pos;
    return m;
  }

  // Types one binary operation. Operand types are checked first, so the later tests deal with
  // scalars and instant vectors alone.
  std::optional<Node> combine(const Node& lhs, std::string_view op, const VectorMatching& m,
                              const Node& rhs, std::size_t pos) {
    auto operand_ok = [](const Node& n) {
      return n.type == T::scalar || n.type == T::instant_vector;
    };
    if (!operand_ok(lhs) || !operand_ok(rhs)) {
      // When both sides are wrong, the left one is named.
      const T bad = operand_ok(lhs) ? rhs.type : lhs.type;
      return error_at(pos, fmt::format("operator {} takes scalars and instant vectors, not {}",
                                       core::debug_quote(op), a_type(bad)));
    }
    const bool scalars = lhs.type == T::scalar && rhs.type == T::scalar;
    const bool vectors = lhs.type == T::instant_vector && rhs.type == T::instant_vector;
    if (is_set_operator(op) && !vectors) {
      return error_at(pos, fmt::format("set operator {} needs instant vectors on both sides",
                                       core::debug_quote(op)));
    }
    // "1 < 2" is refused, while "1 < bool 2" passes and is a scalar.
    if (is_comparison(op) && scalars && !m.bool_modifier) {
      return error_at(pos, "a comparison between scalars needs bool");
    }
    if (m.matching && !vectors) {
      return error_at(pos, "on and ignoring match instant vectors only");
    }
    // One vector makes the result a vector: "up * 2" is an instant vector.
    return Node{scalars ? T::scalar : T::instant_vector, Node::Shape::other, false, false};
  }

  // Modifiers may follow in any order as far as this loop is concerned; range(), offset() and
  // at_modifier() refuse the combinations that do not fit the node so far.
  std::optional<Node> postfix() {
    auto node = primary();
    if (!node) return std::nullopt;
    while (true) {
      if (peek().kind == Tok::lbracket) {
        node = range(*node);
      } else if (peek_word("offset")) {
        node = offset(*node);
      } else if (peek().kind == Tok::at) {
        node = at_modifier(*node);
      } else {
        return node;
      }
      if (!node) return std::nullopt;
    }
  }

  // Leaves zero to the callers, which each have their own message for it. The token is taken only
  // once it has proved valid.
  std::optional<std::uint64_t> duration(std::string_view wanted) {
    const Token& token = peek();
    if (token.kind != Tok::duration) return unexpected(token, wanted);
    auto millis = duration_millis(token.text);
    if (!millis) {
      return error_at(
          token.pos,
          fmt::format("invalid duration {}: units go from the longest to the shortest, each once",
                      core::debug_quote(token.text)));
    }
    if (*millis > kMaxDurationMillis) {
      return error_at(token.pos, fmt::format("duration {} is out of range (292 years at most)",
                                             core::debug_quote(token.text)));
    }
    take();
    return *millis;
  }

  // Handles both "[5m]" and "[5m:1m]"; the token after the first duration tells them apart.
  std::optional<Node> range(const Node& node) {
    const std::size_t pos = take().pos;
    const std::size_t length_pos = peek().pos;
    auto length = duration("a duration");
    if (!length) return std::nullopt;
    if (*length == 0) return error_at(length_pos, "a range must be longer than 0s");
    if (peek().kind == Tok::rbracket) {
      take();
      // Parentheses drop the selector shape, so "(a)[5m]" is refused just like "sum(a)[5m]".
      if (node.shape != Node::Shape::selector) {
        return error_at(pos,
                        "a range applies to a vector selector only (a subquery is written [5m:])");
      }
      // "a[5m] offset 1h" is accepted, "a offset 1h [5m]" is not.
      if (node.offset || node.at) return error_at(pos, "a range goes before offset and @");
      return Node{T::range_vector, Node::Shape::matrix, false, false};
    }
    if (!expect(Tok::colon, "\"]\" or \":\"")) return std::nullopt;
    // The step may be left out, as in "[5m:]".
    if (peek().kind == Tok::duration) {
      const std::size_t step_pos = peek().pos;
      auto step = duration("a duration");
      if (!step) return std::nullopt;
      if (*step == 0) return error_at(step_pos, "a subquery step must be longer than 0s");
    }
    if (!expect(Tok::rbracket, "\"]\"")) return std::nullopt;
    // Any instant vector will do here, not just a selector: "rate(a[5m])[1h:]" passes.
    if (node.type != T::instant_vector) {
      return error_at(pos, fmt::format("a subquery applies to an instant vector, not to {}",
                                       a_type(node.type)));
    }
    // Both flags start afresh, so the subquery may have its own offset and @ even if the inner
    // selector had them.
    return Node{T::range_vector, Node::Shape::subquery, false, false};
  }

  // Shape `other` covers all that is no selector, range or subquery: "sum(a) offset 5m" is
  // refused, "sum(a offset 5m)" is not.
  bool modifiable(const Node& node, std::size_t pos, std::string_view what) {
    if (node.shape != Node::Shape::other) return true;
    error_at(pos, fmt::format("{} applies to a selector, a range or a subquery only", what));
    return false;
  }

  // Works on a copy and changes only the flag. The shape survives, so an "@" can still follow.
  std::optional<Node> offset(Node node) {
    const std::size_t pos = take().pos;
    if (!modifiable(node, pos, "offset")) return std::nullopt;
    if (node.offset) return error_at(pos, "offset is given twice");
    // The sign is a token of its own and has no bearing on the checks, which look at the length
    // alone.
    if (peek_op("-") || peek_op("+")) take();
    const std::size_t length_pos = peek().pos;
    auto length = duration("a duration");
    if (!length) return std::nullopt;
    if (*length == 0) return error_at(length_pos, "an offset must not be 0s");
    node.offset = true;
    return node;
  }

  std::optional<Node> at_modifier(Node node) {
    const std::size_t pos = take().pos;
    if (!modifiable(node, pos, "@")) return std::nullopt;
    if (node.at) return error_at(pos, "@ is given twice");
    if (peek_word("start") || peek_word("end")) {
      take();
      if (!expect(Tok::lparen, "\"(\"") || !expect(Tok::rparen, "\")\"")) return std::nullopt;
    } else {
      // Points at the sign if there is one, so the message below quotes it together with the
      // number.
      const std::size_t stamp_pos = peek().pos;
      const bool negative = peek_op("-");
      if (negative || peek_op("+")) take();
      if (peek().kind != Tok::number) return unexpected(peek(), "a timestamp, start() or end()");
      // Seconds that must fit a signed 64-bit integer.
      const Token& stamp = take();
      const double seconds = negative ? -stamp.number : stamp.number;
      constexpr double kBound = 0x1p63;
      // Inf and NaN reach this point as number tokens and must be stopped here. The bound is 2^63,
      // and both it and its negative are refused.
      if (!std::isfinite(seconds) || seconds >= kBound || seconds <= -kBound) {
        return error_at(stamp_pos,
                        fmt::format("the @ timestamp {} is out of range",
                                    core::debug_quote(text_.substr(
                                        stamp_pos, stamp.pos + stamp.text.size() - stamp_pos))));
      }
    }
    node.at = true;
    return node;
  }

  std::optional<Node> primary() {
    const Token& token = peek();
    switch (token.kind) {
      case Tok::number: take(); return Node{T::scalar, Node::Shape::other, false, false};
      case Tok::string: take(); return Node{T::string, Node::Shape::other, false, false};
      // Parentheses keep the type of what they enclose but not its shape or flags.
      case Tok::lparen: {
        const std::size_t pos = take().pos;
        Depth depth(*this);
        if (!depth.ok(pos)) return std::nullopt;
        auto inner = expression();
        if (!inner || !expect(Tok::rparen, "\")\"")) return std::nullopt;
        return Node{inner->type, Node::Shape::other, false, false};
      }
      case Tok::lbrace: return selector(std::nullopt, token.pos);
      case Tok::ident: {
        const auto folded = lower(token.text);
        // Looked up before anything else, so a name such as "sum" cannot stand alone as a metric,
        // in whatever case it is written.
        if (const auto* aggregation = find_aggregation(folded)) return aggregate(*aggregation);
        if (is_keyword(folded)) return unexpected(token, "an expression");
        // The next token decides: "rate(" is a call, while "rate" on its own is taken as a metric
        // name.
        if (peek(1).kind == Tok::lparen) return call();
        const std::size_t pos = token.pos;
        return selector(std::string(take().text), pos);
      }
      default: return unexpected(token, "an expression");
    }
  }

  std::optional<Node> call() {
    const Token& name_token = take();
    const std::string name(name_token.text);
    const auto* function = find_function(name);
    if (function == nullptr)
      return error_at(name_token.pos, fmt::format("unknown function {}", core::debug_quote(name)));
    const std::size_t pos = take().pos;  // "("
    Depth depth(*this);
    if (!depth.ok(pos)) return std::nullopt;
    // Type and position of each argument are collected first, since the count can be judged only
    // after the closing parenthesis.
    std::vector<std::pair<T, std::size_t>> args;
    if (peek().kind != Tok::rparen) {
      while (true) {
        const std::size_t arg_pos = peek().pos;
        auto arg = expression();
        if (!arg) return std::nullopt;
        args.emplace_back(arg->type, arg_pos);
        if (peek().kind != Tok::comma) break;
        // An expression has to follow a comma here; unlike aggregate(), a call takes no trailing
        // comma.
        take();
      }
    }
    if (!expect(Tok::rparen, "\",\" or \")\"")) return std::nullopt;

    const std::size_t declared = function->args.size();
    // The fewest arguments allowed: 4 - 1 = 3 for "label_join", which may repeat its last one, 2 -
    // 1 = 1 for "round", and all that are declared when optional is 0.
    const std::size_t least = function->optional < 0 ? declared - 1
                              : function->optional > 0
                                  ? declared - static_cast<std::size_t>(function->optional)
                                  : declared;
    const bool repeats = function->optional < 0;
    if (args.size() < least || (!repeats && args.size() > declared)) {
      std::string wanted = least == declared ? std::to_string(declared)
                           : repeats         ? fmt::format("at least {}", least)
                                             : fmt::format("{} to {}", least, declared);
      return error_at(name_token.pos, fmt::format("function {} takes {} argument{}, not {}",
                                                  core::debug_quote(name), wanted,
                                                  wanted == "1" ? "" : "s", args.size()));
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Repeated arguments use the last declared type: the sixth of "label_join" has index 5 and
      // is checked against entry 3. With nothing declared the loop does not run, so declared - 1
      // cannot wrap.
      const T want = function->args[std::min(i, declared - 1)];
      if (args[i].first != want) {
        return error_at(args[i].second,
                        fmt::format("argument {} of {} must be {}, not {}", i + 1,
                                    core::debug_quote(name), a_type(want), a_type(args[i].first)));
      }
    }
    return Node{function->result, Node::Shape::other, false, false};
  }

  // The grouping may stand before or after the arguments, "sum by (x) (a)" or "sum(a) by (x)", but
  // not in both places.
  std::optional<Node> aggregate(const Aggregation& aggregation) {
    const Token& name_token = take();
    const std::string name(name_token.text);
    bool grouped = false;
    // Returns true when there is no grouping at this point; false means an error has been
    // recorded.
    auto grouping = [&]() -> bool {
      if (!(peek_word("by") || peek_word("without"))) return true;
      if (grouped) {
        error_at(peek().pos, fmt::format("{} is grouped twice", core::debug_quote(name)));
        return false;
      }
      take();
      grouped = true;
      return label_list().has_value();
    };
    if (!grouping()) return std::nullopt;
    if (peek().kind != Tok::lparen) return unexpected(peek(), "\"(\"");
    const std::size_t pos = take().pos;
    Depth depth(*this);
    if (!depth.ok(pos)) return std::nullopt;
    std::vector<std::pair<T, std::size_t>> args;
    // At least one argument is read, so "sum()" fails at the ")" where an expression should be.
    while (true) {
      const std::size_t arg_pos = peek().pos;
      auto arg = expression();
      if (!arg) return std::nullopt;
      args.emplace_back(arg->type, arg_pos);
      if (peek().kind != Tok::comma) break;
      take();
      if (peek().kind == Tok::rparen) break;  // a trailing comma
    }
    if (!expect(Tok::rparen, "\",\" or \")\"")) return std::nullopt;
    if (!grouping()) return std::nullopt;

    const std::size_t wanted = aggregation.param ? 2 : 1;
    if (args.size() != wanted) {
      return error_at(name_token.pos, fmt::format("aggregation {} takes {} argument{}, not {}",
                                                  core::debug_quote(name), wanted,
                                                  wanted == 1 ? "" : "s", args.size()));
    }
    if (aggregation.param && args[0].first != *aggregation.param) {
      return error_at(args[0].second,
                      fmt::format("the parameter of {} must be {}, not {}", core::debug_quote(name),
                                  a_type(*aggregation.param), a_type(args[0].first)));
    }
    // The vector comes last, after the parameter if there is one, so back() finds it in both
    // forms.
    if (args.back().first != T::instant_vector) {
      return error_at(args.back().second,
                      fmt::format("{} aggregates an instant vector, not {}",
                                  core::debug_quote(name), a_type(args.back().first)));
    }
    return Node{T::instant_vector, Node::Shape::other, false, false};
  }

  // A matcher that also matches the empty label value does not pick series
  // by itself.
  std::optional<Node> selector(std::optional<std::string> metric, std::size_t pos) {
    // A metric name is enough to pick series. Without one, a matcher has to: {job="web"} passes,
    // while {job=""} and {job=~".*"} do not.
    bool picks = metric.has_value();
    if (peek().kind == Tok::lbrace) {
      take();
      // Testing for "}" first admits empty braces, as in "up{}", and a trailing comma.
      while (peek().kind != Tok::rbrace) {
        const Token& label = peek();
        if (!label.word || label.text.find(':') != std::string_view::npos)
          return unexpected(label, "a label name");
        const std::string name(take().text);
        const Token& op = peek();
        if (op.kind != Tok::op ||
            (op.text != "=" && op.text != "!=" && op.text != "=~" && op.text != "!~")) {
          return unexpected(op, "=, !=, =~ or !~");
        }
        const std::string matcher(take().text);
        const Token& value = peek();
        if (value.kind != Tok::string) return unexpected(value, "a quoted string");
        take();
        bool matches_empty = false;
        if (matcher == "=") {
          matches_empty = value.value.empty();
        } else if (matcher == "!=") {
          // A series without the label counts as having the empty value, so != with any other text
          // matches it too.
          matches_empty = !value.value.empty();
        } else {
          RE2::Options options;
          // A bad pattern is reported through the error below and should not be written to the log
          // as well.
          options.set_log_errors(false);
          // Lets "." match a newline too.
          options.set_dot_nl(true);
          RE2 re(value.value, options);
          if (!re.ok()) {
            return error_at(
                value.pos,
                fmt::format("invalid regular expression {}: {}",
                            core::debug_quote(core::truncate_utf8(value.value, 64)), re.error()));
          }
          // The whole empty string must match: ".*" does and ".+" does not. For !~ the answer is
          // turned round, so !~".+" accepts the empty value and does not pick.
          const bool full = RE2::FullMatch("", re);
          matches_empty = matcher == "=~" ? full : !full;
        }
        // Without a metric name in front, __name__ is handled like any other label.
        if (name == "__name__" && metric) {
          return error_at(label.pos, "the metric name is given twice");
        }
        // One such matcher is enough; the others may match the empty value.
        picks = picks || !matches_empty;
        if (peek().kind == Tok::comma) {
          take();
        } else if (peek().kind != Tok::rbrace) {
          return unexpected(peek(), "\",\" or \"}\"");
        }
      }
      take();
    }
    if (!picks) {
      return error_at(
          pos,
          "a vector selector needs a metric name or a matcher that does not match the empty value");
    }
    return Node{T::instant_vector, Node::Shape::selector, false, false};
  }

  // Kept for working out line numbers and quoting parts of the text in messages; the caller's text
  // must outlive the parser.
  std::string_view text_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  // Nested constructs open at the moment, counted by Depth.
  std::size_t depth_ = 0;
  std::optional<std::string> error_;
};

}  // namespace

// These names appear in error messages through a_type(). The result is never empty, which a_type()
// needs when it looks at the first letter.
std::string_view promql_type_name(PromqlType type) {
  switch (type) {
    case PromqlType::scalar: return "scalar";
    case PromqlType::instant_vector: return "instant vector";
    case PromqlType::range_vector: return "range vector";
    case PromqlType::string: return "string";
  }
  return "?";
}

// The result holds no view into `text`, which therefore only has to stay valid during the call.
Result<PromqlType> check_promql(std::string_view text) { return Parser(text).run(); }

}  // namespace td::spec
