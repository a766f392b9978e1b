/*
 * Checks the value helpers mostly through tables of cases, each an input beside the result or
 * error text it must give. JSON inputs are written as text and parsed by the shared json helper,
 * then passed to the record reader or to the helper under test. Error messages are compared whole,
 * so rewording one means changing its case here. Where a table mixes good and bad inputs, one
 * field often holds either the expected value or the expected message. The tests keep no state
 * between them.
 */
#include "td-spec/objects/values.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/parameters.hpp"
#include "td-spec/objects/read_record.hpp"
#include "td-spec/objects/test.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;

// Turns a success into "(ok)", so a call that should have failed shows up as a plain text mismatch
// instead of reading an error that is not there.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(ok)") : r.error().message;
}

// One message covers each malformed file value below, whichever part of the form is wrong.
constexpr std::string_view kFileMessage =
    "a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }";

TEST(FileContentValue, ReadingAndBytes) {
  // An empty text is still a file: what counts is that the member is present, not that it has
  // content.
  auto empty = read_test_file(json(R"({"text":""})"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(file_content_bytes(*empty).value(), "");
  // In turn: both members at once, base64 that is no string, an unknown member, no member, and two
  // values that are not tables.
  for (auto text : {R"({"text":"a","base64":"YQ=="})", R"({"base64":5})", R"({"content":"a"})",
                    R"({})", R"("a")", R"(["a"])"}) {
    EXPECT_EQ(error_of(read_test_file(json(text))), kFileMessage) << text;
  }

  struct Case {
    std::string_view base64;
    std::string bytes_or_error;
  };
  // "YQ" lacks its padding and fails at offset 2, its length. In "YR==" two symbols carry 12 bits
  // for one byte, so the last four must be zero; Q is 010000 and passes, R is 010001 and fails at
  // offset 1.
  const Case cases[] = {
      {"YQ==", "a"},
      {"Y Q = =", "a"},
      {"aGVs\nbG8=\r\n", "hello"},
      {"\tYQ==\f", "a"},
      {"", ""},
      {"YQ", "base64 does not decode: invalid length at offset 2"},
      {"YR==", "base64 does not decode: non-zero trailing bits at offset 1"},
      {"Y\vQ==",
       "base64 does not decode: invalid symbol \"\\u{b}\" at offset 1"},  // vertical tab stays
      {"Y Q=!",
       "base64 does not decode: invalid symbol \"!\" at offset 3"},  // offset without the space
  };
  for (const auto& c : cases) {
    // The JSON is built by the writer rather than pasted together, so line feeds, tabs and the
    // vertical tab are escaped and reach the decoder intact.
    auto content =
        read_test_file(json(core::to_json_text(boost::json::value{{"base64", c.base64}})));
    ASSERT_TRUE(content.has_value());
    auto bytes = file_content_bytes(*content);
    EXPECT_EQ(bytes ? *bytes : bytes.error().message, c.bytes_or_error) << c.base64;
  }
  // The escape sits in a raw string, so it is the JSON reader that turns it into the two bytes
  // expected here.
  EXPECT_EQ(file_content_bytes(read_test_file(json(R"({"text":"\u00e9"})")).value()).value(),
            "\xc3\xa9");
}

TEST(FileNames, RulesInOrder) {
  // One character over the limit. The name has no extension either, but the length rule comes
  // first and gives the message.
  std::string long_ascii(129, 'a');
  std::string long_multibyte;
  for (int i = 0; i < 124; ++i) long_multibyte += "\xc3\xa9";  // 124 characters, 248 bytes
  // Makes exactly 128 characters, the longest name allowed, in 252 bytes; a limit counted in bytes
  // would refuse it.
  long_multibyte += ".txt";
  // An empty second text means the name is accepted. "x|y*.txt" holds two forbidden characters and
  // the first is named. The literals with \x01 and \x85 are split because the following "b" would
  // otherwise be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"orders.csv", ""},
      {long_multibyte, ""},
      {"r\xc3\xa9sum\xc3\xa9.pdf", ""},
      {"", R"(file name "" is not 1 to 128 characters)"},
      {long_ascii, "file name \"" + long_ascii + "\" is not 1 to 128 characters"},
      {"a:b.txt", R"(file name "a:b.txt" has ':', which a file name cannot have)"},
      {"a\\b.txt", R"(file name "a\\b.txt" has '\\', which a file name cannot have)"},
      {"a\tb.txt", R"(file name "a\tb.txt" has '\t', which a file name cannot have)"},
      {"a\x01"
       "b.txt",
       R"(file name "a\u{1}b.txt" has '\u{1}', which a file name cannot have)"},
      {"a\xc2\x85"
       "b.txt",
       "file name \"a\\u{85}b.txt\" has '\\u{85}', which a file name cannot have"},
      {"x|y*.txt", R"(file name "x|y*.txt" has '|', which a file name cannot have)"},
      {"say\"hi\".txt", R"(file name "say\"hi\".txt" has '"', which a file name cannot have)"},
      {".env", R"(file name ".env" starts or ends with a dot or space)"},
      {"report.csv ", R"(file name "report.csv " starts or ends with a dot or space)"},
      {"report.", R"(file name "report." starts or ends with a dot or space)"},
      {"README", R"(file name "README" has no extension (orders.csv, logo.png))"},
  };
  for (const auto& [name, error] : cases) {
    auto r = check_file_name(name);
    EXPECT_EQ(r ? std::string() : r.error().message, error) << name;
  }
}

TEST(SecretParamValue, RefOrRequired) {
  auto ref = read_test_secret(json(R"({"secretRef":"db"})"));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->secret_ref, "db");
  auto required = read_test_secret(json(R"({"required":true})"));
  ASSERT_TRUE(required.has_value());
  EXPECT_TRUE(required->required());
  constexpr std::string_view kMessage =
      R"(a secret is { secretRef = "<Secret>" } or { required = true })";
  // "required": false is refused rather than taken as optional, and a reference cannot be combined
  // with "required".
  for (auto text : {R"({"required":false})", R"({"secretRef":"db","required":true})",
                    R"({"secretRef":1})", R"("db")", R"({})"}) {
    EXPECT_EQ(error_of(read_test_secret(json(text))), kMessage) << text;
  }
}

// With `values` left empty the parameter has no list of allowed values, so the type alone decides.
Param param_of(ParamType type, std::vector<std::string> values = {}) {
  Param p;
  p.type = type;
  p.values = std::move(values);
  return p;
}

// A parameter's type as a spec file's reader takes it.
TEST(ParamValues, TypeNames) {
  EXPECT_EQ(read_record_with_path<Param>(json(R"({"type":"duration"})")).value().type,
            ParamType::duration);
  // The message starts with the path `type`, as the fault lies in that member and not in the
  // record as a whole.
  EXPECT_EQ(
      error_of(read_record_with_path<Param>(json(R"({"type":"text"})"))),
      "type: unknown variant `text`, expected one of `string`, `integer`, `number`, `boolean`, "
      "`duration`, `list`, `table`, `secret`");
}

TEST(ParamValues, CheckAgainstTypeAndAllowedValues) {
  struct Case {
    Param param;
    std::string_view value;
    std::string error;  // empty: fits
  };
  // 3.0 is no integer although it is whole, while 3 does fit a number. A table in the form of a
  // secret reference is refused for a table parameter. For a list, the allowed values apply to
  // each element, repeats are fine, and an element that is not a string gets its own message.
  const Case cases[] = {
      {param_of(ParamType::string), R"("x")", ""},
      {param_of(ParamType::string), "1", "expected a string"},
      {param_of(ParamType::integer), "-3", ""},
      {param_of(ParamType::integer), "3.0", "expected a integer"},
      {param_of(ParamType::number), "3", ""},
      {param_of(ParamType::number), "3.5", ""},
      {param_of(ParamType::number), R"("3")", "expected a number"},
      {param_of(ParamType::boolean), "false", ""},
      {param_of(ParamType::duration), R"("1m30s")", ""},
      {param_of(ParamType::duration), R"("soon")", "expected a duration"},
      {param_of(ParamType::list), R"([1, "a", true])", ""},
      {param_of(ParamType::list), R"([{"a":1}])",
       "list elements must be strings, numbers or booleans"},
      {param_of(ParamType::list), R"([[1]])", "list elements must be strings, numbers or booleans"},
      {param_of(ParamType::list), R"("a")", "expected a list"},
      {param_of(ParamType::table), R"({"a":1})", ""},
      {param_of(ParamType::table), R"({"secretRef":"s"})", "expected a table"},
      {param_of(ParamType::secret), R"({"secretRef":"s"})", ""},
      {param_of(ParamType::secret), R"({"secretRef":1})", "expected a secret"},
      {param_of(ParamType::string, {"eu", "us"}), R"("us")", ""},
      {param_of(ParamType::string, {"eu", "us"}), R"("asia")", R"("asia" is not one of eu, us)"},
      {param_of(ParamType::list, {"eu", "us"}), R"(["eu","us","eu"])", ""},
      {param_of(ParamType::list, {"eu", "us"}), R"(["eu",1])",
       "expected a string element from eu, us"},
      {param_of(ParamType::list, {"eu", "us"}), R"(["eu","a\"b"])",
       R"("a\"b" is not one of eu, us)"},
  };
  for (const auto& c : cases) {
    auto r = check_param_value(c.param, json(c.value));
    EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.value;
  }
}

TEST(ParamValues, FromLabelText) {
  struct Case {
    ParamType type;
    std::string_view label;
    std::string result;  // JSON text, or the error
  };
  // The two long integers are the smallest 64-bit value, which fits, and one more than the
  // largest, which does not. A number label is stored as floating point, so "3" is written back as
  // 3.0. Errors quote the label with its white space, as for " ".
  const Case cases[] = {
      {ParamType::string, "  web 1 ", R"("web 1")"},
      {ParamType::duration, " 30s", R"("30s")"},
      {ParamType::duration, "soon", "expected a duration"},
      {ParamType::integer, " 42 ", "42"},
      {ParamType::integer, "+7", "7"},
      {ParamType::integer, "-9223372036854775808", "-9223372036854775808"},
      {ParamType::integer, "9223372036854775808", R"("9223372036854775808" is not an integer)"},
      {ParamType::integer, "-", R"("-" is not an integer)"},
      {ParamType::integer, "4.2", R"("4.2" is not an integer)"},
      {ParamType::integer, " ", R"(" " is not an integer)"},
      {ParamType::number, "3", "3.0"},
      {ParamType::number, "-2.5e3", "-2500.0"},
      {ParamType::number, "+0.5", "0.5"},
      {ParamType::number, "inf", R"("inf" is not a number)"},
      {ParamType::number, "NaN", R"("NaN" is not a number)"},
      {ParamType::number, "1e999", R"("1e999" is not a number)"},
      {ParamType::number, "3x", R"("3x" is not a number)"},
      {ParamType::boolean, "true", "true"},
      {ParamType::boolean, " false\n", "false"},
      {ParamType::boolean, "True", R"("True" is not true or false)"},
      {ParamType::list, "[1, 2]", "[1,2]"},
      {ParamType::list, "[1,", R"("[1," is not a valid JSON array)"},
      {ParamType::list, "[", R"("[" is not a valid JSON array)"},
      {ParamType::list, "a, ,b", R"(["a","b"])"},
      {ParamType::list, "a, b,,c", R"(["a","b","c"])"},
      {ParamType::list, "", "[]"},
      {ParamType::table, "a=1", "a table parameter cannot come from a label"},
      {ParamType::secret, "db", "a secret parameter cannot come from a label"},
  };
  for (const auto& c : cases) {
    auto r = param_value_from_label(param_of(c.type), c.label);
    // Compares the written JSON, which tells 3 from 3.0 and shows element types; it has no spaces,
    // so "[1, 2]" comes back as [1,2].
    EXPECT_EQ(r ? core::to_json_text(*r) : r.error().message, c.result) << c.label;
  }
  // Allowed values apply to what the label gives.
  EXPECT_EQ(error_of(param_value_from_label(param_of(ParamType::list, {"a"}), "a,b")),
            R"("b" is not one of a)");
  // The same kind of label passes above, where no allowed values are set; with them, a number in
  // the list is refused.
  EXPECT_EQ(error_of(param_value_from_label(param_of(ParamType::list, {"a"}), "[1]")),
            "expected a string element from a");
}

TEST(AgentVersions, LenientReadingAndMatching) {
  struct Case {
    std::string_view text;
    std::optional<std::string> version;
  };
  // White space and leading "v"s are dropped, even two of them, but a capital "V" is not. Missing
  // parts become zero, so "7" is 7.0.0. A fourth part or a leading zero as in "01.2" makes the
  // text unreadable.
  const Case cases[] = {
      {" v1.2 ", "1.2.0"},       {"7", "7.0.0"},
      {"8.1-rc2", "8.1.0-rc2"},  {"1.2+build5", "1.2.0+build5"},
      {"vv1.2.3", "1.2.3"},      {"1.2.3-alpha.1", "1.2.3-alpha.1"},
      {"1.2.3.4", std::nullopt}, {"V1.2", std::nullopt},
      {"", std::nullopt},        {"v", std::nullopt},
      {"01.2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_lenient_version(c.text);
    EXPECT_EQ(v ? std::optional<std::string>(v->to_string()) : std::nullopt, c.version) << c.text;
  }
  // Both conditions must hold. "v1.31" reads as 1.31.0 and lies between them, and 1.29.9 is below
  // 1.30.0. The last two texts give no version and so match nothing.
  auto req = core::parse_version_req(">=1.30, <2").value();
  EXPECT_TRUE(agent_versions_match(req, "v1.31"));
  EXPECT_FALSE(agent_versions_match(req, "1.29.9"));
  EXPECT_FALSE(agent_versions_match(req, "unknown"));
  EXPECT_FALSE(agent_versions_match(req, ""));
  // Holds the requirement as text and in parsed form. "^8" takes in 8.0.0 up to but not including
  // 9.0.0, so 8.1 matches and 9 does not.
  AgentVersionRange range{"^8", core::parse_version_req("^8").value()};
  EXPECT_TRUE(agent_versions_match(range, "8.1"));
  EXPECT_FALSE(agent_versions_match(range, "9"));
}

TEST(Names, TimeZonesAndCookies) {
  EXPECT_TRUE(is_time_zone_name("UTC"));
  EXPECT_TRUE(is_time_zone_name("Europe/Berlin"));
  EXPECT_TRUE(is_time_zone_name("America/Argentina/Buenos_Aires"));
  // The first four break the rules on empty names, a leading slash or ".."; the others get as far
  // as the database, which knows zones by exact case, so "europe/berlin" is not found.
  for (auto name :
       {"", "/UTC", "../etc/passwd", "Europe/../UTC", "Mars/Olympus", "europe/berlin", "Europe/"}) {
    EXPECT_FALSE(is_time_zone_name(name)) << name;
  }

  // The last name strings together punctuation that is not a separator and must therefore pass.
  for (auto name : {"sid_2", "__Host-session", "a.b~c!#$%&'*+-^`|"})
    EXPECT_TRUE(is_cookie_name(name)) << name;
  // Besides separators, the list has a space, a tab, the delete character just above the visible
  // range, and a two-byte character.
  for (auto name : {"", "a b", "a=b", "a;b", "a,b", "a\"b", "(x)", "a/b", "a\x7f", "\xc3\xa9",
                    "a\tb", "{x}", "[x]", "a?", "a:b", "a@b", "<a>", "a\\b"}) {
    EXPECT_FALSE(is_cookie_name(name)) << name;
  }
}

TEST(LabelReferences, SingleLabelMember) {
  EXPECT_EQ(label_ref_key(json(R"({"label":"zone"})")), "zone");
  EXPECT_EQ(label_ref_key(json(R"({"label":"zone","x":1})")), std::nullopt);
  EXPECT_EQ(label_ref_key(json(R"({"label":1})")), std::nullopt);
  EXPECT_EQ(label_ref_key(json(R"("zone")")), std::nullopt);

  Use use;
  // Each "nope" sits in a value that is no valid targets clause and must not appear in the result.
  // In "bad" the label itself is well formed, but the number beside it spoils the whole clause.
  // The others fail through an unknown member, a malformed name, a format that is no text, or a
  // missing "targets".
  use.with = json(R"({
    "region": {"label": "region"},
    "port": 9100,
    "hosts": {"targets": "web-hosts", "where": {"site": {"label": "site"}, "role": "web", "rack": {"label": "rack"}}},
    "bad": {"targets": "web-hosts", "where": {"site": {"label": "nope"}, "role": 5}},
    "unknown": {"targets": "web-hosts", "where": {"site": {"label": "nope"}}, "limit": 3},
    "badname": {"targets": "Web Hosts", "where": {"site": {"label": "nope"}}},
    "badformat": {"targets": "web-hosts", "where": {"site": {"label": "nope"}}, "format": 1},
    "again": {"label": "region"},
    "plain": {"where": {"site": {"label": "nope"}}}
  })")
                 .as_object();
  auto keys = use_label_keys(use);
  // Keys follow the order of the members, and "region" comes twice because two values refer to it.
  // The keys are views, so `use` has to live until this comparison.
  EXPECT_EQ(keys, (std::vector<std::string_view>{"region", "site", "rack", "region"}));
}

TEST(RouteOutput, PluginText) {
  RouteSpec route;
  route.output = json(R"({"plugin":"prometheus.remote_write","url":"x"})").as_object();
  EXPECT_EQ(route_output_plugin(route), "prometheus.remote_write");
  // A plugin that is not text gives the same answer as an output without one.
  route.output = json(R"({"plugin":5})").as_object();
  EXPECT_EQ(route_output_plugin(route), std::nullopt);
  route.output = {};
  EXPECT_EQ(route_output_plugin(route), std::nullopt);
}

TEST(SuiteTests, PatternsAndSelectorInByteOrder) {
  core::Labels api_labels{{"area", "api"}};
  core::Labels other{{"area", "web"}};
  // Listed out of order on purpose of the sort check, and "web-a" has no labels at all: a pattern
  // can still select it, while a selector has nothing to match.
  const TestEntry tests[] = {
      {"web-b", &other}, {"api", &api_labels}, {"web-a", nullptr}, {"db", &other}};
  Suite suite;
  suite.tests = {"web-*"};
  core::Selector selector;
  selector.match_labels = {{"area", "api"}};
  suite.test_selector = selector;
  // Patterns and selector add up: "web-*" gives the two web tests and the selector adds "api".
  // "db" meets neither and stays out.
  EXPECT_EQ(suite_test_names(tests, suite), (std::vector<std::string>{"api", "web-a", "web-b"}));
  // "web-a" is hit by both patterns and must still be listed once.
  suite.tests = {"*", "web-a"};
  suite.test_selector.reset();
  EXPECT_EQ(suite_test_names(tests, suite),
            (std::vector<std::string>{"api", "db", "web-a", "web-b"}));
  // With neither patterns nor a selector a suite selects nothing, rather than all tests.
  EXPECT_TRUE(suite_test_names(tests, Suite{}).empty());
}

TEST(TemplateForEach, FirstInstanceWithATag) {
  TemplateSpec spec;
  EXPECT_FALSE(template_for_each_tag(spec).has_value());
  spec.instances["a"] = TemplateInstance{};
  // Has a for-each clause but no tag, so it must be skipped just like "a", which has no clause.
  spec.instances["b"].for_each = ForEach{"hosts", std::nullopt};
  EXPECT_FALSE(template_for_each_tag(spec).has_value());
  // "d" is added before "c", yet "c" must be found: the order is that of the names, not of
  // insertion.
  spec.instances["d"].for_each = ForEach{"ports", "port"};
  spec.instances["c"].for_each = ForEach{"urls", "url"};
  auto tag = template_for_each_tag(spec);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(tag->param, "urls");
  EXPECT_EQ(tag->tag, "url");
  EXPECT_EQ(tag->instance_name, "c");
  // Compares addresses, so the result has to point at the instance inside `spec` and not at a
  // copy.
  EXPECT_EQ(tag->instance, &spec.instances.at("c"));
}

TEST(ExternalReferences, WholeMatchesOnly) {
  struct Case {
    std::optional<std::string_view> pattern;
    std::optional<std::string_view> reference;
    bool matches;
  };
  // For "a|ab" the first branch matches just the "a" of "ab", so the second must be tried to cover
  // the whole text. "(" does not compile and matches nothing, not even itself. An empty pattern
  // could match empty text alone, and an empty reference is refused beforehand.
  const Case cases[] = {
      {std::nullopt, "CHG-1", true},
      {std::nullopt, "", false},
      {std::nullopt, std::nullopt, false},
      {"CHG-\\d+", "CHG-12", true},
      {"CHG-\\d+", "xCHG-12", false},
      {"CHG-\\d+", "CHG-12x", false},
      {"CHG-\\d+", "", false},
      {"CHG-\\d+", std::nullopt, false},
      {"(", "(", false},
      {"a|ab", "ab", true},
      {"a)|(b", "abc", false},  // cannot break out of the whole match
      {"(?i)chg-\\d+", "CHG-7", true},
      {"", "x", false},
      {"INC\\d{4}|CHG\\d{4}", "CHG0042", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_ref_matches(c.pattern, c.reference), c.matches)
        << c.pattern.value_or("(none)") << " / " << c.reference.value_or("(none)");
  }
}

TEST(EvidenceModes, RequestsRaiseButNeverLower) {
  using enum EvidenceMode;
  EXPECT_EQ(effective_evidence_mode(failure, trace), trace);
  EXPECT_EQ(effective_evidence_mode(trace, failure), trace);
  // The strongest request here still leaves "off" alone, although "off" is lower in order.
  EXPECT_EQ(effective_evidence_mode(off, always), off);
  EXPECT_EQ(effective_evidence_mode(failure, std::nullopt), failure);
  EXPECT_EQ(effective_evidence_mode(always, always), always);
}

TEST(ObjectReferences, KindSlashName) {
  EXPECT_EQ(spec_object_ref_text(core::SpecKind::Secret, "db_password"), "Secret/db_password");
  // Has no more than the template overload asks for, a kind and a metadata.name, which shows that
  // it works for a type that is no spec object.
  struct Named {
    core::SpecKind kind = core::SpecKind::RolloutPolicy;
    struct {
      std::string name = "default";
    } metadata;
  };
  EXPECT_EQ(spec_object_ref_text(Named{}), "RolloutPolicy/default");
}

TEST(SpecNames, DashesToUnderscores) {
  EXPECT_EQ(dashes_to_underscores("web-front-end"), "web_front_end");
  // Other punctuation, such as the dot, is left as it is.
  EXPECT_EQ(dashes_to_underscores("plain.name"), "plain.name");
}

}  // namespace
}  // namespace td::spec
