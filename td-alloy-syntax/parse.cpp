/*
 * Builds statements from the token list by recursive descent. parse_alloy and parse_alloy_document
 * tokenize first, then call Parser::body, which calls statement, which calls body again for a
 * block and infix for an attribute's value; infix, unary and primary read expressions from loosest
 * to tightest binding. An expression stays a structured value while it is a literal, a reference,
 * or an array or object of such; otherwise it is kept as source text with the references found in
 * it. These calls share idx_, next_comment_ and depth_, and the first error ends the parse.
 */
#include "td-alloy-syntax/parse.hpp"

#include <optional>

#include <fmt/format.h>

#include "td-core/text.hpp"

namespace td::alloy {
namespace {

using K = AlloyTokenKind;

// With a value, the references sit inside it and have to be collected from there. Without one, the
// source bytes from start up to end, end excluded, are the expression, so whoever extends it must
// move end.
struct ParsedExpression {
  std::optional<AlloyValue> value;
  std::vector<AlloyReference> references;  // meaningful only without a value
  std::size_t start = 0;
  std::size_t end = 0;
};

// Moves the references out of `e`, leaving it without them.
std::vector<AlloyReference> take_references(ParsedExpression& e) {
  if (!e.value) return std::move(e.references);
  std::vector<AlloyReference> out;
  collect_references(*e.value, out);
  return out;
}

// Makes `e` an unstructured expression that keeps its references.
void drop_value(ParsedExpression& e) {
  if (!e.value) return;
  e.references.clear();
  collect_references(*e.value, e.references);
  e.value.reset();
}

void append_references(std::vector<AlloyReference>& out, const ParsedExpression& e) {
  if (!e.value) {
    out.insert(out.end(), e.references.begin(), e.references.end());
  } else {
    collect_references(*e.value, out);
  }
}

// Higher numbers bind tighter, and 0 means the token is no infix operator, which ends the loop in
// infix.
int infix_level(const AlloyToken& t) {
  if (t.kind != K::Punctuation) return 0;
  const std::string& p = t.payload;
  if (p == "||") return 1;
  if (p == "&&") return 2;
  if (p == "==" || p == "!=" || p == "<" || p == "<=" || p == ">" || p == ">=") return 3;
  if (p == "+" || p == "-") return 4;
  if (p == "*" || p == "/" || p == "%") return 5;
  if (p == "^") return 6;
  return 0;
}

std::string describe(const AlloyToken& t) {
  switch (t.kind) {
    case K::String: return "a string";
    case K::EndOfFile: return "end of file";
    default: return t.payload;
  }
}

template <class T>
using R = Result<T, AlloyParseError>;

// References and pointers to tokens stay valid while parsing moves on, because toks_ is not
// changed after construction; several methods use a token after taking it. The source must outlive
// the parser, which only views it.
class Parser {
 public:
  Parser(std::string_view src, AlloyTokens tokens)
      : src_(src), toks_(std::move(tokens.tokens)), comments_(std::move(tokens.comments)) {}

  // Call it before body, or the first statement would take these comments. In an input of comments
  // alone the first token is EndOfFile at the very end, so all of them become the header.
  std::vector<std::string> take_header() {
    std::vector<std::string> header;
    const std::size_t first = toks_.front().start;
    while (next_comment_ < comments_.size() && comments_[next_comment_].start < first) {
      header.push_back(std::move(comments_[next_comment_++].text));
    }
    return header;
  }

  // In a block it stops on the closing brace without taking it, which is left to statement. At the
  // top level a closing brace gets the error for a missing statement instead.
  R<std::vector<AlloyStatement>> body(bool in_block) {
    std::vector<AlloyStatement> out;
    while (true) {
      const AlloyToken& t = cur();
      if (t.kind == K::EndOfFile) {
        if (in_block) return fail(src_.size(), "expected }, got end of file");
        return out;
      }
      if (in_block && is_punct(t, "}")) return out;
      if (t.kind != K::Identifier) {
        return fail(t.start, "expected an attribute or a block, got " + describe(t));
      }
      // The first statement may share a line with the opening brace, so a { b = 1 } passes, while
      // a = 1 b = 2 fails at b.
      if (!out.empty() && !t.newline_before) {
        return fail(t.start, "expected a newline between statements");
      }
      auto st = statement();
      if (!st) return std::unexpected(st.error());
      out.push_back(std::move(*st));
    }
  }

 private:
  const AlloyToken& cur() const { return toks_[idx_]; }
  static bool is_punct(const AlloyToken& t, std::string_view p) {
    return t.kind == K::Punctuation && t.payload == p;
  }
  // Never moves past the EndOfFile token.
  const AlloyToken& take() {
    const AlloyToken& t = toks_[idx_];
    // Staying on the last token keeps cur in range however often this is called.
    if (t.kind != K::EndOfFile) ++idx_;
    return t;
  }

  std::unexpected<AlloyParseError> fail(std::size_t offset, std::string message) const {
    return std::unexpected(alloy_error_at(src_, offset, std::move(message)));
  }

  R<const AlloyToken*> expect_punct(std::string_view p) {
    const AlloyToken& t = cur();
    if (!is_punct(t, p)) return fail(t.start, fmt::format("expected {}, got {}", p, describe(t)));
    return &take();
  }

  R<const AlloyToken*> expect_identifier() {
    const AlloyToken& t = cur();
    if (t.kind != K::Identifier) return fail(t.start, "expected an identifier, got " + describe(t));
    return &take();
  }

  // Counts one nesting level for as long as it lives.
  struct Nest {
    // The destructor also runs on the early error returns, so depth_ stays balanced; a copy would
    // count down twice.
    explicit Nest(std::size_t& d) : depth(d) { ++depth; }
    ~Nest() { --depth; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;
    std::size_t& depth;
  };
  R<void> check_depth(std::size_t offset) const {
    // Runs after a Nest is made, so exactly kAlloyMaxNesting levels pass and the next one fails.
    // The limit bounds the recursion, which would otherwise grow with the input until the stack
    // runs out.
    if (depth_ > kAlloyMaxNesting) {
      return fail(offset, fmt::format("nesting deeper than {} levels", kAlloyMaxNesting));
    }
    return {};
  }

  R<AlloyStatement> statement() {
    const AlloyToken& first = cur();
    const std::size_t start = first.start;
    std::vector<std::string> comments;
    // Taken before it is known what the statement is: a block keeps them, an attribute drops them
    // so that they do not end up on a later block.
    while (next_comment_ < comments_.size() && comments_[next_comment_].start < start) {
      comments.push_back(std::move(comments_[next_comment_++].text));
    }
    std::vector<std::string> name{take().payload};
    while (is_punct(cur(), ".")) {
      take();
      auto id = expect_identifier();
      if (!id) return std::unexpected(id.error());
      name.push_back((*id)->payload);
    }
    if (is_punct(cur(), "=")) {
      if (name.size() > 1) return fail(start, "attribute names cannot contain dots");
      take();
      auto e = infix(0);
      if (!e) return std::unexpected(e.error());
      // A value kept as its source text keeps the comments inside it, so
      // the next statement does not take them too: written out, they
      // would stand both in the text and above that block, and once more
      // each time the text is read and written again. The comments inside
      // a structured value are not in any text: the next statement takes
      // them, and keeps them if it is a block.
      if (!e->value) {
        while (next_comment_ < comments_.size() && comments_[next_comment_].start < e->end) {
          ++next_comment_;
        }
      }
      return AlloyStatement{AlloyAttribute{std::move(name.front()), to_value(std::move(*e))}};
    }
    AlloyBlock block;
    block.name = std::move(name);
    block.comments = std::move(comments);
    if (cur().kind == K::String) {
      const AlloyToken& label = take();
      if (!is_alloy_identifier(label.payload)) {
        return fail(label.start, "expected block label to be a valid identifier, but got " +
                                     core::debug_quote(label.payload));
      }
      block.label = label.payload;
    }
    const std::size_t open = cur().start;
    if (auto r = expect_punct("{"); !r) return std::unexpected(r.error());
    Nest nest(depth_);
    if (auto r = check_depth(open); !r) return std::unexpected(r.error());
    // This succeeds only in front of a closing brace, which is then taken below.
    auto b = body(true);
    if (!b) return std::unexpected(b.error());
    block.body = std::move(*b);
    if (auto r = expect_punct("}"); !r) return std::unexpected(r.error());
    return AlloyStatement{std::move(block)};
  }

  AlloyValue to_value(ParsedExpression e) const {
    if (e.value) return std::move(*e.value);
    return AlloyValue::expression(std::string(src_.substr(e.start, e.end - e.start)),
                                  std::move(e.references));
  }

  // Reads an operand, then folds in operators of at least min_level. For 1 + 2 * 3 the right side
  // of + is read by infix(5), which takes 2 * 3; for a - b - c it stops at the second minus, and
  // the loop goes on with a - b as the left side. No tree is kept, just the span and the
  // references.
  R<ParsedExpression> infix(int min_level) {
    auto left = unary();
    if (!left) return left;
    while (true) {
      const int level = infix_level(cur());
      // The test for 0 is needed because a min_level of 0 would let any token through as an
      // operator.
      if (level == 0 || level < min_level) break;
      const AlloyToken& op = take();
      // "^" is right-associative: its right side recurses at the same level,
      // so a long chain nests.
      std::optional<Nest> nest;
      if (level == 6) {
        nest.emplace(depth_);
        if (auto r = check_depth(op.start); !r) return std::unexpected(r.error());
      }
      auto right = infix(level == 6 ? 6 : level + 1);
      if (!right) return right;
      ParsedExpression combined;
      combined.references = take_references(*left);
      append_references(combined.references, *right);
      combined.start = left->start;
      combined.end = right->end;
      *left = std::move(combined);
    }
    return left;
  }

  R<ParsedExpression> unary() {
    const AlloyToken& t = cur();
    if (is_punct(t, "!") || is_punct(t, "-")) {
      const bool minus = t.payload == "-";
      const std::size_t start = take().start;
      Nest nest(depth_);
      if (auto r = check_depth(start); !r) return std::unexpected(r.error());
      auto operand = unary();
      if (!operand) return operand;
      ParsedExpression out;
      out.start = start;
      out.end = operand->end;
      // A minus folds into a number, so -5 stays a structured value, while -x and !true become
      // text. The operand is read with its suffixes, so in -a.b the minus covers a.b.
      const auto* num =
          operand->value ? std::get_if<AlloyValue::Number>(&operand->value->v) : nullptr;
      if (minus && num) {
        out.value = AlloyValue::number("-" + num->text);
      } else {
        out.references = take_references(*operand);
      }
      return out;
    }
    auto e = primary();
    if (!e) return e;
    while (true) {
      const AlloyToken& p = cur();
      if (is_punct(p, ".")) {
        take();
        auto id = expect_identifier();
        if (!id) return std::unexpected(id.error());
        // A plain chain such as a.b.c grows one reference of three names. After an index or a call
        // there is no value left, so in a[0].b just the span grows and the reference stays a.
        auto* ref = e->value ? std::get_if<AlloyReference>(&e->value->v) : nullptr;
        if (ref) {
          ref->push_back((*id)->payload);
        } else {
          drop_value(*e);
        }
        e->end = (*id)->end;
      } else if (is_punct(p, "[")) {
        take();
        Nest nest(depth_);
        if (auto r = check_depth(p.start); !r) return std::unexpected(r.error());
        auto index = infix(0);
        if (!index) return index;
        auto close = expect_punct("]");
        if (!close) return std::unexpected(close.error());
        // This has to come before the append, because it clears the list while a value is still
        // present. For a[b.c] the list becomes a, then b.c.
        drop_value(*e);
        append_references(e->references, *index);
        e->end = (*close)->end;
      } else if (is_punct(p, "(")) {
        take();
        Nest nest(depth_);
        if (auto r = check_depth(p.start); !r) return std::unexpected(r.error());
        // A function name is not a reference to a component.
        const bool named = e->value && std::holds_alternative<AlloyReference>(e->value->v);
        std::vector<AlloyReference> refs;
        // f(x) yields x alone, but in a[0](x) the callee is no longer a bare name and a is kept as
        // well.
        if (!named) refs = take_references(*e);
        while (!is_punct(cur(), ")")) {
          auto arg = infix(0);
          if (!arg) return arg;
          append_references(refs, *arg);
          if (is_punct(cur(), ")")) break;
          if (auto r = expect_punct(","); !r) return std::unexpected(r.error());
        }
        e->end = take().end;
        e->value.reset();
        e->references = std::move(refs);
      } else {
        return e;
      }
    }
  }

  // Takes its token before checking it; a failure ends the parse, so nothing has to be put back.
  // The words true, false and null are plain identifiers to the lexer and gain their meaning only
  // here, so they can still name an attribute.
  R<ParsedExpression> primary() {
    const AlloyToken& t = take();
    ParsedExpression out;
    out.start = t.start;
    out.end = t.end;
    switch (t.kind) {
      case K::Identifier:
        if (t.payload == "true" || t.payload == "false") {
          out.value = AlloyValue::boolean(t.payload == "true");
        } else if (t.payload == "null") {
          out.value = AlloyValue::null();
        } else {
          out.value = AlloyValue{AlloyReference{t.payload}};
        }
        return out;
      case K::Number: out.value = AlloyValue::number(t.payload); return out;
      case K::String: out.value = AlloyValue::string(t.payload); return out;
      case K::EndOfFile: break;
      case K::Punctuation: {
        if (t.payload != "(" && t.payload != "[" && t.payload != "{") break;
        Nest nest(depth_);
        if (auto r = check_depth(t.start); !r) return std::unexpected(r.error());
        if (t.payload == "(") {
          auto inner = infix(0);
          if (!inner) return inner;
          auto close = expect_punct(")");
          if (!close) return std::unexpected(close.error());
          // Parentheses give source text even around a literal, so (1) is not a number value; the
          // slice includes both of them.
          out.references = take_references(*inner);
          out.end = (*close)->end;
          return out;
        }
        if (t.payload == "[") return array(out);
        return object(out);
      }
    }
    return fail(t.start, "expected an expression, got " + describe(t));
  }

  // [1, a] stays structured, but in [1, a, b + 1] the last element has no value, so the whole
  // array becomes text with the references a and b. An empty array is structured, and a comma
  // before the closing bracket is accepted.
  R<ParsedExpression> array(ParsedExpression out) {
    std::vector<ParsedExpression> elems;
    while (!is_punct(cur(), "]")) {
      auto e = infix(0);
      if (!e) return e;
      elems.push_back(std::move(*e));
      if (is_punct(cur(), "]")) break;
      if (auto r = expect_punct(","); !r) return std::unexpected(r.error());
    }
    out.end = take().end;
    bool structured = true;
    for (const ParsedExpression& e : elems) structured = structured && e.value.has_value();
    if (structured) {
      AlloyValue::Array values;
      values.reserve(elems.size());
      for (ParsedExpression& e : elems) values.push_back(std::move(*e.value));
      out.value = AlloyValue::array(std::move(values));
    } else {
      for (const ParsedExpression& e : elems) append_references(out.references, e);
    }
    return out;
  }

  // Follows the same rule as array. Entries need commas, as a line break does not separate them; a
  // key may be a string, and a repeated key is not refused here.
  R<ParsedExpression> object(ParsedExpression out) {
    std::vector<std::pair<std::string, ParsedExpression>> entries;
    while (!is_punct(cur(), "}")) {
      const AlloyToken& key = cur();
      if (key.kind != K::Identifier && key.kind != K::String) {
        // At the end of input the error stands at the last token read.
        const std::size_t at =
            key.kind == K::EndOfFile && idx_ > 0 ? toks_[idx_ - 1].start : key.start;
        return fail(at, "expected an object key, got " + describe(key));
      }
      std::string name = take().payload;
      if (auto r = expect_punct("="); !r) return std::unexpected(r.error());
      auto e = infix(0);
      if (!e) return e;
      entries.emplace_back(std::move(name), std::move(*e));
      if (is_punct(cur(), "}")) break;
      if (auto r = expect_punct(","); !r) return std::unexpected(r.error());
    }
    out.end = take().end;
    bool structured = true;
    for (const auto& [k, e] : entries) structured = structured && e.value.has_value();
    if (structured) {
      AlloyValue::Object values;
      values.reserve(entries.size());
      for (auto& [k, e] : entries) values.emplace_back(std::move(k), std::move(*e.value));
      out.value = AlloyValue::object(std::move(values));
    } else {
      for (const auto& [k, e] : entries) append_references(out.references, e);
    }
    return out;
  }

  std::string_view src_;
  std::vector<AlloyToken> toks_;
  std::vector<AlloyComment> comments_;
  std::size_t idx_ = 0;
  // Comments before this index were taken or lie before the comment mark.
  std::size_t next_comment_ = 0;
  // Blocks and expressions share this count, so a deep block leaves less room for the arrays
  // inside it.
  std::size_t depth_ = 0;
};

}  // namespace

// Comments ahead of the first statement go to that statement here; parse_alloy_document puts them
// in the header instead.
Result<std::vector<AlloyStatement>, AlloyParseError> parse_alloy(std::string_view source) {
  auto tokens = tokenize_alloy(source);
  if (!tokens) return std::unexpected(tokens.error());
  Parser p(source, std::move(*tokens));
  return p.body(false);
}

Result<AlloyDocument, AlloyParseError> parse_alloy_document(std::string_view source) {
  auto tokens = tokenize_alloy(source);
  if (!tokens) return std::unexpected(tokens.error());
  Parser p(source, std::move(*tokens));
  AlloyDocument doc;
  doc.header_comments = p.take_header();
  auto body = p.body(false);
  if (!body) return std::unexpected(body.error());
  doc.body = std::move(*body);
  return doc;
}

}  // namespace td::alloy
