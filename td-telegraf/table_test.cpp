/*
 * Fixes the exact text of the TOML writer: key order, indentation, quoting and line ends. Whole
 * option objects go through the helper written, while float notation and the choice between inline
 * and headed values are checked on single values.
 */
#include "td-telegraf/table.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace td::telegraf {
namespace {

namespace json = boost::json;

// Options must be a JSON object, as as_object fails on anything else. The result starts without a
// header for path, because write_plugin_table writes headers for nested tables only.
std::string written(std::string_view path, std::string_view options,
                    std::optional<std::string_view> raw = std::nullopt) {
  std::string out;
  write_plugin_table(out, path, 2, json::parse(options).as_object(), raw);
  return out;
}

TEST(PluginTable, WritesWholeTablesInTheirFixedLayout) {
  struct Case {
    const char* name;
    const char* options;
    std::optional<std::string_view> raw;
    const char* expected;
  };
  // Sorting uses the bare keys, not their quoted text: "a b" precedes alpha because a blank sorts
  // below l, whereas sorting by quoted text would put both quoted keys before Zeta. In the mixed
  // array the 3 forces the object beside it inline. The raw text keeps its missing indent and
  // loses its trailing line ends but one. 18446744073709551615 is 2^64 - 1, too large for int64,
  // so it takes the uint64 branch.
  const Case cases[] = {
      {"plain keys sorted whatever the object's order",
       R"({"timeout":"5s","agents":["a","b"],"interval":"10s"})", std::nullopt,
       "  agents = [\"a\", \"b\"]\n  interval = \"10s\"\n  timeout = \"5s\"\n"},
      {"upper case sorts first, odd keys quoted", R"({"alpha":1,"Zeta":2,"a b":3,"x.y":4})",
       std::nullopt, "  Zeta = 2\n  \"a b\" = 3\n  alpha = 1\n  \"x.y\" = 4\n"},
      {"sub-table after plain keys, deeper", R"({"tags":{"env":"prod"},"interval":"10s"})",
       std::nullopt, "  interval = \"10s\"\n  [inputs.cpu.tags]\n    env = \"prod\"\n"},
      {"array of tables, one header per element", R"({"k":[{"a":1},{"a":2}]})", std::nullopt,
       "  [[inputs.cpu.k]]\n    a = 1\n  [[inputs.cpu.k]]\n    a = 2\n"},
      {"mixed array stays inline", R"({"k":[{"b":true,"a":null},3]})", std::nullopt,
       "  k = [{ a = \"\", b = true }, 3]\n"},
      {"empty array and empty object", R"({"a":[],"b":{}})", std::nullopt,
       "  a = []\n  [inputs.cpu.b]\n"},
      {"null as empty string", R"({"n":null})", std::nullopt, "  n = \"\"\n"},
      {"raw between plain keys and sub-tables, line ends trimmed", R"({"z":{"q":1},"a":1})",
       "x = 2\r\n\r\n", "  a = 1\nx = 2\n  [inputs.cpu.z]\n    q = 1\n"},
      {"secret reference alone and with a format",
       R"({"p":{"secretRef":"db"},"h":{"secretRef":"db","format":"Bearer {} {}"}})", std::nullopt,
       "  h = \"Bearer @{taldrin:db} @{taldrin:db}\"\n  p = \"@{taldrin:db}\"\n"},
      {"secret reference inside an array", R"({"k":[{"secretRef":"a"}]})", std::nullopt,
       "  k = [\"@{taldrin:a}\"]\n"},
      {"secret reference whose name is no text", R"({"k":{"secretRef":7}})", std::nullopt,
       "  k = \"@{taldrin:}\"\n"},
      {"nested inline table sorted, secret inside",
       R"({"k":[1,{"z":{"secretRef":"s"},"a":{"b":1}}]})", std::nullopt,
       "  k = [1, { a = { b = 1 }, z = \"@{taldrin:s}\" }]\n"},
      {"integers of both signs", R"({"a":-5,"b":18446744073709551615})", std::nullopt,
       "  a = -5\n  b = 18446744073709551615\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(written("inputs.cpu", c.options, c.raw), c.expected) << c.name;
}

TEST(PluginTable, FloatsInShortestForm) {
  // The values sit on both sides of the changes in notation: 0.0001 is plain and 0.00001 has an
  // exponent, as 9999999999999998.0 is plain and 1e16 is not. Plain forms keep their ".0", without
  // which TOML would read an integer, and negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {1e21, "1e21"},
      {-0.0, "-0.0"},
      {1.5e-7, "1.5e-7"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(plugin_value_text(json::value(value)), std::optional<std::string>(text)) << text;
}

TEST(PluginTable, ArraysOfPlainObjectsAreTablesButNotInline) {
  // The empty answer is what makes write_plugin_table use headers; inline_value_text has no such
  // way out and must spell out the same array.
  EXPECT_EQ(plugin_value_text(json::parse(R"([{"a":1}])")), std::nullopt);
  EXPECT_EQ(plugin_value_text(json::parse(R"({"a":1})")), std::nullopt);
  EXPECT_EQ(inline_value_text(json::parse(R"({})")), "{  }");
  EXPECT_EQ(inline_value_text(json::parse(R"([{"a":1}])")), "[{ a = 1 }]");
}

}  // namespace
}  // namespace td::telegraf
