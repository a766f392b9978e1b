/*
 * Turns JSON option objects into Logstash text and compares the text and the findings with
 * expected ones. Each table runs through one helper, which parses the JSON, calls
 * convert_plugin_options at the top level and writes the attributes with write_ls_value. The
 * tables cover values that convert without a finding, values that raise findings but still give
 * text, and the codec option. Expected messages begin with the instance key fixed in that helper,
 * so the two have to change together.
 */
#include "td-logstash/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

namespace td::logstash {
namespace {

struct Converted {
  std::string text;  // the attributes as the writer gives them, one per line
  std::vector<std::string> codes;
  std::vector<std::string> messages;
};

Converted convert(std::string_view options_json) {
  std::vector<core::Diagnostic> diagnostics;
  // The context holds a reference to the vector, so the vector is declared first and read once the
  // conversion is done.
  ConversionContext context{"filter.mutate.m", diagnostics};
  // The auto makes an object of its own; a reference would point into the parsed temporary, which
  // is gone after this statement. Invalid JSON throws here and fails the test.
  auto options = boost::json::parse(options_json).as_object();
  Converted out;
  for (const auto& attribute : convert_plugin_options(options, std::nullopt, context)) {
    // The name is appended as it is, without the writer's quoting.
    out.text += attribute.name + " => ";
    lscl::write_ls_value(out.text, attribute.value, 0);
    out.text += "\n";
  }
  for (const auto& d : diagnostics) {
    EXPECT_EQ(d.level, core::Level::schema);
    EXPECT_EQ(d.severity, core::Severity::error);
    out.codes.push_back(d.code);
    out.messages.push_back(d.message);
  }
  return out;
}

TEST(LogstashValues, JsonValuesBecomeLogstashValues) {
  struct Case {
    std::string json;
    std::string written;
  };
  // The integer 18446744073709551615 is 2^64 - 1, above the signed 64-bit range, and has to keep
  // all its digits. With a secretRef, the first {} of the format gives way to the placeholder and
  // a second one stays, so {}/{} with db gives @{taldrin:db}/{}; a format without {} leaves the
  // placeholder out.
  const Case cases[] = {
      {"5044", "5044"},
      {"-3", "-3"},
      {"0.5", "0.5"},
      {"2.0", "2.0"},
      {"1e21", "1000000000000000000000.0"},
      {"-0.25", "-0.25"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "true"},
      {"false", "false"},
      {"null", "\"\""},
      {R"("a\"b\\c")", R"("a\"b\\c")"},
      {R"(["a", 1])", R"(["a", 1])"},
      {"[]", "[]"},
      {R"([["x"]])", "[\n  [\"x\"]\n]"},
      {"{}", "{}"},
      {R"({"k": {"n": 1}})", "{\n  \"k\" => {\n    \"n\" => 1\n  }\n}"},
      {R"({"secretRef": "db"})", R"("@{taldrin:db}")"},
      {R"({"secretRef": "db", "format": "user:{}"})", R"("user:@{taldrin:db}")"},
      {R"({"secretRef": "db", "format": "{}/{}"})", R"("@{taldrin:db}/{}")"},
      {R"({"secretRef": "db", "format": "plain"})", R"("plain")"},
      {R"({"secretRef": 5, "other": 1})", R"("@{taldrin:}")"},
  };
  for (const auto& c : cases) {
    auto out = convert("{\"v\": " + c.json + "}");
    EXPECT_EQ(out.text, "v => " + c.written + "\n") << c.json;
    EXPECT_TRUE(out.codes.empty()) << c.json;
  }
}

TEST(LogstashValues, ProblemsNameTheirPathAndKeepAStandIn) {
  struct Case {
    std::string options;
    std::string written;
    std::vector<std::string> messages;
  };
  const std::string unquotable = ": a Logstash string cannot end in a backslash";
  const std::string reserved = ": @{taldrin\u2026 is reserved for Taldrin's own placeholders";
  const Case cases[] = {
      {R"({"path": "C:\\"})", "path => \"\"\n", {"filter.mutate.m: path" + unquotable}},
      {R"({"add_field": {"a": {"b": "x\\"}}})",
       "add_field => {\n  \"a\" => {\n    \"b\" => \"\"\n  }\n}\n",
       {"filter.mutate.m: add_field.a.b" + unquotable}},
      {R"({"tags": ["ok", "bad\\"]})",
       "tags => [\"ok\", \"\"]\n",
       {"filter.mutate.m: tags[1]" + unquotable}},
      // A hash key is a user text like any other.
      {R"({"h": {"k\\": 1}})", "h => {\n  \"\" => 1\n}\n", {"filter.mutate.m: h.k\\" + unquotable}},
      {R"({"m": "@{taldrin:x}"})", "m => \"@{taldrin:x}\"\n", {"filter.mutate.m: m" + reserved}},
      {R"({"m": "@{taldrin\\"})",
       "m => \"\"\n",
       {"filter.mutate.m: m" + reserved, "filter.mutate.m: m" + unquotable}},
      {R"({"s": {"secretRef": "db", "format": "x\\"}})",
       "s => \"\"\n",
       {"filter.mutate.m: s" + unquotable}},
  };
  for (const auto& c : cases) {
    auto out = convert(c.options);
    EXPECT_EQ(out.text, c.written) << c.options;
    EXPECT_EQ(out.messages, c.messages) << c.options;
  }
  EXPECT_EQ(convert(R"({"m": "@{taldrin\\"})").codes,
            (std::vector<std::string>{"logstash.reserved_text", "logstash.unquotable"}));
}

TEST(LogstashValues, CodecIsANameOrOneNamedTable) {
  struct Case {
    std::string codec;
    std::string written;
    bool refused;
  };
  // The name j is refused for having one character, json-lines for its hyphen and 9json for its
  // leading digit, the same limits parse_bareword sets. secretRef is refused although it has the
  // shape of one named table.
  const Case cases[] = {
      {R"("json_lines")", "json_lines", false},
      {R"("_x")", "_x", false},
      {R"({"json": {"charset": "UTF-8"}})", "json {\n  charset => \"UTF-8\"\n}", false},
      {R"({"json": {}})", "json {}", false},
      {R"("j")", "plain", true},
      {"5", "plain", true},
      {R"("json-lines")", "plain", true},
      {R"("9json")", "plain", true},
      {R"({"a": {}, "b": {}})", "plain", true},
      {R"({"json": "x"})", "plain", true},
      {R"({"secretRef": {}})", "plain", true},
  };
  for (const auto& c : cases) {
    auto out = convert("{\"codec\": " + c.codec + "}");
    EXPECT_EQ(out.text, "codec => " + c.written + "\n") << c.codec;
    if (c.refused) {
      EXPECT_EQ(out.messages,
                (std::vector<std::string>{
                    "filter.mutate.m: codec is a codec name or { <name> = { options } }"}))
          << c.codec;
    } else {
      EXPECT_TRUE(out.messages.empty()) << c.codec;
    }
  }
  // A codec's options have their own paths, and "codec" below the top level
  // is an ordinary option.
  auto nested = convert(R"({"codec": {"json": {"charset": "x\\", "codec": "j"}}})");
  // Comparing the whole list also shows that the inner codec "j" raised nothing, though "j" is
  // refused as a codec at the top level.
  EXPECT_EQ(nested.messages, (std::vector<std::string>{
                                 "filter.mutate.m: codec.json.charset: a Logstash string cannot "
                                 "end in a backslash"}));
  EXPECT_EQ(convert(R"({"h": {"codec": "j"}})").text, "h => {\n  \"codec\" => \"j\"\n}\n");
}

}  // namespace
}  // namespace td::logstash
