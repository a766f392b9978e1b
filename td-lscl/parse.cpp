/*
 * Parses Logstash pipeline text into the syntax tree with a recursive-descent parser that
 * backtracks, then runs checks the grammar does not cover. Three entry points handle a whole
 * config, a single condition and a bare attribute list. Each makes a Parser over the text, lets it
 * fill the result, and turns a Failure, which is an offset and a message, into an error with line
 * and column. The checks run after a complete parse, so a syntax error hides them. The parser's
 * position, nesting depth and list of expected tokens are shared by its rules.
 */
#include "td-lscl/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace td::lscl {

namespace {

// Condition forms, kept only for the checks that follow a parse.
struct LsOperand {
  // The kind serves the later checks. The content of strings, selectors, arrays, method calls and
  // regexps is parsed and dropped, since only numbers are looked at again.
  enum class Kind { string, number, selector, array, method_call, regexp };
  Kind kind = Kind::string;
  std::string number;  // only for numbers
  std::size_t start = 0;
};

struct LsExpression;

// Operators are kept flat, without precedence: operators[i] stands between expressions[i] and
// expressions[i + 1]. For the condition of a clause, the start has the same value as
// LsClause::start.
struct LsCondition {
  std::vector<LsExpression> expressions;
  std::vector<std::string> operators;  // one fewer than the expressions
  std::size_t start = 0;
};

struct LsExpression {
  enum class Kind {
    parenthesised,
    negated_parenthesised,
    negated_selector,
    membership,
    comparison,
    match,
    operand
  };
  Kind kind = Kind::operand;
  std::vector<LsCondition> inner;  // one condition for the parenthesised forms
  LsOperand left;
  LsOperand right;
};

struct Failure {
  std::size_t position = 0;
  std::string message;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha_(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_word(char c) { return is_alpha_(c) || is_digit(c); }
bool is_name_char(char c) { return is_word(c) || c == '-'; }
// A UTF-8 byte of the form 10xxxxxx: for é, bytes C3 A9, the test is false for C3 and true for A9.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

constexpr std::string_view kSpaceToken = "[ \\t\\r\\n]";

// Each rule tries to match at pos_. On success it leaves pos_ after the match; on failure it puts
// pos_ back, so the caller can try another rule at the same place. Two cases differ:
// parenthesised_rest leaves the rewinding to its caller, and once fatal_ is set a rule may return
// without rewinding, as the parse is over.
class Parser {
 public:
  // The view is kept, not copied, so the text must outlive the parser.
  explicit Parser(std::string_view text) : t_(text) {}

  std::optional<Failure> parse_config(LsConfig& config) {
    while (true) {
      std::size_t save = pos_;
      layout();
      auto section = parse_section();
      if (!section) {
        // Gives back the layout read before the missing section; the call after the loop reads it
        // again, together with any at the end of the text. Empty text thus gives a config without
        // sections.
        pos_ = save;
        break;
      }
      config.sections.push_back(std::move(*section));
    }
    layout();
    return finish();
  }

  std::optional<Failure> parse_one_condition(LsCondition& condition, std::size_t& start,
                                             std::size_t& end) {
    layout();
    // Taken after the leading layout, and the end before the trailing one, so the two offsets
    // enclose the condition's text alone.
    start = pos_;
    auto parsed = parse_condition();
    if (parsed) {
      condition = std::move(*parsed);
      end = pos_;
      layout();
    }
    // Passing the outcome matters for empty text: pos_ is then at the end, and without it the
    // missing condition would count as success.
    return finish(parsed.has_value());
  }

  std::optional<Failure> parse_attribute_list(std::vector<LsAttribute>& attributes) {
    layout();
    parse_attributes(attributes);
    layout();
    return finish();
  }

  // Keyed by the offset where the condition starts. The map belongs to the parser, so the parser
  // must live as long as the checker that refers to the map.
  const std::map<std::size_t, LsCondition>& conditions() const { return conditions_; }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;
  std::size_t furthest_ = 0;
  // Tokens expected at `furthest_`: static texts, a literal kept unquoted
  // (second = true) until a message needs it. Most attempts fail at the
  // frontier, so recording must not build strings.
  std::vector<std::pair<std::string_view, bool>> expected_;
  std::map<std::size_t, LsCondition> conditions_;
  std::size_t depth_ = 0;
  std::optional<Failure> fatal_;

  // One level of nesting; past the limit the whole parse stops.
  class Nest {
   public:
    Nest(Parser& parser, std::size_t at) : parser_(parser) {
      // A depth equal to the limit passes, one more sets fatal_, and the first failure is kept.
      // The count goes up even then, because the destructor lowers it on each way out.
      if (++parser_.depth_ > kMaxLsNesting && !parser_.fatal_) {
        parser_.fatal_ = Failure{at, fmt::format("nesting deeper than {}", kMaxLsNesting)};
      }
    }
    ~Nest() { --parser_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    bool ok() const { return !parser_.fatal_; }

   private:
    Parser& parser_;
  };

  // complete: the top rule matched (it may still have stopped early).
  std::optional<Failure> finish(bool complete = true) {
    if (fatal_) return fatal_;
    if (complete && pos_ == t_.size()) return std::nullopt;
    // This counts only when the parse got no further than pos_; record drops tokens behind
    // furthest_.
    record(pos_, "end of input");
    // Alternatives record the same token several times at one place; the set drops repeats and
    // sorts. For the text x the message is: Expected one of "#", "filter", "input", "output", [
    // \t\r\n], end of input.
    std::set<std::string> tokens;
    for (const auto& [text, literal] : expected_)
      tokens.insert(literal ? fmt::format("\"{}\"", text) : std::string(text));
    std::string message = "Expected one of ";
    bool first = true;
    for (const auto& token : tokens) {
      if (!first) message += ", ";
      first = false;
      message += token;
    }
    return Failure{furthest_, std::move(message)};
  }

  bool at_end() const { return pos_ >= t_.size(); }
  char peek(std::size_t at) const { return at < t_.size() ? t_[at] : '\0'; }

  void record(std::size_t at, std::string_view token, bool literal = false) {
    // A failure further on replaces the tokens before it, so the error points at the furthest
    // place reached and not at where the last rewind ended.
    if (at > furthest_) {
      furthest_ = at;
      expected_.clear();
    }
    if (at == furthest_) expected_.emplace_back(token, literal);
  }

  bool literal(std::string_view text) {
    // Once fatal_ is set no token matches here, which makes the rules and loops that depend on one
    // run out.
    if (fatal_) return false;
    // Matches a prefix, with no check for a word end: "if" also matches the start of a plugin name
    // such as iffy. There fy { is no condition, so the branch rule rewinds and the plugin rule
    // takes the whole name.
    if (t_.substr(pos_).starts_with(text)) {
      pos_ += text.size();
      return true;
    }
    record(pos_, text, true);
    return false;
  }

  // Mandatory whitespace.
  bool ws() {
    std::size_t start = pos_;
    while (!fatal_ && !at_end() && is_space(t_[pos_])) ++pos_;
    if (pos_ == start) {
      record(pos_, kSpaceToken);
      return false;
    }
    return true;
  }

  bool comment_line() {
    std::size_t start = pos_;
    ws();
    if (!literal("#")) {
      pos_ = start;
      return false;
    }
    while (!at_end() && t_[pos_] != '\r' && t_[pos_] != '\n') ++pos_;
    if (at_end()) return true;
    if (t_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    // A CR ends the comment together with an LF; a CR alone makes the whole line fail and rewinds.
    if (peek(pos_ + 1) == '\n') {
      pos_ += 2;
      return true;
    }
    record(pos_, "[\\n]");
    pos_ = start;
    return false;
  }

  bool comment() {
    if (!comment_line()) return false;
    while (comment_line()) {
    }
    return true;
  }

  // Optional layout: comments and whitespace.
  void layout() {
    // The comment goes first since it takes the spaces before "#" itself; with no "#" it rewinds
    // and ws() takes them. Each round that succeeds consumes at least one character, so the loop
    // ends.
    while (comment() || ws()) {
    }
  }

  std::optional<std::string> name_chars() {
    // A digit or a hyphen may come first, unlike in a bareword, so 9json is a possible plugin or
    // attribute name.
    std::size_t start = pos_;
    while (!fatal_ && !at_end() && is_name_char(t_[pos_])) ++pos_;
    if (pos_ == start) {
      record(pos_, "[A-Za-z0-9_-]");
      return std::nullopt;
    }
    return std::string(t_.substr(start, pos_ - start));
  }

  std::optional<LsString> parse_string() {
    if (fatal_) return std::nullopt;
    for (char quote : {'"', '\''}) {
      std::string_view token = quote == '"' ? "'\"'" : "\"'\"";
      if (peek(pos_) != quote || at_end()) {
        record(pos_, token);
        continue;
      }
      std::size_t i = pos_ + 1;
      while (i < t_.size()) {
        // A backslash counts only right before the same kind of quote that opened the string. In
        // "a\\" the second backslash and the quote form such a pair, so the string stays open.
        if (t_[i] == '\\' && i + 1 < t_.size() && t_[i + 1] == quote) {
          i += 2;
        } else if (t_[i] == quote) {
          break;
        } else {
          ++i;
        }
      }
      if (i >= t_.size()) {
        // An unclosed string is recorded at the end of the text, which moves the error there and
        // drops nearer expectations.
        record(t_.size(), token);
        continue;
      }
      LsString string{std::string(t_.substr(pos_ + 1, i - pos_ - 1)), quote};
      pos_ = i + 1;
      return string;
    }
    return std::nullopt;
  }

  std::optional<LsNumber> parse_number() {
    if (fatal_) return std::nullopt;
    std::size_t start = pos_;
    if (peek(pos_) == '-' && !at_end()) {
      ++pos_;
    } else {
      record(pos_, "\"-\"");
    }
    std::size_t digits = pos_;
    while (!at_end() && is_digit(t_[pos_])) ++pos_;
    if (pos_ == digits) {
      record(pos_, "[0-9]");
      pos_ = start;
      return std::nullopt;
    }
    // Digits after the point are optional here, so 1. is read as a number and check_number refuses
    // it later.
    if (peek(pos_) == '.' && !at_end()) {
      ++pos_;
      while (!at_end() && is_digit(t_[pos_])) ++pos_;
    } else {
      record(pos_, "\".\"");
    }
    return LsNumber{std::string(t_.substr(start, pos_ - start))};
  }

  std::optional<LsBareword> parse_bareword() {
    if (fatal_) return std::nullopt;
    if (at_end() || !is_alpha_(t_[pos_])) {
      record(pos_, "[A-Za-z_]");
      return std::nullopt;
    }
    // At least two characters are needed: j is no bareword. The failure is recorded one place
    // further on, at the missing character.
    if (pos_ + 1 >= t_.size() || !is_word(t_[pos_ + 1])) {
      record(pos_ + 1, "[A-Za-z0-9_]");
      return std::nullopt;
    }
    std::size_t start = pos_;
    pos_ += 2;
    while (!at_end() && is_word(t_[pos_])) ++pos_;
    return LsBareword{std::string(t_.substr(start, pos_ - start))};
  }

  std::optional<LsPlugin> parse_plugin() {
    std::size_t start = pos_;
    LsPlugin plugin;
    plugin.start = start;
    if (auto bare = name_chars()) {
      plugin.name = std::move(*bare);
    } else if (auto quoted = parse_string()) {
      plugin.name = quoted->quote + quoted->raw + quoted->quote;
    } else {
      return std::nullopt;
    }
    layout();
    if (!literal("{")) {
      pos_ = start;
      return std::nullopt;
    }
    Nest nest(*this, start);
    if (!nest.ok()) return std::nullopt;
    layout();
    parse_attributes(plugin.attributes);
    layout();
    // A broken attribute does not fail by itself: parse_attributes stops before it, and the
    // missing brace here makes the plugin fail and rewind.
    if (!literal("}")) {
      pos_ = start;
      return std::nullopt;
    }
    return plugin;
  }

  void parse_attributes(std::vector<LsAttribute>& attributes) {
    auto first = parse_attribute();
    if (!first) return;
    attributes.push_back(std::move(*first));
    while (true) {
      std::size_t save = pos_;
      // Whitespace must separate attributes, and a comment alone does not do: a => "x"b => 1 stops
      // after "x".
      if (!ws()) break;
      layout();
      auto next = parse_attribute();
      if (!next) {
        pos_ = save;
        break;
      }
      attributes.push_back(std::move(*next));
    }
  }

  std::optional<LsAttribute> parse_attribute() {
    std::size_t start = pos_;
    LsAttribute attribute;
    attribute.start = start;
    if (auto bare = name_chars()) {
      attribute.name = std::move(*bare);
    } else if (auto quoted = parse_string()) {
      attribute.name = std::move(quoted->raw);
    } else {
      return std::nullopt;
    }
    layout();
    if (!literal("=>")) {
      pos_ = start;
      return std::nullopt;
    }
    layout();
    auto value = parse_value();
    if (!value) {
      pos_ = start;
      return std::nullopt;
    }
    attribute.value = std::move(*value);
    return attribute;
  }

  std::optional<LsValue> parse_value() {
    // A plugin goes first because json { } begins like a bareword; tried the other way, json would
    // match and leave the brace behind. A plain json fails at the missing "{" and rewinds.
    if (auto plugin = parse_plugin()) return LsValue{std::move(*plugin)};
    if (auto word = parse_bareword()) return LsValue{std::move(*word)};
    if (auto string = parse_string()) return LsValue{std::move(*string)};
    if (auto number = parse_number()) return LsValue{std::move(*number)};
    if (auto array = parse_array()) return LsValue{std::move(*array)};
    if (auto hash = parse_hash()) return LsValue{std::move(*hash)};
    return std::nullopt;
  }

  std::optional<LsArray> parse_array() {
    std::size_t start = pos_;
    if (!literal("[")) return std::nullopt;
    Nest nest(*this, start);
    if (!nest.ok()) return std::nullopt;
    LsArray array;
    layout();
    if (auto first = parse_value()) {
      array.elements.push_back(std::move(*first));
      while (true) {
        std::size_t save = pos_;
        layout();
        if (!literal(",")) {
          pos_ = save;
          break;
        }
        layout();
        auto next = parse_value();
        if (!next) {
          // The comma is given back as well, so a trailing one as in [1,] then fails at the
          // missing "]".
          pos_ = save;
          break;
        }
        array.elements.push_back(std::move(*next));
      }
    }
    layout();
    if (!literal("]")) {
      pos_ = start;
      return std::nullopt;
    }
    return array;
  }

  std::optional<LsHash> parse_hash() {
    std::size_t start = pos_;
    if (!literal("{")) return std::nullopt;
    Nest nest(*this, start);
    if (!nest.ok()) return std::nullopt;
    LsHash hash;
    layout();
    if (auto first = parse_hash_entry()) {
      hash.entries.push_back(std::move(*first));
      while (true) {
        std::size_t save = pos_;
        // Unlike attributes, entries may follow each other without whitespace; a comma between
        // them is not accepted.
        layout();
        auto next = parse_hash_entry();
        if (!next) {
          pos_ = save;
          break;
        }
        hash.entries.push_back(std::move(*next));
      }
    }
    layout();
    if (!literal("}")) {
      pos_ = start;
      return std::nullopt;
    }
    return hash;
  }

  std::optional<LsHashEntry> parse_hash_entry() {
    std::size_t start = pos_;
    std::optional<LsHashKey> key;
    if (auto number = parse_number()) {
      key = std::move(*number);
    } else if (auto word = parse_bareword()) {
      key = std::move(*word);
    } else if (auto string = parse_string()) {
      key = std::move(*string);
    } else {
      return std::nullopt;
    }
    layout();
    if (!literal("=>")) {
      pos_ = start;
      return std::nullopt;
    }
    layout();
    auto value = parse_value();
    if (!value) {
      pos_ = start;
      return std::nullopt;
    }
    return LsHashEntry{std::move(*key), std::move(*value)};
  }

  std::optional<LsSection> parse_section() {
    std::size_t start = pos_;
    LsSection section;
    if (literal("input")) {
      section.kind = LsSectionKind::input;
    } else if (literal("filter")) {
      section.kind = LsSectionKind::filter;
    } else if (literal("output")) {
      section.kind = LsSectionKind::output;
    } else {
      return std::nullopt;
    }
    layout();
    if (!parse_block(section.items)) {
      pos_ = start;
      return std::nullopt;
    }
    return section;
  }

  // "{" items "}", for sections and the blocks of branches.
  bool parse_block(std::vector<LsItem>& items) {
    std::size_t start = pos_;
    if (!literal("{")) return false;
    Nest nest(*this, start);
    if (!nest.ok()) return false;
    layout();
    while (auto item = parse_item()) {
      items.push_back(std::move(*item));
      layout();
    }
    if (!literal("}")) {
      pos_ = start;
      // The items go into the caller's vector, so a block that fails has to empty it again.
      items.clear();
      return false;
    }
    return true;
  }

  std::optional<LsItem> parse_item() {
    if (auto branch = parse_branch()) return LsItem{std::move(*branch)};
    if (auto plugin = parse_plugin()) return LsItem{std::move(*plugin)};
    return std::nullopt;
  }

  // The condition and block after "if".
  std::optional<LsClause> parse_clause_body() {
    std::size_t start = pos_;
    auto condition = parse_condition();
    if (!condition) return std::nullopt;
    // Taken before the layout, so the kept text ends with the condition and not with the spaces
    // before the brace.
    std::size_t end = pos_;
    layout();
    LsClause clause;
    if (!parse_block(clause.items)) {
      pos_ = start;
      return std::nullopt;
    }
    clause.condition = std::string(t_.substr(start, end - start));
    clause.start = start;
    // Assignment replaces an entry from an earlier attempt at the same offset. An entry left by an
    // attempt that was given up is not looked up unless a clause of the finished tree starts
    // there.
    conditions_[start] = std::move(*condition);
    return clause;
  }

  std::optional<LsBranch> parse_branch() {
    std::size_t start = pos_;
    if (!literal("if")) return std::nullopt;
    layout();
    auto first = parse_clause_body();
    if (!first) {
      pos_ = start;
      return std::nullopt;
    }
    LsBranch branch;
    branch.clauses.push_back(std::move(*first));
    while (true) {
      std::size_t save = pos_;
      layout();
      std::optional<LsClause> clause;
      if (literal("else")) {
        layout();
        if (literal("if")) {
          layout();
          clause = parse_clause_body();
        }
      }
      if (!clause) {
        // An else without an if is given back too, and the code after the loop reads it again as
        // the final else.
        pos_ = save;
        break;
      }
      branch.clauses.push_back(std::move(*clause));
    }
    std::size_t save = pos_;
    layout();
    std::vector<LsItem> else_items;
    if (literal("else")) {
      layout();
      if (parse_block(else_items)) {
        branch.else_items = std::move(else_items);
        return branch;
      }
    }
    pos_ = save;
    return branch;
  }

  std::optional<LsCondition> parse_condition() {
    LsCondition condition;
    condition.start = pos_;
    auto first = parse_expression();
    if (!first) return std::nullopt;
    condition.expressions.push_back(std::move(*first));
    while (true) {
      std::size_t save = pos_;
      layout();
      std::string op;
      for (std::string_view candidate : {"and", "or", "xor", "nand"}) {
        if (literal(candidate)) {
          op = candidate;
          break;
        }
      }
      if (op.empty()) {
        pos_ = save;
        break;
      }
      layout();
      auto next = parse_expression();
      if (!next) {
        // An operator with nothing valid after it is given back. Both lists grow together below,
        // which keeps the operators one fewer than the expressions.
        pos_ = save;
        break;
      }
      condition.operators.push_back(std::move(op));
      condition.expressions.push_back(std::move(*next));
    }
    return condition;
  }

  // "(" condition ")" after any opening; the nesting level is the caller's.
  std::optional<LsCondition> parenthesised_rest() {
    layout();
    auto inner = parse_condition();
    if (!inner) return std::nullopt;
    layout();
    if (!literal(")")) return std::nullopt;
    return inner;
  }

  std::optional<LsExpression> parse_expression() {
    using Kind = LsExpression::Kind;
    // The alternatives are tried in turn from the same offset and the first match wins. A lone
    // operand goes last, because the membership, comparison and match forms begin with one too:
    // earlier, it would take [a] from [a] == 1 and leave the rest unread. The left side is
    // therefore parsed anew for each form.
    std::size_t start = pos_;
    if (literal("(")) {
      Nest nest(*this, start);
      if (!nest.ok()) return std::nullopt;
      if (auto inner = parenthesised_rest()) {
        LsExpression e;
        e.kind = Kind::parenthesised;
        e.inner.push_back(std::move(*inner));
        return e;
      }
    }
    pos_ = start;
    if (literal("!")) {
      layout();
      std::size_t open = pos_;
      if (literal("(")) {
        Nest nest(*this, open);
        if (!nest.ok()) return std::nullopt;
        if (auto inner = parenthesised_rest()) {
          LsExpression e;
          e.kind = Kind::negated_parenthesised;
          e.inner.push_back(std::move(*inner));
          return e;
        }
      }
    }
    pos_ = start;
    // Reached when no parenthesised condition matched after "!"; a selector is then the one
    // operand allowed, so !"x" is no expression.
    if (literal("!")) {
      layout();
      if (parse_selector()) {
        LsExpression e;
        e.kind = Kind::negated_selector;
        return e;
      }
    }
    pos_ = start;
    if (auto left = parse_rvalue()) {
      layout();
      if (literal("in")) {
        layout();
        if (auto right = parse_rvalue()) return binary(Kind::membership, *left, *right);
      }
    }
    pos_ = start;
    if (auto left = parse_rvalue()) {
      layout();
      // The literal includes one space, so a tab or line end directly after "not" does not match;
      // more layout may follow the space. The result has the same kind as plain "in", as the
      // checks treat both alike.
      if (literal("not ")) {
        layout();
        if (literal("in")) {
          layout();
          if (auto right = parse_rvalue()) return binary(Kind::membership, *left, *right);
        }
      }
    }
    pos_ = start;
    if (auto left = parse_rvalue()) {
      layout();
      bool op = false;
      // Two-character operators go before their one-character prefixes; with "<" first, <= would
      // leave its "=" behind and the right side would fail.
      for (std::string_view candidate : {"==", "!=", "<=", ">=", "<", ">"}) {
        if (literal(candidate)) {
          op = true;
          break;
        }
      }
      if (op) {
        layout();
        if (auto right = parse_rvalue()) return binary(Kind::comparison, *left, *right);
      }
    }
    pos_ = start;
    if (auto left = parse_rvalue()) {
      layout();
      if (literal("=~") || literal("!~")) {
        layout();
        if (parse_string() || parse_regexp()) {
          LsExpression e;
          e.kind = Kind::match;
          e.left = std::move(*left);
          return e;
        }
      }
    }
    pos_ = start;
    if (auto operand = parse_rvalue()) {
      LsExpression e;
      e.kind = Kind::operand;
      e.left = std::move(*operand);
      return e;
    }
    pos_ = start;
    return std::nullopt;
  }

  static LsExpression binary(LsExpression::Kind kind, LsOperand left, LsOperand right) {
    LsExpression e;
    e.kind = kind;
    e.left = std::move(left);
    e.right = std::move(right);
    return e;
  }

  std::optional<LsOperand> parse_rvalue() {
    using Kind = LsOperand::Kind;
    std::size_t start = pos_;
    if (parse_string()) return LsOperand{Kind::string, {}, start};
    if (auto number = parse_number())
      return LsOperand{Kind::number, std::move(number->text), start};
    // Selector before array, since both open with "[". A bracket with one plain element, such as
    // [1], is thus read as a selector; [] and [1, 2] fail there and reach the array rule.
    if (parse_selector()) return LsOperand{Kind::selector, {}, start};
    if (parse_array()) return LsOperand{Kind::array, {}, start};
    if (parse_method_call()) return LsOperand{Kind::method_call, {}, start};
    if (parse_regexp()) return LsOperand{Kind::regexp, {}, start};
    return std::nullopt;
  }

  bool parse_method_call() {
    std::size_t start = pos_;
    if (!parse_bareword()) return false;
    layout();
    std::size_t open = pos_;
    if (!literal("(")) {
      pos_ = start;
      return false;
    }
    Nest nest(*this, open);
    if (!nest.ok()) return false;
    layout();
    if (parse_rvalue()) {
      while (true) {
        std::size_t save = pos_;
        layout();
        if (!literal(",")) {
          pos_ = save;
          break;
        }
        layout();
        if (!parse_rvalue()) {
          pos_ = save;
          break;
        }
      }
    }
    layout();
    if (!literal(")")) {
      pos_ = start;
      return false;
    }
    return true;
  }

  bool selector_element() {
    std::size_t start = pos_;
    if (!literal("[")) return false;
    while (!at_end() && t_[pos_] != ',' && t_[pos_] != '[' && t_[pos_] != ']') ++pos_;
    if (pos_ == start + 1) {
      record(pos_, "[^\\]\\[,]");
      pos_ = start;
      return false;
    }
    // The scan stops at a comma or "[" too, so [a, b] fails here and rewinds.
    if (!literal("]")) {
      pos_ = start;
      return false;
    }
    return true;
  }

  bool parse_selector() {
    if (!selector_element()) return false;
    while (selector_element()) {
    }
    return true;
  }

  bool parse_regexp() {
    if (fatal_) return false;
    if (at_end() || t_[pos_] != '/') {
      record(pos_, "'/'");
      return false;
    }
    std::size_t i = pos_ + 1;
    while (i < t_.size()) {
      if (t_[i] == '\\' && i + 1 < t_.size() && t_[i + 1] == '/') {
        i += 2;
      } else if (t_[i] == '/') {
        break;
      } else {
        ++i;
      }
    }
    if (i >= t_.size()) {
      record(t_.size(), "'/'");
      return false;
    }
    pos_ = i + 1;
    return true;
  }
};

// --- checks after a complete parse -------------------------------------

std::optional<Failure> check_number(std::string_view text, std::size_t position) {
  std::string_view rest = text;
  while (!rest.empty() && rest.front() == '-') rest.remove_prefix(1);
  auto point = rest.find('.');
  bool bad = false;
  // A number with a point needs a digit after it: 1. is bad, 08.5 passes. Without a point, a
  // leading 0 excludes the digits 8 and 9: 08 is bad, 07 and 8 pass.
  if (point != std::string_view::npos) {
    bad = point + 1 == rest.size();
  } else {
    bad = rest.size() >= 2 && rest.front() == '0' &&
          rest.find_first_of("89") != std::string_view::npos;
  }
  if (bad) return Failure{position, fmt::format("invalid number {}", text)};
  return std::nullopt;
}

std::optional<Failure> check_operand_number(const LsOperand& operand) {
  if (operand.kind != LsOperand::Kind::number) return std::nullopt;
  return check_number(operand.number, operand.start);
}

std::optional<Failure> check_condition(const LsCondition& condition) {
  // Each pair of parentheses is a condition of its own, so [a] xor ([b] and [c]) has one operator
  // per level and passes, while [a] xor [b] and [c] is refused, with the start of the condition as
  // its position.
  if (condition.operators.size() >= 2) {
    for (const auto& op : condition.operators) {
      if (op == "xor" || op == "nand") {
        return Failure{condition.start,
                       fmt::format("Unexpected operator {}: xor and nand cannot be combined with "
                                   "another boolean operator without parentheses",
                                   op)};
      }
    }
  }
  using Kind = LsExpression::Kind;
  for (const auto& e : condition.expressions) {
    switch (e.kind) {
      case Kind::parenthesised:
      case Kind::negated_parenthesised:
        for (const auto& inner : e.inner) {
          if (auto failure = check_condition(inner)) return failure;
        }
        break;
      case Kind::negated_selector: break;
      case Kind::membership:
      case Kind::comparison:
        if (auto failure = check_operand_number(e.left)) return failure;
        if (auto failure = check_operand_number(e.right)) return failure;
        break;
      case Kind::match: {
        if (auto failure = check_operand_number(e.left)) return failure;
        std::string_view kind;
        if (e.left.kind == LsOperand::Kind::array) kind = "an array";
        if (e.left.kind == LsOperand::Kind::method_call) kind = "a method call";
        if (e.left.kind == LsOperand::Kind::regexp) kind = "a regexp";
        if (!kind.empty()) {
          return Failure{condition.start, fmt::format("Expected a selector, not {}", kind)};
        }
        break;
      }
      case Kind::operand:
        if (auto failure = check_operand_number(e.left)) return failure;
        break;
    }
  }
  return std::nullopt;
}

std::optional<Failure> check_plugin(const LsPlugin& plugin, std::optional<LsSectionKind> kind);

std::optional<Failure> check_value(const LsValue& value, std::size_t position) {
  // A plugin inside a value gets no section kind, which switches off the codec comparison for it.
  if (auto* plugin = std::get_if<LsPlugin>(&value.node)) return check_plugin(*plugin, std::nullopt);
  if (auto* number = std::get_if<LsNumber>(&value.node))
    return check_number(number->text, position);
  if (auto* array = std::get_if<LsArray>(&value.node)) {
    for (const auto& element : array->elements) {
      // Elements carry no offset here, so a bad number or duplicate key inside an array or hash is
      // reported at the attribute that holds it.
      if (auto failure = check_value(element, position)) return failure;
    }
    return std::nullopt;
  }
  if (auto* hash = std::get_if<LsHash>(&value.node)) {
    std::set<std::string> keys;
    for (const auto& entry : hash->entries) {
      // The key text includes quotes, so a and "a" count as two keys, and so do 1 and 1.0.
      auto key = ls_hash_key_text(entry.key);
      if (!keys.insert(key).second) {
        return Failure{position,
                       fmt::format("Duplicate keys found in your configuration: [{}]", key)};
      }
      if (auto* number = std::get_if<LsNumber>(&entry.key)) {
        if (auto failure = check_number(number->text, position)) return failure;
      }
      if (auto failure = check_value(entry.value, position)) return failure;
    }
  }
  return std::nullopt;
}

std::optional<Failure> check_plugin(const LsPlugin& plugin, std::optional<LsSectionKind> kind) {
  if (!plugin.name.empty() && (plugin.name.front() == '"' || plugin.name.front() == '\'')) {
    return Failure{plugin.start, fmt::format("Couldn't find any plugin named {}", plugin.name)};
  }
  if (kind == LsSectionKind::input || kind == LsSectionKind::output) {
    const LsAttribute* first = nullptr;
    const LsAttribute* second = nullptr;
    bool differ = false;
    for (const auto& attribute : plugin.attributes) {
      if (attribute.name != "codec") continue;
      if (!first) {
        first = &attribute;
        continue;
      }
      if (!second) second = &attribute;
      // Repeated codecs pass when all equal the first. Two bareword json values are equal, but
      // json {} written twice is not, because plugins compare their offsets.
      differ = differ || !ls_value_equal(attribute.value, first->value);
    }
    if (differ) {
      // A difference needs a second codec, so the pointer is set here. With three codecs it is
      // still the second that is reported, even if the third is the one that differs.
      return Failure{second->start, fmt::format("Multiple codec blocks found for the {} plugin {}",
                                                ls_section_keyword(*kind), plugin.name)};
    }
  }
  for (const auto& attribute : plugin.attributes) {
    if (auto failure = check_value(attribute.value, attribute.start)) return failure;
  }
  return std::nullopt;
}

// Walks the sections in order and stops at the first failure. The set of ids spans all sections
// and branches, so one checker serves one config.
class ConfigChecker {
 public:
  ConfigChecker(const std::map<std::size_t, LsCondition>& conditions, bool support_escapes)
      : conditions_(conditions), support_escapes_(support_escapes) {}

  std::optional<Failure> check(const LsConfig& config) {
    for (const auto& section : config.sections) {
      if (auto failure = check_items(section.items, section.kind)) return failure;
    }
    return std::nullopt;
  }

 private:
  const std::map<std::size_t, LsCondition>& conditions_;
  bool support_escapes_;
  std::set<std::string> ids_;

  std::optional<Failure> check_items(const std::vector<LsItem>& items, LsSectionKind kind) {
    for (const auto& item : items) {
      if (auto* plugin = std::get_if<LsPlugin>(&item.node)) {
        if (auto failure = check_plugin(*plugin, kind)) return failure;
        if (auto failure = check_id(*plugin)) return failure;
        continue;
      }
      const auto& branch = std::get<LsBranch>(item.node);
      for (const auto& clause : branch.clauses) {
        auto found = conditions_.find(clause.start);
        if (found != conditions_.end()) {
          if (auto failure = check_condition(found->second)) return failure;
        }
        if (auto failure = check_items(clause.items, kind)) return failure;
      }
      if (branch.else_items) {
        if (auto failure = check_items(*branch.else_items, kind)) return failure;
      }
    }
    return std::nullopt;
  }

  // Only a plugin with exactly one id takes part.
  std::optional<Failure> check_id(const LsPlugin& plugin) {
    const LsValue* value = find_unique_attribute(plugin, "id");
    if (!value) return std::nullopt;
    std::string id;
    if (auto* word = std::get_if<LsBareword>(&value->node)) {
      id = word->text;
    } else if (auto* number = std::get_if<LsNumber>(&value->node)) {
      id = number->text;
    } else if (auto* string = std::get_if<LsString>(&value->node)) {
      // Ids compare by value, without quotes: abc and "abc" clash, and so do 1 and "1". With
      // escapes on, "a\"b" and 'a"b' clash as well.
      id = ls_string_value(*string, support_escapes_);
    } else {
      return std::nullopt;
    }
    if (!ids_.insert(id).second) {
      return Failure{plugin.start, fmt::format("Config has duplicate Ids: {}", id)};
    }
    return std::nullopt;
  }
};

LsParseError make_error(std::string_view text, const Failure& failure) {
  // The reported offset is this one, even when the point moves back below for line and column.
  std::size_t offset = std::min(failure.position, text.size());
  std::size_t point = offset;
  // Back to the first byte of the character holding the point, when the
  // bytes before it really start that character.
  if (point < text.size() && is_continuation(static_cast<unsigned char>(text[point]))) {
    for (std::size_t back = 1; back <= 3 && back <= point; ++back) {
      auto byte = static_cast<unsigned char>(text[point - back]);
      if (is_continuation(byte)) continue;
      std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      // Moves back only when the lead byte's length covers the point. For é at offset 0 and a
      // point of 1, C3 means 2 bytes, 2 > 1, and the point becomes 0; after an ASCII byte the
      // length is 1 and the point stays.
      if (length > back) point -= back;
      break;
    }
  }
  LsParseError error;
  error.message = failure.message;
  error.offset = static_cast<unsigned>(offset);
  std::size_t line_start = 0;
  unsigned line = 1;
  for (std::size_t i = 0; i < point; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  unsigned column = 1;
  for (std::size_t i = line_start; i < point; ++i) {
    // Counts characters, not bytes: with é at the start of the line, a point two bytes in is
    // column 2. A CR counts as a character.
    if (!is_continuation(static_cast<unsigned char>(text[i]))) ++column;
  }
  error.line = line;
  error.column = column;
  return error;
}

}  // namespace

std::string LsParseError::display() const {
  return fmt::format("{} at line {}, column {}", message, line, column);
}

Result<LsConfig, LsParseError> parse_ls_config(std::string_view text, bool support_escapes) {
  Parser parser(text);
  LsConfig config;
  if (auto failure = parser.parse_config(config)) {
    return std::unexpected(make_error(text, *failure));
  }
  // The escape setting reaches the id comparison and nothing else; parsing keeps strings raw
  // either way.
  ConfigChecker checker(parser.conditions(), support_escapes);
  if (auto failure = checker.check(config)) return std::unexpected(make_error(text, *failure));
  return config;
}

Result<LsConditionText, LsParseError> parse_ls_condition(std::string_view text) {
  Parser parser(text);
  LsCondition condition;
  std::size_t start = 0;
  std::size_t end = 0;
  if (auto failure = parser.parse_one_condition(condition, start, end)) {
    return std::unexpected(make_error(text, *failure));
  }
  if (auto failure = check_condition(condition)) return std::unexpected(make_error(text, *failure));
  return LsConditionText{std::string(text.substr(start, end - start)), start};
}

Result<std::vector<LsAttribute>, LsParseError> parse_ls_attributes(std::string_view text) {
  Parser parser(text);
  std::vector<LsAttribute> attributes;
  if (auto failure = parser.parse_attribute_list(attributes)) {
    return std::unexpected(make_error(text, *failure));
  }
  // Wraps the list in a plugin so that check_plugin can check the values. Without a section kind,
  // repeated codec attributes are not compared.
  LsPlugin raw{"raw", std::move(attributes), {}, 0};
  if (auto failure = check_plugin(raw, std::nullopt)) {
    return std::unexpected(make_error(text, *failure));
  }
  return std::move(raw.attributes);
}

}  // namespace td::lscl
