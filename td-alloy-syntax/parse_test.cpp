/*
 * Runs configuration text through both parser entry points and compares the resulting tree, or the
 * displayed error, with an expected one. The value and error tables go through two helpers that
 * parse one source each and reduce the result to something comparable. Other tests check statement
 * order, which block a comment ends up on, and how far input may nest. Expected trees are built
 * with the same factory functions the tree offers to other code, so a mismatch can come from those
 * factories as well as from the parser.
 */
#include "td-alloy-syntax/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace td::alloy {
namespace {

using V = AlloyValue;

V ref(std::string_view dotted) { return V::reference(dotted); }
V num(std::string t) { return V::number(std::move(t)); }
V str(std::string t) { return V::string(std::move(t)); }
// Builds the expected form of text that stays unstructured. Each dotted name goes through ref() so
// it is split by the same rule as a real reference, and std::get then takes the segments out of
// the value. The order of `refs` matters, because vector equality is ordered.
V expr(std::string t, std::vector<std::string_view> refs = {}) {
  std::vector<AlloyReference> r;
  for (std::string_view d : refs) r.push_back(std::get<AlloyReference>(ref(d).v));
  return V::expression(std::move(t), std::move(r));
}

// Success comes back as the words "no error", so a source that unexpectedly parses shows up as an
// ordinary string mismatch in the table that calls this.
std::string error_of(std::string_view src) {
  auto r = parse_alloy(src);
  return r ? std::string("no error") : r.error().display();
}

// The value of the single attribute the source holds.
V value_of(std::string_view src) {
  auto r = parse_alloy(src);
  if (!r) {
    // ASSERT macros need a function returning void, so this records a failure and hands back a
    // null value instead. The recorded failure still counts where null is the wanted value.
    ADD_FAILURE() << src << ": " << r.error().display();
    return V::null();
  }
  EXPECT_EQ(r->size(), 1u) << src;
  // The size check above does not stop the function, so an empty result has to be caught here
  // before front() is called.
  const AlloyAttribute* a = r->empty() ? nullptr : r->front().as_attribute();
  if (!a) {
    ADD_FAILURE() << src << ": not one attribute";
    return V::null();
  }
  return a->value;
}

// Shows where the line between structured values and plain source text runs. Literals, references,
// and arrays or objects made only of such values keep their structure. One operator, call or index
// inside makes the outermost array or object a single expression: "[a.b, 1 + 1]" keeps its whole
// text and lists a.b as its one reference.
TEST(AlloyParser, Values) {
  struct Case {
    std::string src;
    V want;
  };
  // Minus signs directly on a number join its text with the spaces dropped, so "- 5" gives "-5",
  // while "-(5)" is an expression. A called name is not a reference, so sys.env("HOME") lists
  // none, but a parenthesised one is, so "(f)(a)" lists f and a. An index ends the reference:
  // "foo[0].bar" lists foo alone. Expression text keeps inner comments and line breaks, but not a
  // comment after its end.
  const std::vector<Case> cases = {
      {"x = null", V::null()},
      {"x = true", V::boolean(true)},
      {"x = false", V::boolean(false)},
      {"x = 1.5e3", num("1.5e3")},
      {"x = \"a\\tb\"", str("a\tb")},
      {"x = `a\\tb`", str("a\\tb")},
      {"x = -5", num("-5")},
      {"x = - 5", num("-5")},
      {"x = --5", num("--5")},
      {"x = -(5)", expr("-(5)")},
      {"x = -a.b", expr("-a.b", {"a.b"})},
      {"x = !true", expr("!true")},
      {"x = (1)", expr("(1)")},
      {"x = 1 + 2 // sum", expr("1 + 2")},
      {"x = \"a\" + \"b\"", expr("\"a\" + \"b\"")},
      {"x = foo.bar.baz", ref("foo.bar.baz")},
      {"x = foo[0].bar", expr("foo[0].bar", {"foo"})},
      {"x = a[b.c]", expr("a[b.c]", {"a", "b.c"})},
      {"x = sys.env(\"HOME\")", expr("sys.env(\"HOME\")")},
      {"x = array.concat(a.targets, b.targets)",
       expr("array.concat(a.targets, b.targets)", {"a.targets", "b.targets"})},
      {"x = f(a,)", expr("f(a,)", {"a"})},
      {"x = f()", expr("f()")},
      {"x = (f)(a)", expr("(f)(a)", {"f", "a"})},
      {"x = f(a).b", expr("f(a).b", {"a"})},
      {"x = true.x", expr("true.x")},
      {"x = [a.b, \"c\", 1, null, true]",
       V::array({ref("a.b"), str("c"), num("1"), V::null(), V::boolean(true)})},
      {"x = [a.b, 1 + 1]", expr("[a.b, 1 + 1]", {"a.b"})},
      {"x = [\n  1,\n  2,\n]", V::array({num("1"), num("2")})},
      {"x = [1,]", V::array({num("1")})},
      {"x = []", V::array({})},
      {"x = {}", V::object({})},
      {"x = { \"k\" = 1, k = 2 }", V::object({{"k", num("1")}, {"k", num("2")}})},
      {"x = { a = [b.c], d = { e = f } }",
       V::object({{"a", V::array({ref("b.c")})}, {"d", V::object({{"e", ref("f")}})}})},
      {"x = { a = b, c = d + e }", expr("{ a = b, c = d + e }", {"b", "d", "e"})},
      {"x = f(\n  a, // first\n  b,\n)", expr("f(\n  a, // first\n  b,\n)", {"a", "b"})},
      {"x = a || b && c == d + e * f ^ g ^ h",
       expr("a || b && c == d + e * f ^ g ^ h", {"a", "b", "c", "d", "e", "f", "g", "h"})},
      {"x = a < b < c", expr("a < b < c", {"a", "b", "c"})},
      {"x = 2 % 3 - -1", expr("2 % 3 - -1")},
  };
  for (const Case& c : cases) EXPECT_EQ(value_of(c.src), c.want) << c.src;
}

// Covers dotted, labelled and nested blocks together, on one line and over several. The comparison
// is on whole trees, so names, labels, body order and attached comments must all agree.
TEST(AlloyParser, Statements) {
  auto r = parse_alloy(
      "logging { }\n"
      "prometheus.scrape \"default\" {\n"
      "  targets = t\n"
      "  inner { a = 1 }\n"
      "}\n"
      "a { b = 1 }\n");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  AlloyBlock logging = AlloyBlock::make("logging");
  AlloyBlock scrape = AlloyBlock::make("prometheus.scrape", "default")
                          .with_attribute("targets", ref("t"))
                          .with_block(AlloyBlock::make("inner").with_attribute("a", num("1")));
  AlloyBlock a = AlloyBlock::make("a").with_attribute("b", num("1"));
  // Each inner pair of braces wraps a block into a statement, since the parser returns statements
  // rather than bare blocks.
  const std::vector<AlloyStatement> want = {{logging}, {scrape}, {a}};
  EXPECT_EQ(*r, want);
}

// A comment waits for the next statement. A block keeps it and an attribute discards it, so "above
// attr" and "in body" appear on no block.
TEST(AlloyParser, Comments) {
  const std::string src =
      "// head\n"
      "// more\n"
      "first { }\n"
      "// above attr\n"
      "x = f(a, // inside\n"
      "  b)\n"
      "// above block\n"
      "b \"l\" {\n"
      "  // in body\n"
      "  c = 1\n"
      "  // before d\n"
      "  d { }\n"
      "  // trailing in body\n"
      "}\n"
      "e { }\n"
      "// end of file\n";
  auto stmts = parse_alloy(src);
  ASSERT_TRUE(stmts.has_value()) << stmts.error().display();
  // Fatal because the checks below index up to 3. Comments are not statements: the four are first,
  // x, b and e.
  ASSERT_EQ(stmts->size(), 4u);
  EXPECT_EQ((*stmts)[0].as_block()->comments, (std::vector<std::string>{"head", "more"}));
  // The attribute x takes and drops the comment above it; the one inside its
  // call stays in the expression's text only.
  const AlloyBlock& b = *(*stmts)[2].as_block();
  EXPECT_EQ(b.comments, (std::vector<std::string>{"above block"}));
  const auto* x = std::get_if<AlloyValue::Expression>(&(*stmts)[1].as_attribute()->value.v);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->text, "f(a, // inside\n  b)");
  // Index 1 is d, since c is the first entry of the body.
  EXPECT_EQ(b.body[1].as_block()->comments, (std::vector<std::string>{"before d"}));
  // No statement follows this comment inside b, so it is carried past the closing brace and lands
  // on e, the next block.
  EXPECT_EQ((*stmts)[3].as_block()->comments, (std::vector<std::string>{"trailing in body"}));

  auto doc = parse_alloy_document(src);
  ASSERT_TRUE(doc.has_value());
  // The same source gives a different split here: the leading comments go to the header and the
  // first block is left with none. Comments further down attach as before, which the check on b
  // confirms.
  EXPECT_EQ(doc->header_comments, (std::vector<std::string>{"head", "more"}));
  EXPECT_TRUE(doc->body[0].as_block()->comments.empty());
  EXPECT_EQ(doc->body[2].as_block()->comments, b.comments);

  for (std::string_view only_comments : {"", "// a\n/* b */\n// c"}) {
    auto d = parse_alloy_document(only_comments);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->body.empty());
    EXPECT_EQ(d->header_comments.size(), only_comments.empty() ? 0u : 2u);
    auto s = parse_alloy(only_comments);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->empty());
  }
}

// Positions are line and column, both counted from 1. In "x = 1 y = 2" the y is the seventh
// character, hence 1:7. The newline message needs a second token that could begin a statement; in
// "x = 1 2" the 2 cannot, so the statement message comes instead.
TEST(AlloyParser, Errors) {
  struct Case {
    std::string src;
    std::string want;
  };
  // End of file is normally reported just past the text: "x = (1" has six characters and gives
  // 1:7. A missing object key is the exception and points at the last token read, so "x = {" gives
  // 1:5, the brace itself.
  const std::vector<Case> cases = {
      {"x = 1 y = 2", "1:7: expected a newline between statements"},
      {"a { b = 1 c = 2 }", "1:11: expected a newline between statements"},
      {"a.b = 1", "1:1: attribute names cannot contain dots"},
      {"  a.b.c = 1", "1:3: attribute names cannot contain dots"},
      {"a \"has space\" { }",
       "1:3: expected block label to be a valid identifier, but got \"has space\""},
      {"a \"q\\\"\\n\" { }",
       "1:3: expected block label to be a valid identifier, but got \"q\\\"\\n\""},
      {"a \"\" { }", "1:3: expected block label to be a valid identifier, but got \"\""},
      {"}", "1:1: expected an attribute or a block, got }"},
      {"\"s\" = 1", "1:1: expected an attribute or a block, got a string"},
      {"5", "1:1: expected an attribute or a block, got 5"},
      {"x = 1 2", "1:7: expected an attribute or a block, got 2"},
      {"a {\n  b = 1\n", "3:1: expected }, got end of file"},
      {"a b { }", "1:3: expected {, got b"},
      {"a \"l\" = 1", "1:7: expected {, got ="},
      {"a. = 1", "1:4: expected an identifier, got ="},
      {"a.\"b\" { }", "1:3: expected an identifier, got a string"},
      {"x = a.\"b\"", "1:7: expected an identifier, got a string"},
      // ".1" is a number, not a field access.
      {"x = a.1", "1:6: expected an attribute or a block, got .1"},
      {"x =", "1:4: expected an expression, got end of file"},
      {"x = }", "1:5: expected an expression, got }"},
      {"x = [,]", "1:6: expected an expression, got ,"},
      {"x = { k: 1 }", "1:8: expected =, got :"},
      {"x = [1 2]", "1:8: expected ,, got 2"},
      {"x = f(a b)", "1:9: expected ,, got b"},
      {"x = (1", "1:7: expected ), got end of file"},
      {"x = a[1", "1:8: expected ], got end of file"},
      {"x = { 1 = 2 }", "1:7: expected an object key, got 1"},
      {"x = { a = 1,", "1:12: expected an object key, got end of file"},
      {"x = {", "1:5: expected an object key, got end of file"},
      {"x = \"unterminated", "1:5: string literal not terminated"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.src), c.want) << c.src;
  // Both entry points pass lexer errors on unchanged.
  auto d = parse_alloy_document("a;");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "1:2: illegal character ';'");
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Pairs a depth of exactly the limit with one level more for several constructs, so an off-by-one
// in either direction shows. Different prefix operators share one count: "!-" repeated 256 times
// is 512 levels and must fail.
TEST(AlloyParser, NestingLimit) {
  const std::size_t n = kAlloyMaxNesting;
  const std::string too_deep = "nesting deeper than 256 levels";
  struct Case {
    std::string src;
    bool ok;
  };
  const std::vector<Case> cases = {
      {repeat("a {\n", n) + repeat("}\n", n), true},
      {repeat("a {\n", n + 1) + repeat("}\n", n + 1), false},
      {"x = " + repeat("(", n) + "1" + repeat(")", n), true},
      {"x = " + repeat("(", n + 1) + "1" + repeat(")", n + 1), false},
      {"x = " + repeat("[", n) + repeat("]", n), true},
      {"x = " + repeat("[", n + 1) + repeat("]", n + 1), false},
      {"x = " + repeat("{a=", n + 1) + "1" + repeat("}", n + 1), false},
      {"x = " + repeat("-", n) + "1", true},
      {"x = " + repeat("!-", n) + "1", false},
      {"x = 1" + repeat(" ^ 1", n), true},
      {"x = 1" + repeat(" ^ 1", n + 1), false},
      {"x = f" + repeat("(f", n + 1) + repeat(")", n + 2), false},
      {"x = a" + repeat("[a", n + 1) + repeat("]", n + 1), false},
      // Long flat chains do not nest.
      {"x = 1" + repeat(" + a", 100000), true},
      {"x = [" + repeat("1, ", 100000) + "]", true},
  };
  for (const Case& c : cases) {
    auto r = parse_alloy(c.src);
    if (c.ok) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result. Cutting the source to 40 characters keeps huge inputs out of the test
      // log.
      EXPECT_TRUE(r.has_value()) << c.src.substr(0, 40) << ": " << r.error().display();
    } else {
      // Fatal, because the next line reads the error and there is none if the parse succeeded.
      ASSERT_FALSE(r.has_value()) << c.src.substr(0, 40);
      EXPECT_EQ(r.error().message, too_deep) << c.src.substr(0, 40);
    }
  }
  // Hostile depth far past the limit fails cleanly rather than overflowing
  // the stack.
  EXPECT_EQ(parse_alloy("x = " + repeat("[", 1'000'000)).error().message, too_deep);
  // None of these blocks is closed, so the depth error has to be raised on the way down, before
  // the end of the text is reached.
  EXPECT_EQ(parse_alloy(repeat("a{", 1'000'000)).error().message, too_deep);
  EXPECT_EQ(parse_alloy("x = " + repeat("-", 1'000'000) + "1").error().message, too_deep);
}

TEST(AlloyParser, HostileInput) {
  struct Case {
    std::string name;
    std::string src;
    std::string want;  // the error, or "" when the text parses
  };
  // The positions show that the 257th opener is the one reported. Arrays open at column 5 and
  // advance by one, so 5 + 256 = 261; calls open at column 6 and advance by two, so 6 + 512 = 518.
  // The NUL case passes its length of 7, since a plain C string would end before that byte. The
  // huge number parses because numbers are kept as text, so its exponent cannot overflow.
  const std::vector<Case> cases = {
      {"deep blocks", repeat("a {\n", 5000), "257:3: nesting deeper than 256 levels"},
      {"deep arrays", "x = " + repeat("[", 5000), "1:261: nesting deeper than 256 levels"},
      {"deep calls", "x = " + repeat("f(", 5000), "1:518: nesting deeper than 256 levels"},
      {"unterminated string at the end", "a {\n  b = \"" + std::string(100000, 'x'),
       "2:7: string literal not terminated"},
      {"unterminated raw string", "x = `" + repeat("line\n", 1000),
       "1:5: raw string literal not terminated"},
      {"unterminated comment", "x = 1 /* " + repeat("*", 1000), "1:7: comment not terminated"},
      {"invalid UTF-8 in a comment", "// ok\n// \xC3\x28", "2:4: invalid UTF-8"},
      {"invalid UTF-8 in a label", "a \"\xF5\x80\x80\x80\" { }", "1:4: invalid UTF-8"},
      {"truncated character at the end", "x = \"\xE2\x82", "1:6: invalid UTF-8"},
      {"NUL byte", std::string("x = 1\n\0", 7), "2:1: illegal character '\\0'"},
      {"huge number", "x = " + std::string(100000, '7') + "e-99999999999999999999", ""},
      {"huge identifier", std::string(100000, 'a') + " = 1", ""},
      {"huge string", "x = \"" + std::string(1 << 20, 'z') + "\"", ""},
      {"many statements", repeat("a = 1\n", 100000), ""},
  };
  for (const Case& c : cases) {
    auto r = parse_alloy_document(c.src);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    } else {
      EXPECT_EQ(r ? std::string("no error") : r.error().display(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace td::alloy
