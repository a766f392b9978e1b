/*
 * Checks the expansion of dotted keys and the taking and setting by dotted path, mostly through
 * tables of cases given as JSON text. Results are compared as serialized text, and since tables
 * keep insertion order, each comparison checks the order of the keys as well as their values. The
 * last tests go through YAML, comparing both ways of writing a configuration and the reading of
 * errors and scalars.
 */
#include "td-elastic/values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/result_matchers.hpp"

namespace td::elastic {
namespace {

namespace json = boost::json;
using td::testing::IsErrWith;

// Throws if the case text is not a JSON object.
json::object table(std::string_view text) { return json::parse(text).as_object(); }
std::string text(const json::value& value) { return json::serialize(value); }

// Later keys win over earlier ones that are not tables, in both directions: a value gives way to a
// table and a table to a value. Empty parts between two dots become tables named "", and tables
// inside arrays are expanded too.
TEST(BeatsValues, ExpandingDottedKeys) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"a":{"x":1},"a.y":2})", R"({"a":{"x":1,"y":2}})"},
      {R"({"a":1,"a.b":2})", R"({"a":{"b":2}})"},
      {R"({"a.b":2,"a":1})", R"({"a":1})"},
      // a table meeting a table merges one level only: the inner table is replaced
      {R"({"a":{"b":{"c":1}},"a.b":{"d":2}})", R"({"a":{"b":{"c":1,"d":2}}})"},
      {R"({"a":{"b":{"c":1}},"a":{"b":{"d":2}}})", R"({"a":{"b":{"d":2}}})"},
      {R"({"a..b":1})", R"({"a":{"":{"b":1}}})"},
      {R"({"x":[{"json.keys_under_root":true},3]})",
       R"({"x":[{"json":{"keys_under_root":true}},3]})"},
      // the key keeps the place of its first appearance
      {R"({"o.e.h":1,"p":2,"o.e.u":3})", R"({"o":{"e":{"h":1,"u":3}},"p":2})"},
      {R"({"a":{"b.c":1}})", R"({"a":{"b":{"c":1}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(expand_dotted_keys(json::parse(c.in))), c.out) << c.in;
}

// Taking is checked by what is returned and by what remains, because removing emptied tables
// changes the rest even when nothing was found, as the first case shows.
TEST(BeatsValues, TakingAndSettingDottedKeys) {
  struct Case {
    const char* table;
    const char* key;
    const char* taken;  // "-" for nothing
    const char* left;
  } takes[] = {
      {R"({"a":{}})", "a.b", "-", R"({})"},
      {R"({"a":1})", "a.b", "-", R"({"a":1})"},
      {R"({"a":{"b":[1]},"z":0})", "a.b", "[1]", R"({"z":0})"},
      {R"({"a":{"b":1,"c":2}})", "a.b", "1", R"({"a":{"c":2}})"},
      {R"({"a":1,"b":2,"c":3})", "a", "1", R"({"b":2,"c":3})"},
      {R"({"a":1,"b":2,"c":3})", "b", "2", R"({"a":1,"c":3})"},
      {R"({"a":{"b":{"c":1}}})", "a.b.c", "1", R"({})"},
      {R"({"a":{"b":{"c":1},"d":0}})", "a.b.c", "1", R"({"a":{"d":0}})"},
      {R"({"a":1})", "b", "-", R"({"a":1})"},
  };
  for (const auto& c : takes) {
    auto t = table(c.table);
    auto taken = take_dotted(t, c.key);
    // "-" is not valid JSON, so it cannot be confused with a value that was taken.
    EXPECT_EQ(taken ? text(*taken) : "-", c.taken) << c.table << " " << c.key;
    EXPECT_EQ(text(t), c.left) << c.table << " " << c.key;
  }

  struct SetCase {
    const char* table;
    const char* key;
    const char* result;
  } sets[] = {
      {R"({"a":1})", "a.b", R"({"a":1})"},
      {R"({"z":0})", "a.b", R"({"z":0,"a":{"b":"v"}})"},
      {R"({"a":1,"b":2})", "a", R"({"a":"v","b":2})"},
      {R"({"a":{"x":1}})", "a.b.c", R"({"a":{"x":1,"b":{"c":"v"}}})"},
  };
  for (const auto& c : sets) {
    auto t = table(c.table);
    set_dotted(t, c.key, "v");
    EXPECT_EQ(text(t), c.result) << c.table << " " << c.key;
  }
}

// Dotted and nested forms are the same configuration both ways: reading
// either gives one value, and setting by dotted keys builds the nested form.
TEST(BeatsValues, DottedAndNestedFormsAreOneConfiguration) {
  // The dotted key inside the list element checks that expansion also reaches tables within
  // arrays.
  const char* dotted =
      "output.elasticsearch.hosts: [\"https://es:9200\"]\n"
      "output.elasticsearch.username: elastic\n"
      "filebeat.inputs:\n"
      "  - type: log\n"
      "    json.keys_under_root: true\n";
  const char* nested =
      "output:\n"
      "  elasticsearch:\n"
      "    hosts: [\"https://es:9200\"]\n"
      "    username: elastic\n"
      "filebeat:\n"
      "  inputs:\n"
      "    - type: log\n"
      "      json:\n"
      "        keys_under_root: true\n";
  auto a = parse_beats_yaml("a.yml", dotted);
  auto b = parse_beats_yaml("b.yml", nested);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(text(*a), text(*b));

  // Set in the same order as in the YAML, since the comparison below depends on the order of the
  // keys.
  json::object built;
  set_dotted(built, "output.elasticsearch.hosts", json::array{"https://es:9200"});
  set_dotted(built, "output.elasticsearch.username", "elastic");
  auto from_nested = b->as_object();
  // Removed because built holds only the output part.
  from_nested.erase("filebeat");
  EXPECT_EQ(text(built), text(from_nested));
  // Taken after the comparison, since taking changes the table.
  auto hosts = take_dotted(from_nested, "output.elasticsearch.hosts");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(text(*hosts), R"(["https://es:9200"])");
}

TEST(BeatsValues, ReadingFailsWithTheFileName) {
  // The list is never closed, which makes the YAML invalid. Only the start of the message is
  // compared, as the rest is the parser's own reason.
  EXPECT_THAT(parse_beats_yaml("filebeat.yml", "a: [1\n"),
              IsErrWith(::testing::StartsWith("filebeat.yml: not valid YAML: ")));
  // Quotes keep '1' a text while the bare 1 is a number; on stays a text and does not become a
  // boolean, and ~ is null.
  auto scalars = parse_beats_yaml("x", "a: '1'\nb: 1\nc: on\nd: ~\n");
  ASSERT_TRUE(scalars);
  EXPECT_EQ(text(*scalars), R"({"a":"1","b":1,"c":"on","d":null})");
}

}  // namespace
}  // namespace td::elastic
