/*
 * Checks the pipeline parser from outside, by feeding it text and comparing either the tree or the
 * exact error it returns. Table-driven tests turn a result into one string, so success and failure
 * go through the same comparison and the failing text is printed beside it. The round-trip tests
 * go further: text is parsed, written by write_ls_config and parsed again, and the trees are
 * compared once their byte offsets are zeroed. Tests share only the small helpers at the top and
 * no mutable state, so they can run in any order.
 */
#include "td-lscl/parse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/result_matchers.hpp"

namespace td::lscl {
namespace {

using ::td::testing::IsOk;

// Folds both outcomes into one string, so accepted and refused texts can sit in the same table.
// The tree itself is dropped, which means "ok" proves acceptance only, not that the tree is right.
std::string config_error(std::string_view text, bool escapes = true) {
  auto result = parse_ls_config(text, escapes);
  return result ? "ok" : result.error().display();
}

// A tree with every offset set to zero, so trees of differently laid out
// texts compare equal when only their layout differs.
void clear_offsets(std::vector<LsItem>& items);
// Declared ahead because the functions call each other in a cycle: a plugin holds attribute
// values, and a value can itself be a plugin, as with a codec.
void clear_offsets(LsValue& value);
// Zeroes the plugin's own offset and that of each attribute, then descends into the values. A new
// offset field in the tree has to be reset here too, or the round-trip comparison fails as soon as
// layout moves it.
void clear_offsets(LsPlugin& plugin) {
  plugin.start = 0;
  for (auto& attribute : plugin.attributes) {
    attribute.start = 0;
    clear_offsets(attribute.value);
  }
}
// Uses get_if, which yields null for an alternative the variant does not hold, so at most one of
// the three blocks runs. Numbers, strings and barewords match none of them and stay as they are.
void clear_offsets(LsValue& value) {
  if (auto* plugin = std::get_if<LsPlugin>(&value.node)) clear_offsets(*plugin);
  if (auto* array = std::get_if<LsArray>(&value.node)) {
    for (auto& element : array->elements) clear_offsets(element);
  }
  if (auto* hash = std::get_if<LsHash>(&value.node)) {
    for (auto& entry : hash->entries) clear_offsets(entry.value);
  }
}
// Walks one block of a section or branch. Conditions may nest, so the items of a clause come back
// through this same function.
void clear_offsets(std::vector<LsItem>& items) {
  for (auto& item : items) {
    if (auto* plugin = std::get_if<LsPlugin>(&item.node)) {
      clear_offsets(*plugin);
      // Skips the branch handling below, where std::get would throw for an item that holds a
      // plugin.
      continue;
    }
    // Anything that is not a plugin is taken to be a branch; a further kind of item would make
    // this throw std::bad_variant_access rather than be passed over silently.
    auto& branch = std::get<LsBranch>(item.node);
    for (auto& clause : branch.clauses) {
      clause.start = 0;
      clear_offsets(clause.items);
    }
    // The else block is optional, and one that is present but empty is a different tree from none
    // at all, so it is tested before it is dereferenced.
    if (branch.else_items) clear_offsets(*branch.else_items);
  }
}
// Takes the config by value, so the caller's tree keeps its offsets and can still be written or
// inspected afterwards.
LsConfig without_offsets(LsConfig config) {
  for (auto& section : config.sections) clear_offsets(section.items);
  return config;
}

// Covers one text with plugins, a nested codec, a branch, arrays and hashes. Offsets are checked
// against text.find, so the expected positions follow the text if it is edited, provided the
// searched piece stays the first match.
TEST(LsParse, BuildsTheTree) {
  const std::string text =
      "# leading comment\n"
      "input {\n"
      "  beats { port => 5044 'ssl' => true codec => json { charset => \"UTF-8\" } }\n"
      "}\n"
      "filter {\n"
      "  if [type] == \"x\" { mutate { add_tag => ['a', \"b\"] } }\n"
      "  else if [a] in [1, 2] { drop {} } else { }\n"
      "  hashes { h => { 1 => a_ \"k\" => -2.5 } }\n"
      "}\n";
  auto parsed = parse_ls_config(text, true);
  ASSERT_THAT(parsed, IsOk());
  const auto& config = *parsed;
  // The text opens with a comment, yet the list is empty: the parser skips comments and does not
  // store them.
  EXPECT_TRUE(config.comments.empty());
  ASSERT_EQ(config.sections.size(), 2u);
  EXPECT_EQ(config.sections[0].kind, LsSectionKind::input);
  const auto& beats = std::get<LsPlugin>(config.sections[0].items.at(0).node);
  EXPECT_EQ(beats.name, "beats");
  EXPECT_EQ(beats.start, text.find("beats"));
  ASSERT_EQ(beats.attributes.size(), 3u);
  // Numbers stay as their source text, so "5044" is compared as a string of digits and no
  // conversion can change how it is written back.
  EXPECT_EQ(beats.attributes[0].value, (LsValue{LsNumber{"5044"}}));
  EXPECT_EQ(beats.attributes[1].name, "ssl");
  // The name is stored without its quotes, but the offset points at the opening quote.
  EXPECT_EQ(beats.attributes[1].start, text.find("'ssl'"));
  // An unquoted true is an ordinary bareword; the tree has no separate boolean here.
  EXPECT_EQ(beats.attributes[1].value, (LsValue{LsBareword{"true"}}));
  const auto& codec = std::get<LsPlugin>(beats.attributes[2].value.node);
  EXPECT_EQ(codec.name, "json");
  // A string is its content plus the quote character that enclosed it, so the same content in the
  // other kind of quotes is an unequal value.
  EXPECT_EQ(codec.attributes.at(0).value, (LsValue{LsString{"UTF-8", '"'}}));

  const auto& branch = std::get<LsBranch>(config.sections[1].items.at(0).node);
  // "else if" adds a second clause to the same branch instead of nesting a new branch inside an
  // else.
  ASSERT_EQ(branch.clauses.size(), 2u);
  // Conditions are kept as source text without the layout around them, not as a tree.
  EXPECT_EQ(branch.clauses[0].condition, "[type] == \"x\"");
  EXPECT_EQ(branch.clauses[0].start, text.find("[type]"));
  EXPECT_EQ(branch.clauses[1].condition, "[a] in [1, 2]");
  ASSERT_TRUE(branch.else_items.has_value());
  EXPECT_TRUE(branch.else_items->empty());
  const auto& mutate = std::get<LsPlugin>(branch.clauses[0].items.at(0).node);
  EXPECT_EQ(mutate.attributes.at(0).value,
            (LsValue{LsArray{{LsValue{LsString{"a", '\''}}, LsValue{LsString{"b", '"'}}}}}));

  const auto& hashes = std::get<LsPlugin>(config.sections[1].items.at(1).node);
  // Hash keys keep their kind as well: 1 is a number and "k" a string. The bareword is spelled a_
  // because a bareword needs at least two characters; a single letter is only good as a plugin
  // name.
  LsHash expected_hash{{LsHashEntry{LsNumber{"1"}, LsValue{LsBareword{"a_"}}},
                        LsHashEntry{LsString{"k", '"'}, LsValue{LsNumber{"-2.5"}}}}};
  EXPECT_EQ(hashes.attributes.at(0).value, LsValue{expected_hash});
}

// The grammar accepts a quoted plugin name, and a later check refuses it. The message repeats the
// name with the quotes it was written in, and the column is that of the opening quote, for a codec
// as well as for a plugin in a section.
TEST(LsParse, QuotedPluginNamesAreRefusedByTheChecks) {
  EXPECT_EQ(config_error("filter { \"quoted\" { } }"),
            "Couldn't find any plugin named \"quoted\" at line 1, column 10");
  EXPECT_EQ(config_error("input { stdin { codec => \"json\" {} } }"),
            "Couldn't find any plugin named \"json\" at line 1, column 26");
  EXPECT_EQ(config_error("input { 'x' {} }"),
            "Couldn't find any plugin named 'x' at line 1, column 9");
}

// These texts mark the permissive side of the rules. Layout is optional wherever tokens stay
// distinct, as in input{beats{}}. Keys a1, "a1" and 'a1' count as different, since quoting is part
// of the key. Repeating an identical codec is fine on an input, and a filter may even have
// differing ones. A lone xor passes, and so does one whose other operators are inside parentheses.
// 007 and 09.5 are valid although 09 is not.
TEST(LsParse, AcceptedTexts) {
  const char* texts[] = {
      "",
      "   \n\t",
      "# only a comment",
      "# one\n# two\r\n  # three",
      "input{beats{}}",
      "input { beats {} } input { stdin {} } output { stdout {} } filter { }",
      "filter { mutate { a => 1 b => 2 } }",
      "filter { mutate { a => 1 # note\nb => 2 } }",
      "filter { x { codec => json {} } }",
      "filter { x { t => true f => false n => nil } }",
      "filter { x { v => -12 w => 1.5 z => 0 s => 007 y => 09.5 } }",
      "filter { if [a] =~ /x\\/y/ { } }",
      "filter { if [a] !~ \"x\" { } }",
      "filter { if [a] in [1,2] { } }",
      "filter { if [a] not in [1,2] { } }",
      "filter { if[a]{} }",
      "filter { if [a] { } elseif [b] { } else{} }",
      "filter { if (([a] and [b]) xor [c]) { } }",
      "filter { if [a] xor [b] { } }",
      "filter { if [a] nand [b] { } }",
      "filter { if ![a] and !([b] or [c]) { } }",
      "filter { if [a][b] >= 10 and [c] != 'x' or [d] < -1.5 { } }",
      "filter { if size([a], \"b\") > 2 { } }",
      "filter { if \"x\" { } }",
      "filter { if [a] == [1, [2, {kk => v1}]] { } }",
      "filter { x { h => { a1 => 1 \"a1\" => 2 'a1' => 3 } } }",
      "filter { x { h => {} a => [] } }",
      "input { a { id => \"x\" } } output { b { id => \"y\" } }",
      "input { a { id => \"x\" id => \"x\" } b { id => \"x\" } }",
      "input { a { codec => json codec => json } }",
      "filter { a { codec => json codec => plain } }",
      "filter { x { s => \"a\\\"b\" t => 'a\\\"b' } }",
      "filter { x { s => \"caf\xc3\xa9 \xf0\x9f\x98\x80\" } }",
  };
  for (const char* text : texts) {
    EXPECT_EQ(config_error(text), "ok") << text;
  }
}

// Expected messages are compared whole, so a change to the grammar's tokens or to their order in
// the list shows up here. Some token rules are easy to miss: "not " includes its space, so a tab
// after not is refused, and a backslash before a quote keeps a string open even after another
// backslash. That is why "a\\" runs on to the end of its text, column 28.
TEST(LsParse, SyntaxAndCheckErrors) {
  struct Case {
    std::string text;
    // Codec and id errors have their own positions. With codecs json, json, line the error is at
    // the second codec attribute, column 28, although the third is the one that differs. A
    // duplicate id is reported at the start of the later plugin, and ids are compared across
    // sections and branches and across kinds, so "web" clashes with web and 1 with "1".
    std::string error;
  };
  // Where a check reports depends on what it checks. A bad number in a condition is reported at
  // the number, but one inside an attribute, however deep, at the attribute's start: in { x { a =>
  // [1, -2.] } } that is column 14, the a. Repeated hash keys also use the attribute's start.
  // Mixed operators point at the start of the condition or parenthesised group holding them, hence
  // column 22 for the group in the [x] case.
  const Case cases[] = {
      {"input { beats { } ",
       "Expected one of \"#\", \"'\", \"if\", \"}\", '\"', [ \\t\\r\\n], [A-Za-z0-9_-] at line 1, "
       "column 19"},
      {"inputs { }", "Expected one of \"#\", \"{\", [ \\t\\r\\n] at line 1, column 6"},
      {"input { x {} } # bad\r", "Expected one of [\\n] at line 1, column 21"},
      // The value "1" could still be a plugin's name until the "{" is missing.
      {"filter { x { a => 1# note\nb => 2 } }",
       "Expected one of \"#\", \"{\", \"}\", [ \\t\\r\\n] at line 2, column 1"},
      {"filter { x { a => \"x\"b => 2 } }",
       "Expected one of \"#\", \"{\", \"}\", [ \\t\\r\\n] at line 1, column 22"},
      {"filter { x { x => a } }",
       "Expected one of \"#\", \"{\", [ \\t\\r\\n] at line 1, column 21"},
      {"filter { x { x => a}",
       "Expected one of \"#\", \"{\", [ \\t\\r\\n], [A-Za-z0-9_] at line 1, column 20"},
      {"filter { x { s => \"a\\\\\" } }", "Expected one of '\"' at line 1, column 28"},
      {"filter { if [a] notin [1] { } }",
       "Expected one of \"!=\", \"!~\", \"#\", \"<\", \"<=\", \"==\", \"=~\", \">\", \">=\", "
       "\"and\", \"in\", \"nand\", \"not \", \"or\", \"xor\", \"{\", [ \\t\\r\\n] at line 1, column 17"},
      {"filter { if [a] not\tin [1] { } }",
       "Expected one of \"!=\", \"!~\", \"#\", \"<\", \"<=\", \"==\", \"=~\", \">\", \">=\", "
       "\"and\", \"in\", \"nand\", \"not \", \"or\", \"xor\", \"{\", [ \\t\\r\\n] at line 1, column 17"},
      {"filter { if [a] =~ /x { } }", "Expected one of '/' at line 1, column 28"},
      {"filter { if [] { } }", "ok"},  // an empty array
      {"filter { if [a][] { } }", "Expected one of [^\\]\\[,] at line 1, column 17"},
      {"filter { if [a] == 1. { } }", "invalid number 1. at line 1, column 20"},
      {"filter { if -09 { } }", "invalid number -09 at line 1, column 13"},
      {"filter { x { a => 1. } }", "invalid number 1. at line 1, column 14"},
      {"filter { x { a => [1, -2.] } }", "invalid number -2. at line 1, column 14"},
      {"filter { x { a => { 09 => 1 } } }", "invalid number 09 at line 1, column 14"},
      {"filter { x { a => 0198 } }", "invalid number 0198 at line 1, column 14"},
      {"filter { if [a] and [b] xor [c] { } }",
       "Unexpected operator xor: xor and nand cannot be combined with another boolean operator "
       "without parentheses at line 1, column 13"},
      {"filter { if [a] nand [b] or [c] { } }",
       "Unexpected operator nand: xor and nand cannot be combined with another boolean operator "
       "without parentheses at line 1, column 13"},
      {"filter { if [x] and ([a] or [b] xor [c]) { } }",
       "Unexpected operator xor: xor and nand cannot be combined with another boolean operator "
       "without parentheses at line 1, column 22"},
      {"filter { if /x/ =~ \"y\" { } }", "Expected a selector, not a regexp at line 1, column 13"},
      {"filter { if [1] =~ /y/ { } }", "ok"},
      {"filter { if [a] and [1, 2] =~ /y/ { } }",
       "Expected a selector, not an array at line 1, column 13"},
      {"filter { if x_(1) !~ /y/ { } }",
       "Expected a selector, not a method call at line 1, column 13"},
      {"filter { x { h => { ab => 1 ab => 2 } } }",
       "Duplicate keys found in your configuration: [ab] at line 1, column 14"},
      {"filter { x { h => { a => 1 } } }", "Expected one of [A-Za-z0-9_] at line 1, column 22"},
      {"filter { x { h => { kk => [{ 'q' => 1 'q' => 2 }] } } }",
       "Duplicate keys found in your configuration: ['q'] at line 1, column 14"},
      {"input { a { codec => json codec => plain } }",
       "Multiple codec blocks found for the input plugin a at line 1, column 27"},
      {"output { a { codec => json codec => json codec => line } }",
       "Multiple codec blocks found for the output plugin a at line 1, column 28"},
      {"input { a { id => \"web\" } }\noutput { b { id => web } }",
       "Config has duplicate Ids: web at line 2, column 10"},
      {"filter { if [a] { a { id => 1 } } else { b { id => \"1\" } } }",
       "Config has duplicate Ids: 1 at line 1, column 42"},
      {"filter { a { id => \"x\\ty\" } b { id => \"x\ty\" } }",
       "Config has duplicate Ids: x\ty at line 1, column 29"},
      {"a\r\nb",
       "Expected one of \"#\", \"filter\", \"input\", \"output\", [ \\t\\r\\n], end of input at line 1, column 1"},
      {"\r\n x",
       "Expected one of \"#\", \"filter\", \"input\", \"output\", [ \\t\\r\\n], end of input at line 2, column 2"},
      {"input { x { a => \"\xc3\xa9\" } } \xc3\xa9",
       "Expected one of \"#\", \"filter\", \"input\", \"output\", [ \\t\\r\\n], end of input at line 1, column 26"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_error(c.text), c.error) << c.text;
  }
  // Ids are compared by value only when escapes are processed.
  EXPECT_EQ(config_error("filter { a { id => \"x\\ty\" } b { id => \"x\ty\" } }", false), "ok");
}

TEST(LsParse, ErrorPositionsCountLinesByLfAndColumnsByCharacter) {
  struct Case {
    std::string text;
    unsigned line, column, offset;
  };
  const Case cases[] = {
      {"a\r\nb", 1, 1, 0},
      {"input {}\r\n\xc3\xa9\xc3\xa9 x", 2, 1, 10},
      {"input { x { s => \"\xc3\xa9", 1, 20, 20},      // unterminated after a 2-byte character
      {"input { x { s => '\xe2\x82\xac\n", 2, 1, 22},  // error at the end of the text
  };
  for (const auto& c : cases) {
    auto result = parse_ls_config(c.text, true);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().line, c.line) << c.text;
    EXPECT_EQ(result.error().column, c.column) << c.text;
    EXPECT_EQ(result.error().offset, c.offset) << c.text;
  }
}

// The offset after @ counts bytes of the given text: two spaces and an LF come before [a] in the
// second case, hence 3. Layout includes comments, so "# why" is left out of the returned
// condition.
TEST(LsParse, Conditions) {
  struct Case {
    std::string text;
    std::string result;  // the condition and its offset, or the error
  };
  const Case cases[] = {
      {"[a] == 1", "[a] == 1@0"},
      {"  \n[a] == 1 # why\n ", "[a] == 1@3"},
      {"[a] == 1 foo",
       "Expected one of \"#\", \"and\", \"nand\", \"or\", \"xor\", [ \\t\\r\\n], end of input at "
       "line 1, column 10"},
      {"",
       "Expected one of \"!\", \"#\", \"'\", \"(\", \"-\", \"[\", '\"', '/', [ \\t\\r\\n], "
       "[0-9], [A-Za-z_], end of input at line 1, column 1"},
      {"[a] and [b] or [c] xor [d]",
       "Unexpected operator xor: xor and nand cannot be combined with another boolean operator "
       "without parentheses at line 1, column 1"},
      {" [a] == 01.", "invalid number 01. at line 1, column 9"},
      {"[a] in [1, 2]", "[a] in [1, 2]@0"},
  };
  for (const auto& c : cases) {
    auto result = parse_ls_condition(c.text);
    std::string got =
        result ? result->text + "@" + std::to_string(result->start) : result.error().display();
    EXPECT_EQ(got, c.result) << c.text;
  }
}

// Names lose their quotes but keep their escapes, so 'q\'' comes back as q\' with the backslash. A
// bad number is reported at its attribute, column 1, while a quoted plugin name is reported at the
// value itself, column 6.
TEST(LsParse, Attributes) {
  struct Case {
    std::string text;
    std::string result;  // attribute names joined, or the error
  };
  const Case cases[] = {
      {"", ""},
      {"  # nothing\n", ""},
      {"a => 1 b => 2", "a,b"},
      {"\"my key\" => x1 'q\\'' => [1]", "my key,q\\'"},
      {"a => ",
       "Expected one of \"#\", \"'\", \"-\", \"[\", \"{\", '\"', [ \\t\\r\\n], [0-9], "
       "[A-Za-z0-9_-], [A-Za-z_] at line 1, column 6"},
      {"a => 1.", "invalid number 1. at line 1, column 1"},
      {"a => { k1 => 1 k1 => 2 }",
       "Duplicate keys found in your configuration: [k1] at line 1, column 1"},
      // Attributes of no section: differing codecs are allowed.
      {"codec => json codec => line", "codec,codec"},
      {"x => \"q\" {}", "Couldn't find any plugin named \"q\" at line 1, column 6"},
  };
  for (const auto& c : cases) {
    auto result = parse_ls_attributes(c.text);
    std::string got;
    if (result) {
      for (const auto& attribute : *result) got += attribute.name + ",";
      // Drops the trailing comma. With no attributes the string is empty, and pop_back on an empty
      // string is undefined, hence the test.
      if (!got.empty()) got.pop_back();
    } else {
      got = result.error().display();
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

// Pipelines in the shape of documented examples: parse, write, parse again
// gives the same tree, and writing that tree gives the same text.
TEST(LsParse, RoundTrips) {
  // The long text is a raw string so that backslashes in patterns and escaped quotes reach the
  // parser as written. The last text has no layout at all and holds empty and nested containers,
  // which the writer must lay out without changing the tree.
  const char* texts[] = {
      R"(input {
  beats { port => 5044 }
  file {
    path => ["/var/log/*.log", "/var/log/messages"]
    start_position => "beginning"
    codec => multiline { pattern => "^\s" what => "previous" }
  }
}
# Comments go away, layout is normalised.
filter {
  if [type] == "syslog" and [message] =~ /^<\d+>/ {
    grok {
      match => { "message" => "%{SYSLOGTIMESTAMP:ts} %{GREEDYDATA:msg}" }
      add_field => [ "received_at", "%{@timestamp}" ]
    }
    date { match => [ "ts", "MMM  d HH:mm:ss", "MMM dd HH:mm:ss" ] }
  } else if [path] in ["/a", '/b'] or !([tags] and [x][y] != -1.5) {
    mutate { add_tag => ['other'] remove_field => [] }
  } else if "_grokparsefailure" not in [tags] { drop { } }
  else {
    ruby { code => 'event.set("a\'b", 1)' }
  }
  translate { dictionary => { 100 => "Continue" "200" => 'OK' x_y => [1, {a1 => b1}] } }
}
output {
  if [@metadata][taldrin][input] in ["a", "b"] and ([type] == "x") {
    elasticsearch { hosts => ["https://es:9200"] index => "logs-%{+YYYY.MM.dd}" id => "es\"1" }
  }
  stdout { codec => rubydebug }
}
)",
      "",
      "input{beats{}}filter{}output{x{a=>[[],[[1]],{}]}}",
  };
  for (const char* text : texts) {
    auto first = parse_ls_config(text, true);
    ASSERT_THAT(first, IsOk()) << text;
    auto written = write_ls_config(*first);
    auto second = parse_ls_config(written, true);
    ASSERT_THAT(second, IsOk()) << written;
    // Offsets are removed because the written text is laid out afresh and its pieces start
    // elsewhere; everything else must match, including quote kinds and condition text.
    EXPECT_EQ(without_offsets(*first), without_offsets(*second)) << written;
    // Writing must be stable: once text has been normalised, another pass leaves it unchanged.
    EXPECT_EQ(write_ls_config(*second), written);
  }
}

// Shows what the writer may normalise and what it must not touch. Indentation and the spaces
// around => are rewritten, while the uneven spacing inside the condition, the quote characters and
// the escapes come out exactly as they went in.
TEST(LsParse, WrittenTextKeepsQuotesEscapesAndConditions) {
  auto parsed =
      parse_ls_config("filter{if  [a]=='x\\'y'   and[b]{x{\"k k\"=>'v\\'' s=>\"a\\tb\"}}}", true);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(write_ls_config(*parsed),
            "filter {\n"
            "  if [a]=='x\\'y'   and[b] {\n"
            "    x {\n"
            "      \"k k\" => 'v\\''\n"
            "      s => \"a\\tb\"\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// Hostile texts end in an error (never a crash or a runaway parse).
TEST(LsParse, HostileInputs) {
  // Builds long inputs from a short piece, so the tables show the shape of a text instead of its
  // full length.
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string deep_error = "nesting deeper than 100";
  struct Case {
    std::string text;
    std::string message_prefix;  // of the error message
  };
  // The first seven texts nest by a different construct each: arrays, hashes, codec-style plugins,
  // branches, parentheses, negated parentheses and method calls. A new construct that recurses
  // needs a case here as well. The others are long unterminated tokens or stray bytes. The last
  // one passes its length, 23, because the literal would otherwise end at the NUL that follows the
  // 22 visible characters.
  const Case cases[] = {
      {"filter { x { a => " + repeat("[", 100000) + " } }", deep_error},
      {"filter { x { a => " + repeat("{ ab => ", 5000) + "1" + repeat(" }", 5000) + " } }",
       deep_error},
      {"filter { x { a => " + repeat("p { a => ", 5000) + "1" + repeat(" }", 5000) + " } }",
       deep_error},
      {"filter { " + repeat("if [a] { ", 5000) + repeat("} ", 5000) + "}", deep_error},
      {"filter { if " + repeat("(", 100000) + "[a] { } }", deep_error},
      {"filter { if " + repeat("!(", 100000) + "[a] { } }", deep_error},
      {"filter { if " + repeat("ab(", 100000) + " { } }", deep_error},
      {"filter { x { s => \"" + repeat("\\\"", 50000), "Expected one of"},
      {"filter { x { s => '" + repeat("a", 50000), "Expected one of"},
      {"filter { if [a] =~ /" + repeat("\\/", 50000), "Expected one of"},
      {"filter { if [" + repeat("a", 50000), "Expected one of"},
      {"input { \xff\xfe { } }", "Expected one of"},
      {"input { x { a => \x80 } }", "Expected one of"},
      {std::string("input { x { a => 1 } }\0", 23), "Expected one of"},
  };
  for (const auto& c : cases) {
    auto result = parse_ls_config(c.text, true);
    // Messages show only the first 60 bytes, since some of these texts run to hundreds of
    // thousands.
    ASSERT_FALSE(result) << c.text.substr(0, 60);
    // Only the start of the message is compared; the list of expected tokens differs from case to
    // case and is not the point here.
    EXPECT_THAT(result.error().message, ::testing::StartsWith(c.message_prefix))
        << c.text.substr(0, 60);
  }
  // Nesting up to the limit is fine.
  std::string at_limit = "filter { x { a => " + repeat("[", 98) + repeat("]", 98) + " } }";
  // The filter block and the plugin body take two levels, so 98 arrays bring the total to exactly
  // 100.
  EXPECT_THAT(parse_ls_config(at_limit, true), IsOk());
  std::string past = "filter { x { a => " + repeat("[", 99) + repeat("]", 99) + " } }";
  auto refused = parse_ls_config(past, true);
  ASSERT_FALSE(refused);
  // The error points at the bracket that goes too deep: 18 characters come before the first one,
  // so the 99th is at column 117.
  EXPECT_EQ(refused.error().display(), "nesting deeper than 100 at line 1, column 117");
  // Invalid UTF-8 inside strings and comments is kept byte for byte.
  auto kept = parse_ls_config("# \xff\ninput { x { a => \"\xc3\x28\" } }", true);
  ASSERT_THAT(kept, IsOk());
  // The byte \xc3 announces a two-byte character, but \x28 is a plain "(", so the pair is
  // malformed. It must come out as the same two bytes, neither replaced nor dropped.
  EXPECT_EQ(write_ls_config(*kept), "input {\n  x {\n    a => \"\xc3\x28\"\n  }\n}\n");
}

}  // namespace
}  // namespace td::lscl
