/*
 * Checks the tokenizer and the token walks against small scripts held in tables. For the
 * tokenizer, shown turns the tokens or the error into one line of text, which is compared with the
 * expected line. The walk tests first get a token list from tokens_of and then address brackets by
 * token index, so a change in how a script splits into tokens also shifts the indexes they use.
 */
#include "td-runner/check/tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace td::runner {
namespace {

// Tokens as "I:name", "P:.", "S:text", "O", each with "@line" when not 1.
std::string shown(std::string_view script) {
  auto tokens = tokenize_script(script);
  // An error is rendered as text too, so failing scripts can sit in the same table as the others.
  if (!tokens)
    return "error@" + std::to_string(tokens.error().line) + ": " + tokens.error().message;
  std::string out;
  for (const auto& t : *tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case ScriptTokenKind::Ident: out += "I:" + *t.text; break;
      case ScriptTokenKind::Punct: out += "P:" + *t.text; break;
      case ScriptTokenKind::Str: out += "S:" + *t.text; break;
      case ScriptTokenKind::Other: out += "O"; break;
    }
    // Checked for each rendered token, because the bare "O" in the output would not show a text
    // that should not be there.
    if (t.kind == ScriptTokenKind::Other) {
      EXPECT_FALSE(t.text.has_value());
    }
    if (t.line != 1) out += "@" + std::to_string(t.line);
  }
  return out;
}

// A script and the line shown must make of it.
struct Case {
  std::string_view script;
  std::string_view tokens;
};

// The rows are grouped by what they exercise. An "@2" after a token is the line it starts on, so
// the rows with line feeds also check that strings, comments and templates count the lines they
// pass over.
TEST(ScriptTokenizer, Tokens) {
  const Case cases[] = {
      {"", ""},
      {"  \t\r\n ", ""},
      {"app.click(sel);", "I:app P:. I:click P:( I:sel P:) P:;"},
      // Division and regular expressions.
      {"a / b / c", "I:a P:/ I:b P:/ I:c"},
      {"const re = /[/]x/g;", "I:const I:re P:= O P:;"},
      {"return /a\\/b/i", "I:return O"},
      {"x / 2", "I:x P:/ O"},
      {"f(x) / 2", "I:f P:( I:x P:) P:/ O"},
      {"a[0] / 2; {} / 1", "I:a P:[ O P:] P:/ O P:; P:{ P:} P:/ O"},
      {"'s' / 2", "S:s P:/ O"},
      {"/x/", "O"},
      {"a?./x/", "I:a P:?. O"},
      {"typeof /x/", "I:typeof O"},
      {"/abc", "O"},
      // Strings and their escapes.
      {R"("say \"hi\"")", "S:say \"hi\""},
      {R"('it\'s' "a\\b" 'tab\tnl\n' '\u0041' "\r")", "S:it's S:a\\b S:tab\tnl\n S:u0041 S:r"},
      {"'one\\\ntwo' x", "S:onetwo I:x@2"},
      {"'open", "S:open"},
      {"'open\\", "S:open"},
      {"\"caf\xC3\xA9\"", "S:caf\xC3\xA9"},
      {"x\n'a\nb'", "error@2: unterminated string"},
      // Comments.
      {"a // b c\nd", "I:a I:d@2"},
      {"a /* b\n\n c */ d", "I:a I:d@3"},
      {"a /* never closed\n b", "I:a"},
      {"a //", "I:a"},
      // Template literals.
      {"`plain`", "O"},
      {"`a${x}b`", "O I:x O"},
      {"`a${ {k: 1} }b`", "O P:{ I:k P:: O P:} O"},
      {"`a${`in${y}`}b`", "O O I:y O O"},
      {"`one\ntwo${x\n}three` z", "O I:x@2 O@3 I:z@3"},
      {"`esc \\` still`", "O"},
      {"x\n`never\nclosed\n\n", "error@2: unterminated template literal"},
      {"`a${x}\nb", "error@1: unterminated template literal"},
      {"`a${x\n}tail", "error@2: unterminated template literal"},
      {"}", "P:}"},
      // Regular expressions that run into a line feed.
      {"x = /ab\nc/", "error@1: unterminated regular expression"},
      {"\nx = /a\\\nb/", "error@2: unterminated regular expression"},
      // Identifiers, numbers and punctuation.
      {"$el _x a1 \xC3\xA9t\xC3\xA9", "I:$el I:_x I:a1 I:\xC3\xA9t\xC3\xA9"},
      {"\xC2\xA9", "P:\xC2\xA9"},
      {"1.5e+3", "O P:+ O"},
      {"0x1F .5 1_000", "O O O"},
      {"a?.b", "I:a P:?. I:b"},
      {"a ?.5 : 1", "I:a P:? O P:: O"},
      {"...x", "P:. P:. P:. I:x"},
      {"a=>b", "I:a P:= P:> I:b"},
      {"a\n\nb", "I:a I:b@3"},
      {"a\rb", "I:a I:b"},
  };
  // The script is added to the message because the loop would otherwise not tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(shown(c.script), c.tokens) << c.script;
}

// For scripts that must tokenize. A failure is recorded and an empty list returned, so the test
// goes on without reading a missing result.
ScriptTokens tokens_of(std::string_view script) {
  auto tokens = tokenize_script(script);
  EXPECT_TRUE(tokens.has_value()) << script;
  return tokens ? *tokens : ScriptTokens{};
}

// The tokens of each range, joined, ranges by " | ".
std::string ranges(const ScriptTokens& tokens, const std::vector<TokenRange>& items) {
  std::string out;
  for (const auto& [first, end] : items) {
    if (!out.empty()) out += " | ";
    for (std::size_t i = first; i < end; ++i) {
      if (i > first) out += ' ';
      // Numbers and other tokens without text appear as "#", so `[1, 2]` reads as `[ # , # ]`.
      out += tokens[i].text.value_or("#");
    }
  }
  return out;
}

TEST(ScriptTokenWalks, MatchingClose) {
  // The indexes count tokens, not characters: `f` is 0, its `(` is 1, the `[` is 4, the `]` 14 and
  // the outer `)` 17.
  auto t = tokens_of("f(a, [b, {c: (d)}], e) + g");
  EXPECT_EQ(matching_close(t, 1), 17u);
  EXPECT_EQ(matching_close(t, 4), 14u);
  EXPECT_EQ(matching_close(t, 17), 17u);  // a closing bracket is its own answer
  EXPECT_EQ(matching_close(t, 0), 17u);   // from a non-bracket, depth starts at 0
  EXPECT_EQ(matching_close(t, 100), std::nullopt);
  // The inner bracket and the call are both left open, so the walk reaches the end of the list.
  EXPECT_EQ(matching_close(tokens_of("f(a, [b"), 1), std::nullopt);
}

TEST(ScriptTokenWalks, SplitBracketItems) {
  struct C {
    std::string_view script;
    std::string_view items;
  };
  // The rows cover plain items, an empty call, empty items between commas, nested brackets whose
  // commas must not split, and a call that is never closed.
  const C cases[] = {
      {"f(a, b)", "a | b"},
      {"f()", ""},
      {"f(a,, b,)", "a | b"},
      {"f(g(x, y), [1, 2], {k: v, w})", "g ( x , y ) | [ # , # ] | { k : v , w }"},
      {"f(a, b", ""},
  };
  for (const auto& c : cases) {
    auto t = tokens_of(c.script);
    // Each script starts with `f(`, which puts the opening bracket at index 1.
    EXPECT_EQ(ranges(t, split_bracket_items(t, 1)), c.items) << c.script;
  }
  auto t = tokens_of("f(a)");
  // Index 0 is the name `f`, and a start that is no opening bracket gives no items.
  EXPECT_TRUE(split_bracket_items(t, 0).empty());
}

TEST(ScriptTokenWalks, ObjectLiteralKeysAndValues) {
  // The brace is token 1, behind the parenthesis. The number 5 is no key because it is an Other
  // token, and `deep` is none of this object's because it stands two brackets further in.
  auto t = tokens_of(R"(({ role: "button", "name": x, short, inner: f({ deep: 1 }), 5: "n" }))");
  EXPECT_EQ(object_literal_keys(t, 1),
            (std::vector<std::string>{"role", "name", "short", "inner"}));
  EXPECT_EQ(object_literal_string_value(t, 1, "role"), "button");
  EXPECT_EQ(object_literal_string_value(t, 1, "name"), std::nullopt);  // a variable
  EXPECT_EQ(object_literal_string_value(t, 1, "deep"), std::nullopt);  // nested
  EXPECT_TRUE(object_literal_keys(t, 0).empty());                      // not a brace

  // The key occurs twice and its first value is an expression, so the later plain string must be
  // found. A template literal does not count as a string even without substitutions.
  auto u = tokens_of(R"({ image: "a" + b, "image": "logo.png", t: `x` })");
  EXPECT_EQ(object_literal_string_value(u, 0, "image"), "logo.png");
  EXPECT_EQ(object_literal_string_value(u, 0, "t"), std::nullopt);
}

TEST(ScriptTokenWalks, SecondArgumentStrings) {
  struct C {
    std::string_view script;
    std::vector<std::string> strings;
  };
  // Covers a lone string, one with a third argument behind it, an array with mixed items, an
  // expression, a missing second argument, and commas that belong to an inner call.
  const C cases[] = {
      {R"(f(a, "one.png"))", {"one.png"}},
      {R"(f(a, "one.png", 3))", {"one.png"}},
      {R"(f(a, ["x.png", y, "z.png", "w" + v, ["deep"]]))", {"x.png", "z.png"}},
      {R"(f(a, "x" + y))", {}},
      {R"(f(a))", {}},
      {R"(f(g("p", "q"), r))", {}},
  };
  for (const auto& c : cases) {
    auto t = tokens_of(c.script);
    EXPECT_EQ(second_argument_strings(t, 1), c.strings) << c.script;
  }
}

}  // namespace
}  // namespace td::runner
