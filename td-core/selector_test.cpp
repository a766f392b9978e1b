/*
 * Tests the selector code without a database: key checks, building requirements, the short text
 * form, the JSON form, matching, and the helper views. Small helpers parse a text or JSON and hand
 * back either the selector or the error message, so that most cases fit in tables of input and
 * expected output. The round-trip tests tie the readers and writers together: whatever is written
 * must read back as an equal selector. The matching tests then fix what each operator means, above
 * all for missing labels, host names and large integers.
 */
#include "td-core/selector.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace td::core {
namespace {

// On failure this records the message and returns an empty selector, which matches everything; a
// matching check after a failed parse can therefore pass by accident, but the test still fails.
Selector parsed(std::string_view text) {
  auto s = parse_selector_expression(text);
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message);
  return s ? *s : Selector{};
}

// Returns the marker "<parsed>" when the text is unexpectedly accepted, so a table check also
// shows a readable difference instead of reading a missing error.
std::string parse_error(std::string_view text) {
  auto s = parse_selector_expression(text);
  EXPECT_FALSE(s.has_value()) << text;
  return s ? std::string("<parsed>") : s.error().message;
}

// The JSON text itself must be well formed: boost::json::parse throws on a syntax error, before
// the selector reader is reached.
Selector from_json(std::string_view json) {
  auto s = parse_label_selector_value(boost::json::parse(json));
  EXPECT_TRUE(s.has_value()) << json << ": " << (s ? "" : s.error().message);
  return s ? *s : Selector{};
}

// The JSON counterpart of parse_error, with the same "<parsed>" marker for input that should have
// been refused.
std::string json_error(std::string_view json) {
  auto s = parse_label_selector_value(boost::json::parse(json));
  EXPECT_FALSE(s.has_value()) << json;
  return s ? std::string("<parsed>") : s.error().message;
}

// Fixes both sides of the length limit: 128 bytes pass, 129 fail. A single digit passes too, as it
// is both the first and the last character.
TEST(LabelKey, Rule) {
  EXPECT_TRUE(validate_label_key(std::string(128, 'a')).has_value());
  EXPECT_TRUE(validate_label_key("a.b/c-d_e").has_value());
  EXPECT_TRUE(validate_label_key("9").has_value());
  EXPECT_EQ(validate_label_key(std::string(129, 'a')).error().message,
            "invalid label key " + std::string(129, 'a'));
  // Covers a wrong first or last character, a capital, a space, the empty key, and a letter
  // outside ASCII.
  for (std::string_view bad : {"-a", "a-", "A", "a b", "", "a.", "\xc3\xa9"}) {
    auto r = validate_label_key(bad);
    ASSERT_FALSE(r.has_value()) << bad;
  }
  // The message ends with the key as given, so an empty key leaves a trailing space after "key".
  EXPECT_EQ(validate_label_key("a b").error().message, "invalid label key a b");
  EXPECT_EQ(validate_label_key("").error().message, "invalid label key ");
}

TEST(BuildRequirement, ChecksOperandsThenKey) {
  struct Case {
    std::string_view key;
    std::string_view op;
    std::vector<std::string> values;
    std::string_view message;
  } cases[] = {
      {"k", "In", {}, "operator In needs at least one value"},
      {"k", "NotIn", {}, "operator NotIn needs at least one value"},
      {"k", "Glob", {}, "operator Glob needs at least one value"},
      {"k", "NotGlob", {"ok*", "[z-a]"}, "glob [z-a]: reversed range z-a"},
      {"k", "Glob", {"[x"}, "glob [x: unterminated ["},
      {"k", "Exists", {"x"}, "operator Exists takes no values"},
      {"k", "DoesNotExist", {"x"}, "operator DoesNotExist takes no values"},
      {"k", "Gt", {}, "operator Gt needs exactly one integer value"},
      {"k", "Lt", {"1", "2"}, "operator Lt needs exactly one integer value"},
      {"k", "Gt", {"1.5"}, "operator Gt needs exactly one integer value"},
      {"k", "Gt", {"-"}, "operator Gt needs exactly one integer value"},
      {"k", "in", {"x"}, "unknown operator in"},
      {"k", "", {"x"}, "unknown operator "},
      // Operand errors come before key errors.
      {"BAD", "In", {}, "operator In needs at least one value"},
      {"BAD", "In", {"x"}, "invalid label key BAD"},
  };
  // The result is asserted to be an error before error() is read, since each row expects a
  // failure.
  for (const auto& c : cases) {
    auto r = build_selector_requirement(c.key, c.op, c.values);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The integer text is kept as written and not shortened to "-7"; this is what lets a written
  // selector compare equal after reading it back.
  auto gt = build_selector_requirement("cpu", "Gt", {"-007"});
  ASSERT_TRUE(gt.has_value());
  EXPECT_EQ(gt->values, std::vector<std::string>{"-007"});
  auto in = build_selector_requirement("k", "In", {"a", "a"});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->values.size(), 2u);  // repeats kept
}

// Walks through the short form term by term: plain pairs go to match_labels, the other terms to
// match_expressions in the order written.
TEST(SelectorText, ParsesTerms) {
  auto s = parsed("os=linux,stage in (prod,preprod),zone~=dmz-*,!decommissioned");
  EXPECT_EQ(s.match_labels, (Labels{{"os", "linux"}}));
  // The comma inside "(prod,preprod)" does not end a term, so four terms remain: one pair and
  // three expressions.
  ASSERT_EQ(s.match_expressions.size(), 3u);
  EXPECT_EQ(s.match_expressions[0].op, SelectorOperator::In);
  EXPECT_EQ(s.match_expressions[0].values, (std::vector<std::string>{"prod", "preprod"}));
  EXPECT_EQ(s.match_expressions[1].op, SelectorOperator::Glob);
  EXPECT_EQ(s.match_expressions[1].patterns.at(0).source, "dmz-*");
  EXPECT_EQ(s.match_expressions[2].op, SelectorOperator::DoesNotExist);
  EXPECT_EQ(s.match_expressions[2].key, "decommissioned");

  // No text or only white space gives the empty selector, whereas an empty term beside a comma is
  // an error.
  EXPECT_TRUE(parsed("").empty());
  EXPECT_TRUE(parsed(" \t\xe3\x80\x80 ").empty());  // ideographic space is white space
  EXPECT_EQ(parsed("env = prod").match_labels, (Labels{{"env", "prod"}}));
  // A doubled "=" means the same as a single one and leaves no "=" in the value.
  EXPECT_EQ(parsed("env==prod").match_labels, (Labels{{"env", "prod"}}));
  // The no-break space is trimmed like an ordinary one. The literal is split because "\xa0e" would
  // otherwise be read as one longer hex escape.
  EXPECT_EQ(parsed("\xc2\xa0"
                   "env=prod\xc2\xa0")
                .match_labels,
            (Labels{{"env", "prod"}}));

  // A map holds one value per key, so the second pair for env becomes an In requirement. Both must
  // hold, and as one label cannot be both "prod" and "test", nothing matches.
  auto twice = parsed("env=prod,env=test");
  EXPECT_EQ(twice.match_labels, (Labels{{"env", "prod"}}));
  ASSERT_EQ(twice.match_expressions.size(), 1u);
  EXPECT_EQ(twice.match_expressions[0].op, SelectorOperator::In);
  EXPECT_EQ(twice.match_expressions[0].values, std::vector<std::string>{"test"});
  EXPECT_FALSE(selector_matches_labels(twice, {{"env", "prod"}}));
  EXPECT_FALSE(selector_matches_labels(twice, {{"env", "test"}}));

  // An empty value is stored as In with one empty text instead of a pair. It still needs the label
  // to exist: a host without env does not match.
  auto empty_value = parsed("env=");
  EXPECT_TRUE(empty_value.match_labels.empty());
  ASSERT_EQ(empty_value.match_expressions.size(), 1u);
  EXPECT_EQ(empty_value.match_expressions[0].values, std::vector<std::string>{""});
  EXPECT_TRUE(selector_matches_labels(empty_value, {{"env", ""}}));
  EXPECT_FALSE(selector_matches_labels(empty_value, {{"env", "x"}}));
  EXPECT_FALSE(selector_matches_labels(empty_value, {}));

  // Only the outer parentheses belong to the set. The inner pair stays part of the value "(y)",
  // and the comma after the closing one starts the next term.
  auto nested = parsed("a in (x,(y)),b=2");
  ASSERT_EQ(nested.match_expressions.size(), 1u);
  EXPECT_EQ(nested.match_expressions[0].values, (std::vector<std::string>{"x", "(y)"}));
  EXPECT_EQ(nested.match_labels, (Labels{{"b", "2"}}));

  auto gt = parsed("cpu>007");
  EXPECT_EQ(gt.match_expressions.at(0).op, SelectorOperator::Gt);
  EXPECT_EQ(gt.match_expressions.at(0).values, std::vector<std::string>{"007"});

  // Everything after "~=" is the pattern, so " in (b)" is not taken for a set here.
  auto glob = parsed("zone~=a in (b)");
  EXPECT_EQ(glob.match_expressions.at(0).op, SelectorOperator::Glob);
  EXPECT_EQ(glob.match_expressions.at(0).patterns.at(0).source, "a in (b)");

  // Spaces around the set members are trimmed. "x!=y" is read as NotIn with a single value, and
  // the minus in "n<-3" belongs to the number.
  auto notin = parsed("k notin ( a , b ),x!=y,y!~=z*,n<-3,present");
  ASSERT_EQ(notin.match_expressions.size(), 5u);
  EXPECT_EQ(notin.match_expressions[0].op, SelectorOperator::NotIn);
  EXPECT_EQ(notin.match_expressions[0].values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(notin.match_expressions[1].op, SelectorOperator::NotIn);
  EXPECT_EQ(notin.match_expressions[2].op, SelectorOperator::NotGlob);
  EXPECT_EQ(notin.match_expressions[3].op, SelectorOperator::Lt);
  EXPECT_EQ(notin.match_expressions[4].op, SelectorOperator::Exists);
}

// Shows which failure is reported when a text could be refused for several reasons, so a change in
// the order of checks shows up here. For example, ")(" has as many opening as closing signs, yet
// it fails because a closing one comes first. "a>=5" splits at the "=" and then fails on the key
// "a>".
TEST(SelectorText, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"a=1,", "empty term"},
      {",a=1", "empty term"},
      {"a=1,,b=2", "empty term"},
      {"a in (x,y", "unbalanced ("},
      {"a=1)", "unbalanced )"},
      {")(", "unbalanced )"},
      {"env!=", "term env!= needs a value"},
      {" zone~=  ", "term zone~= needs a value"},
      {"a>=5", "invalid label key a>"},
      {"cpu>abc", "operator Gt needs exactly one integer value"},
      {"k in()", "invalid label key k in()"},
      {"k in ()", "empty value in set"},
      {"k in (a,)", "empty value in set"},
      {"k in (a, ,b)", "empty value in set"},
      {"k in prod", "expected (values) in prod"},
      {"k notin (a) x", "expected (values) in (a) x"},
      {"!", "invalid label key "},
      {"!Bad", "invalid label key Bad"},
      {"Bad=1", "invalid label key Bad"},
      {"k~=[z-a]", "glob [z-a]: reversed range z-a"},
      // The first failure ends parsing, even after a later term would fail.
      {"a=1,B=2,c=", "invalid label key B"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// What the writer gives reads back to the same selector.
TEST(SelectorText, WrittenFormReadsBack) {
  // The texts put operator signs, parentheses and commas where they could be misread. In "k===a"
  // the first two signs are the operator and the value is "=a".
  for (std::string_view text : {"k=",
                                "a=1,a=",
                                "k=v,k=w",
                                "k==,x!=y",
                                "k in (a, b),e,!d,c>5,c<-5",
                                "zone~=a in (b)",
                                "a in (x,(y)),b=2",
                                "e==nv=x!a==y",
                                "k===a",
                                "k=v,k===a",
                                "k=v,k==a==b",
                                "a=b=c",
                                "k!==a",
                                "k in (a==b)",
                                "k notin (a) x (b)",
                                "k notin ((a,b))",
                                "k in ((a,b)),k notin ((c))",
                                "k notin (a~=b)",
                                "k notin (a!~=b)",
                                "a=1,a=(x,y)",
                                "a=1,a=b(x in (y,z))"}) {
    const auto selector = parsed(text);
    const auto written = format_selector_expression(selector);
    // Compares selectors and not texts, because the writer may choose another spelling, such as
    // keys in sorted order.
    EXPECT_EQ(parsed(written), selector) << text << " written as " << written;
  }
}

TEST(SelectorText, WritesShortForm) {
  EXPECT_EQ(format_selector_expression(Selector{}), "");
  // Pairs come out in key order whatever the order of the input.
  EXPECT_EQ(format_selector_expression(parsed("b=2,a=1")), "a=1,b=2");
  // The second term is written as a set because it is a requirement, not a pair. For a key with no
  // pair before it, "k=w" would read back as a pair and so as a different selector.
  EXPECT_EQ(format_selector_expression(parsed("k=v,k=w")), "k=v,k in (w)");
  // A NotIn with one value is written with "!=", one with more values as a "notin" set; the spaces
  // inside the first set are not kept.
  EXPECT_EQ(format_selector_expression(parsed("k in (a, b),x!=y,x notin (p,q),e,!d,c>5,c<-5")),
            "k in (a,b),x!=y,x notin (p,q),e,!d,c>5,c<-5");
  auto glob = build_selector_requirement("k", "Glob", {"a*", "b*"});
  ASSERT_TRUE(glob.has_value());
  Selector s;
  s.match_expressions.push_back(*glob);
  // "k~=a*,k~=b*" would read back as two requirements which must both
  // match: several patterns have no short form.
  EXPECT_EQ(format_selector_expression(s),
            R"({"matchExpressions":[{"key":"k","operator":"Glob","values":["a*","b*"]}]})");
  // Here "k!~=a*,k!~=b*" would pick the same hosts, but it would read back as two requirements,
  // which is not equal to one with two patterns.
  auto not_glob = build_selector_requirement("k", "NotGlob", {"a*", "b*"});
  Selector n;
  n.match_expressions.push_back(*not_glob);
  EXPECT_EQ(format_selector_expression(n),
            R"({"matchExpressions":[{"key":"k","operator":"NotGlob","values":["a*","b*"]}]})");
}

// The text written for a selector, whichever reader made it: read by the
// short form's reader, or by the long form's when it is the JSON object.
Selector read_written(std::string_view text) {
  // The first character is enough to tell the forms apart: a short-form term starts with a key or
  // "!", and a key cannot begin with a brace.
  if (text.starts_with('{')) return from_json(text);
  return parsed(text);
}

// Builds a selector with a single requirement through build_selector_requirement, so its rules
// hold for the test data too. If the build fails, that is recorded and the selector stays empty.
Selector with(std::string_view key, std::string_view op, std::vector<std::string> values) {
  auto req = build_selector_requirement(key, op, std::move(values));
  EXPECT_TRUE(req.has_value()) << key << " " << op;
  Selector s;
  if (req) s.match_expressions.push_back(std::move(*req));
  return s;
}

// Every selector writes as a text that reads back as that selector: the
// short form when one does, else the long form.
TEST(SelectorText, EverySelectorReadsBackFromWhatIsWritten) {
  // Values that hold pieces of the short syntax: operators, commas, lone and nested parentheses,
  // set words, quotes, and white space at either end, including the ideographic and no-break
  // spaces that the reader trims. A value that must survive a new syntax rule belongs in this
  // list.
  const std::vector<std::string> values = {
      "",      "v",      "=a",      "==a",    "a=b",    "a==b",    "a!=b",   "a~=b",   "a!~=b",
      "x,y",   ",",      "x,",      "!",      "!a",     "a!",      " a",     "a ",     "a b",
      "(",     ")",      "(a",      "a)",     ")(",     "(a,b)",   "((a))",  "(a)(b)", "a(b,c)d",
      "\"q\"", "'q'",   "a in (b)", " in ",  " notin (", "a notin (b)", ">1",  "<1",     "a>b",
      "~",     "*",      "\u3000a", "a\u00a0", "\t",    "{",       "k=v,w",  "a=1)"};
  // Keeps the selector with a description for the failure message, since the written text alone
  // would not show which shape it came from.
  struct Case {
    Selector selector;
    std::string what;
  };
  std::vector<Case> cases;
  for (const auto& v : values) {
    const std::string shown = "\"" + v + "\"";
    // Filled directly and not through the parser, so pairs arise that the short reader never
    // makes, such as one with an empty value.
    Selector pair;
    pair.match_labels.emplace("k", v);
    cases.push_back({pair, "pair " + shown});
    // The same key and value once as a pair and once as an In requirement. Writing must keep both,
    // although they demand the same thing.
    Selector after_pair = pair;
    auto in = with("k", "In", {v});
    after_pair.match_expressions = in.match_expressions;
    cases.push_back({after_pair, "pair and In " + shown});
    cases.push_back({in, "In " + shown});
    // The odd value stands first here and last in the NotIn case below, as the ends of a set are
    // trimmed and checked in different places.
    cases.push_back({with("k", "In", {v, "w"}), "In of two " + shown});
    cases.push_back({with("k", "NotIn", {v}), "NotIn " + shown});
    cases.push_back({with("k", "NotIn", {"w", v}), "NotIn of two " + shown});
    // A value that does not compile as a glob cannot become a requirement, and building it would
    // record a failure, so it is skipped.
    if (compile_glob_pattern(v)) {
      cases.push_back({with("k", "Glob", {v}), "Glob " + shown});
      cases.push_back({with("k", "NotGlob", {v}), "NotGlob " + shown});
    }
  }
  // Includes leading zeros, a negative zero and a number far beyond 64 bits; a reader or writer
  // that went through an integer type would lose them.
  for (const char* number : {"0", "-5", "007", "-0", "123456789012345678901234567890"}) {
    cases.push_back({with("k", "Gt", {number}), std::string("Gt ") + number});
    cases.push_back({with("k", "Lt", {number}), std::string("Lt ") + number});
  }
  cases.push_back({with("k", "Exists", {}), "Exists"});
  cases.push_back({with("k", "DoesNotExist", {}), "DoesNotExist"});
  cases.push_back({with("k", "Glob", {"a*", "b*"}), "Glob of two"});
  cases.push_back({Selector{}, "empty"});
  // Writes, reads with whichever reader fits, and compares. One failing case does not stop the
  // others.
  for (const auto& c : cases) {
    const std::string written = format_selector_expression(c.selector);
    EXPECT_EQ(read_written(written), c.selector) << c.what << " written as " << written;
  }

  // What each takes: the short form where it reads back.
  const std::pair<Selector, std::string_view> forms[] = {
      {with("k", "In", {""}), "k="},
      {with("k", "In", {"=a"}), "k in (=a)"},
      {with("k", "In", {"x,y"}),
       R"({"matchExpressions":[{"key":"k","operator":"In","values":["x,y"]}]})"},
      {with("k", "In", {" a"}),
       R"({"matchExpressions":[{"key":"k","operator":"In","values":[" a"]}]})"},
      {with("k", "NotIn", {"a~=b"}), "k notin (a~=b)"},
      {with("k", "NotIn", {"!a"}), "k!=!a"},
      {with("k", "Glob", {"a in (b)"}), "k~=a in (b)"},
      {with("k", "Lt", {"-0"}), "k<-0"},
  };
  // The choices follow from reading back. "k==a" would lose the "=" of "=a", so a set is used.
  // "x,y" would split into two values and " a" would lose its space, so both need JSON.
  for (const auto& [selector, text] : forms)
    EXPECT_EQ(format_selector_expression(selector), text);
  Selector pairs;
  // One pair that has no short form, c with a bare comma, turns the whole selector into JSON and
  // not just that pair.
  pairs.match_labels = {{"a", "=a"}, {"b", "(x,y)"}, {"c", "x,y"}};
  EXPECT_EQ(format_selector_expression(pairs), R"j({"matchLabels":{"a":"=a","b":"(x,y)","c":"x,y"}})j");
  pairs.match_labels.erase("c");
  // With c gone the short form works again. The comma in "(x,y)" is shielded by its parentheses,
  // and "a===a" reads as "==" followed by "=a".
  EXPECT_EQ(format_selector_expression(pairs), "a===a,b=(x,y)");
  pairs.match_labels = {{"k", ""}};  // an empty value reads back only as a requirement
  EXPECT_EQ(format_selector_expression(pairs), R"({"matchLabels":{"k":""}})");
}

TEST(SelectorJson, Reads) {
  // The input has the two parts in reverse order and an expression with "operator" before "key",
  // since the order of members must not matter to valid input.
  auto s = from_json(R"({"matchExpressions":[
      {"key":"cpu","operator":"In","values":[10,"x",-3,18446744073709551615]},
      {"key":"gone","operator":"Exists","values":[]},
      {"operator":"DoesNotExist","key":"old"}],
    "matchLabels":{"b":"2","a":""}})");
  // Unlike the short form, the long form keeps an empty value as a pair.
  EXPECT_EQ(s.match_labels, (Labels{{"a", ""}, {"b", "2"}}));
  ASSERT_EQ(s.match_expressions.size(), 3u);
  // Integers in a values list become their decimal texts. 18446744073709551615 is the largest
  // unsigned 64-bit number, so it would not survive a signed type.
  EXPECT_EQ(s.match_expressions[0].values,
            (std::vector<std::string>{"10", "x", "-3", "18446744073709551615"}));
  // An empty values list is accepted for an operator without operands, just like a list left out.
  EXPECT_EQ(s.match_expressions[1].op, SelectorOperator::Exists);
  EXPECT_EQ(s.match_expressions[2].op, SelectorOperator::DoesNotExist);
  EXPECT_TRUE(from_json("{}").empty());
}

// Covers wrong types, unknown members, missing members and bad operands. In values, integers are
// allowed but fractions, booleans and null are not, although the message speaks only of strings.
TEST(SelectorJson, Errors) {
  struct Case {
    std::string_view json;
    std::string_view message;
  } cases[] = {
      {R"([])", "selector must be a table"},
      {R"("os=linux")", "selector must be a table"},
      {R"({"matchlabels":{}})", "unknown selector field matchlabels"},
      {R"({"matchLabels":[]})", "matchLabels must be a table"},
      {R"({"matchLabels":{"Os":"x"}})", "invalid label key Os"},
      {R"({"matchLabels":{"os":1}})", "matchLabels.os must be a string"},
      {R"({"matchExpressions":{}})", "matchExpressions must be an array"},
      {R"({"matchExpressions":["a=b"]})", "expression must be a table"},
      {R"({"matchExpressions":[{"operator":"In","hint":1}]})", "unknown expression field hint"},
      {R"({"matchExpressions":[{"operator":"In"}]})", "expression needs key"},
      {R"({"matchExpressions":[{"key":1,"operator":"In"}]})", "expression needs key"},
      {R"({"matchExpressions":[{"key":"k"}]})", "expression needs operator"},
      {R"({"matchExpressions":[{"key":"k","operator":"In","values":"x"}]})",
       "values must be an array"},
      {R"({"matchExpressions":[{"key":"k","operator":"In","values":[1.5]}]})",
       "values must be strings"},
      {R"({"matchExpressions":[{"key":"k","operator":"In","values":[true]}]})",
       "values must be strings"},
      {R"({"matchExpressions":[{"key":"k","operator":"In","values":[null]}]})",
       "values must be strings"},
      {R"({"matchExpressions":[{"key":"k","operator":"Exists","values":["x"]}]})",
       "operator Exists takes no values"},
      {R"({"matchExpressions":[{"key":"k","operator":"in","values":["x"]}]})",
       "unknown operator in"},
      {R"({"matchExpressions":[{"key":"k","operator":"In"}]})",
       "operator In needs at least one value"},
      // Members are handled in the order given.
      {R"({"bogus":1,"matchLabels":[]})", "unknown selector field bogus"},
      {R"({"matchLabels":[],"bogus":1})", "matchLabels must be a table"},
  };
  // The JSON is printed on failure, because several rows expect the same message.
  for (const auto& c : cases) EXPECT_EQ(json_error(c.json), c.message) << c.json;
}

// Parts that hold nothing are left out: an empty selector gives an object with no members, and
// DoesNotExist gets no "values".
TEST(SelectorJson, Writes) {
  EXPECT_EQ(boost::json::serialize(selector_to_json(Selector{})), "{}");
  auto s = parsed("b=2,a=1,k in (x,y),!d,z~=a*,c>07");
  // The operand of Gt is written as the string "07", not as a number, which keeps its leading
  // zero.
  EXPECT_EQ(boost::json::serialize(selector_to_json(s)),
            R"({"matchLabels":{"a":"1","b":"2"},"matchExpressions":[)"
            R"({"key":"k","operator":"In","values":["x","y"]},)"
            R"({"key":"d","operator":"DoesNotExist"},)"
            R"({"key":"z","operator":"Glob","values":["a*"]},)"
            R"({"key":"c","operator":"Gt","values":["07"]}]})");
  // Without pairs there is no "matchLabels" member at all, not an empty one.
  EXPECT_EQ(boost::json::serialize(selector_to_json(parsed("!d"))),
            R"({"matchExpressions":[{"key":"d","operator":"DoesNotExist"}]})");
  // The JSON form reads back to the same selector.
  EXPECT_EQ(from_json(boost::json::serialize(selector_to_json(s))), s);
}

// Fixes the meaning of each operator, with care for a label that is missing. NotIn, NotGlob and
// DoesNotExist hold for it; In, Exists, Glob, Gt and Lt do not.
TEST(SelectorMatch, Operators) {
  // The "empty" label separates a present but empty value from a missing one: both "empty=" and
  // "empty" match it.
  const Labels labels = {{"os", "linux"}, {"cpu", "16"}, {"zone", "dmz-1"}, {"empty", ""}};
  struct Case {
    std::string_view selector;
    bool matches;
  } cases[] = {
      {"", true},
      {"os=linux", true},
      {"os=Linux", false},
      {"os in (mac,linux)", true},
      {"os notin (mac,linux)", false},
      {"absent notin (x)", true},
      {"absent!=x", true},
      {"absent", false},
      {"!absent", true},
      {"!os", false},
      {"os", true},
      {"zone~=dmz-*", true},
      {"zone~=DMZ-*", false},
      {"zone!~=dmz-*", false},
      {"absent~=*", false},
      {"absent!~=*", true},
      {"cpu>8", true},
      {"cpu<8", false},
      {"absent>0", false},
      {"absent<0", false},
      {"os>0", false},
      {"empty=", true},
      {"empty", true},
      {"os=linux,cpu>16", false},
  };
  // Gt and Lt need an integer value, so "os>0" is false. They are also strict: with cpu 16,
  // "cpu>16" is false and so fails the whole selector, although os matches.
  for (const auto& c : cases) {
    EXPECT_EQ(selector_matches_labels(parsed(c.selector), labels), c.matches) << c.selector;
  }
  // An empty selector has no requirement that could fail, so it matches even a host without
  // labels.
  EXPECT_TRUE(selector_matches_labels(Selector{}, {}));
}

// Case must be ignored for host.name in equality, sets, negations and globs alike; the negated
// forms are false exactly where the plain ones are true.
TEST(SelectorMatch, HostNameIgnoresAsciiCase) {
  EXPECT_TRUE(selector_matches_labels(parsed("host.name=Web01"), {{"host.name", "WEB01"}}));
  EXPECT_TRUE(selector_matches_labels(parsed("host.name in (a,WEB01)"), {{"host.name", "web01"}}));
  EXPECT_FALSE(selector_matches_labels(parsed("host.name!=Web01"), {{"host.name", "web01"}}));
  EXPECT_TRUE(selector_matches_labels(parsed("host.name~=WEB-*"), {{"host.name", "web-7"}}));
  // Folding has to reach into character ranges too: "b" lies in [A-C] only when letter case is
  // ignored.
  EXPECT_TRUE(selector_matches_labels(parsed("host.name~=[A-C]x"), {{"host.name", "bx"}}));
  EXPECT_FALSE(selector_matches_labels(parsed("host.name!~=web-*"), {{"host.name", "WEB-7"}}));
  // Only ASCII letters fold.
  EXPECT_FALSE(selector_matches_labels(parsed("host.name=\xc3\x89"), {{"host.name", "\xc3\xa9"}}));
  // Other keys stay exact.
  EXPECT_FALSE(selector_matches_labels(parsed("host=Web01"), {{"host", "web01"}}));
  EXPECT_FALSE(selector_matches_labels(parsed("zone~=DMZ-*"), {{"zone", "dmz-1"}}));
}

// Compares by numeric value with no limit on length. "011" counts as 11 and so is greater than 10,
// while "-0" equals 0 and is neither below 0 nor above it.
TEST(SelectorMatch, IntegerComparisons) {
  struct Case {
    std::string_view selector;
    std::string_view value;
    bool matches;
  } cases[] = {
      {"n>10", "11", true},
      {"n>10", "011", true},
      {"n>10", "-0", false},
      {"n>10", "10", false},
      {"n>10", "1e3", false},
      {"n>10", "", false},
      {"n>10", "-", false},
      {"n>10", " 11", false},
      {"n<0", "-0", false},
      {"n<0", "-1", true},
      {"n>-1", "-0", true},
      {"n>-0", "0", false},
      {"n<-10", "-9", false},
      {"n<-10", "-11", true},
      {"n>-10", "-011", false},
      {"n>007", "8", true},
      {"n>99999999999999999999999999999999999999", "1000000000000000000000000000000000000000",
       true},
      {"n<99999999999999999999999999999999999999", "1000000000000000000000000000000000000000",
       false},
      {"n>-99999999999999999999999999999999999999", "-1000000000000000000000000000000000000000",
       false},
      {"n<9223372036854775807", "9223372036854775808", false},
      {"n>9223372036854775807", "9223372036854775808", true},
  };
  // For negatives the longer number is the smaller one: "-011" is -11 and not above -10.
  // 9223372036854775807 is the largest signed 64-bit number, so the last two rows would overflow a
  // comparison by that type.
  for (const auto& c : cases) {
    EXPECT_EQ(selector_matches_labels(parsed(c.selector), {{"n", std::string(c.value)}}), c.matches)
        << c.selector << " against " << c.value;
  }
}

// Checks the three helpers that flatten a selector into requirements, keys and operand texts,
// using a key that appears both as a pair and in an expression.
TEST(SelectorViews, RequirementsKeysAndValueTexts) {
  auto s = parsed("z=1,a=2,k~=x*,n>5,!gone,a in (3)");
  auto reqs = selector_requirements(s);
  // Two pairs and four expressions make six. The pairs come first in key order, so a precedes z
  // although z was written first.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].key, "a");
  EXPECT_EQ(reqs[0].op, SelectorOperator::In);
  EXPECT_EQ(reqs[0].values, std::vector<std::string>{"2"});
  EXPECT_EQ(reqs[1].key, "z");
  EXPECT_EQ(reqs[2].op, SelectorOperator::Glob);

  // The keys are views into s, so s has to stay alive and unchanged while they are compared. The
  // key a is listed twice, once for the pair and once for the set.
  auto keys = selector_label_keys(s);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"a", "z", "k", "n", "gone", "a"}));

  // A Glob requirement yields the pattern source from its patterns, not from values, and in the
  // form it was written.
  EXPECT_EQ(requirement_value_texts(reqs[2]), std::vector<std::string>{"x*"});
  EXPECT_EQ(requirement_value_texts(reqs[3]), std::vector<std::string>{"5"});
  // The requirement on "gone" is DoesNotExist, which has no operand, so the list is empty.
  EXPECT_TRUE(requirement_value_texts(reqs[4]).empty());
  EXPECT_EQ(requirement_value_texts(reqs[5]), std::vector<std::string>{"3"});
}

}  // namespace
}  // namespace td::core
