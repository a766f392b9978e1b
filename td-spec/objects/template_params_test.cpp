/*
 * Pins the results and the exact error texts of the template parameter functions. The tests climb
 * from the type check of one value, through the parsing of a targets clause and the texts it
 * yields, to the resolution of a whole use. Inputs are short JSON texts, and results are turned
 * into strings, so success and failure go through the same comparison. The routers() members serve
 * both the target set test and the resolution test, so a change to one of them shifts expected
 * values in both.
 */
#include "td-spec/objects/template_params.hpp"

#include <gtest/gtest.h>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::json;

// Maps success to "(ok)", so that one column of a case table can hold expected successes and
// expected errors alike.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("(ok)") : r.error().message;
}

// An empty `values` list means no restriction. A test that needs `required` or a default sets it
// on the returned copy.
Param param(ParamType type, std::vector<std::string> values = {}) {
  Param p;
  p.type = type;
  p.values = std::move(values);
  return p;
}

// Integer and number differ on 3.0: it is refused as an integer although its value is whole, while
// number takes both 3 and 3.0. Text is not converted either, so "3" is no integer and "true" is no
// boolean.
TEST(CheckParamValueType, TypesAndAllowedValues) {
  struct Case {
    Param param;
    std::string_view value;
    std::string_view error;  // "(ok)" when the value fits
  };
  // List elements are checked from the front and the first bad one decides the message: ["a",1]
  // passes "a" and stops at 1, while ["c",1] stops at "c" and never reports the 1. A refused
  // string is quoted with escapes, as the q" row shows. An object whose secretRef is a string
  // counts as a secret and therefore not as a table.
  const Case cases[] = {
      {param(ParamType::integer), "3", "(ok)"},
      {param(ParamType::integer), "-3", "(ok)"},
      {param(ParamType::integer), "3.0", "expected a integer"},
      {param(ParamType::integer), R"("3")", "expected a integer"},
      {param(ParamType::number), "3", "(ok)"},
      {param(ParamType::number), "3.0", "(ok)"},
      {param(ParamType::number), "true", "expected a number"},
      {param(ParamType::string), R"("a")", "(ok)"},
      {param(ParamType::string), "1", "expected a string"},
      {param(ParamType::boolean), "false", "(ok)"},
      {param(ParamType::boolean), R"("true")", "expected a boolean"},
      {param(ParamType::duration), R"("1h30m")", "(ok)"},
      {param(ParamType::duration), R"("soon")", "expected a duration"},
      {param(ParamType::duration), "60", "expected a duration"},
      {param(ParamType::list), "[]", "(ok)"},
      {param(ParamType::list), R"("a,b")", "expected a list"},
      {param(ParamType::table), R"({"a":1})", "(ok)"},
      {param(ParamType::table), R"({"secretRef":"db"})", "expected a table"},
      {param(ParamType::secret), R"({"secretRef":"db"})", "(ok)"},
      {param(ParamType::secret), R"({"secretRef":"db","format":"Bearer {}"})", "(ok)"},
      {param(ParamType::secret), R"({"a":1})", "expected a secret"},
      {param(ParamType::secret), R"({"secretRef":5})", "expected a secret"},
      {param(ParamType::string, {"a", "b"}), R"("a")", "(ok)"},
      {param(ParamType::string, {"a", "b"}), R"("c")", R"("c" is not one of a, b)"},
      {param(ParamType::string, {"a", "b"}), R"("q\"")", R"("q\"" is not one of a, b)"},
      {param(ParamType::list, {"a", "b"}), R"(["b","a"])", "(ok)"},
      {param(ParamType::list, {"a", "b"}), R"(["a",1])", "expected a string element from a, b"},
      {param(ParamType::list, {"a", "b"}), R"(["c",1])", R"("c" is not one of a, b)"},
      // Allowed values only restrict strings and lists.
      {param(ParamType::integer, {"a"}), "7", "(ok)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch. The streamed type and value tell which
  // row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(check_param_value_type(c.param, json(c.value))), c.error)
        << core::enum_text(c.param.type) << " " << c.value;
  }
}

// The parser has three outcomes: success without a clause, success with one, and an error. A value
// that has no `targets` key, or is an array holding that word, is an ordinary value and must not
// be an error.
TEST(TargetsClause, ReadsAndRefuses) {
  auto not_clause = parse_template_targets_clause(json(R"({"where":{}})"));
  ASSERT_TRUE(not_clause.has_value());
  EXPECT_FALSE(not_clause->has_value());
  EXPECT_FALSE(parse_template_targets_clause(json(R"(["targets"])"))->has_value());

  // One condition of each kind, so that both the literal and the label form are seen, along with
  // the order in which they were written.
  auto clause = parse_template_targets_clause(json(
      R"({"targets":"routers","where":{"site":"ber","zone":{"label":"zone"}},"format":"{address}:161"})"));
  // Both layers, the Result and the optional inside it, must be filled before the double
  // dereferences below.
  ASSERT_TRUE(clause.has_value() && clause->has_value()) << error_of(clause);
  EXPECT_EQ((*clause)->target_set, "routers");
  ASSERT_EQ((*clause)->where.size(), 2u);
  EXPECT_EQ((*clause)->where[0], (TargetsCondition{"site", "ber", false}));
  // The second "zone" is the key of the host label, not a value to compare with. Only the flag
  // tells it from a literal, as in { zone = "zone" }.
  EXPECT_EQ((*clause)->where[1], (TargetsCondition{"zone", "zone", true}));
  EXPECT_EQ((*clause)->format, parse_target_format("{address}:161").value());

  auto plain = parse_template_targets_clause(json(R"({"targets":"routers"})"));
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ((*plain)->format, parse_target_format("{address}").value());

  // An extra key is refused in the clause itself and also inside a { label = ... } table. Format
  // errors carry the format text in front of the reason. A format that names no field, such as
  // "plain", would give the same text for each member and is refused.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"targets":"r","extra":1})", R"(unknown key "extra" (targets, where, format))"},
      {R"({"targets":5})", "targets names a target set"},
      {R"({"targets":"Routers"})", "targets names a target set"},
      {R"({"targets":"r","where":["a"]})", "where is a table of attribute = value"},
      {R"({"targets":"r","where":{"site":1}})", R"(where.site is a string or { label = "<key>" })"},
      {R"({"targets":"r","where":{"site":{"label":"a","x":1}}})",
       R"(where.site is a string or { label = "<key>" })"},
      {R"({"targets":"r","format":1})", "format is a string"},
      {R"({"targets":"r","format":"{address"})", R"(format "{address": unterminated {)"},
      {R"({"targets":"r","format":"plain"})", R"(format "plain" names no field)"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(error_of(parse_template_targets_clause(json(text))), message) << text;
  }
}

// The values stand in the order key, address, name, attributes. r3 has no zone, which gives the
// missing attribute case, and the two "ber" members are separated by a "muc" one, so filtering has
// to skip a member in the middle.
std::vector<Target> routers() {
  return {
      {"r1", "10.0.0.1", "edge-1", {{"site", "ber"}, {"zone", "a"}}},
      {"r2", "10.0.0.2", "edge-2", {{"site", "muc"}, {"zone", "a"}}},
      {"r3", "10.0.0.3", "core-3", {{"site", "ber"}}},
  };
}

// Covers filtering and rendering together, without any lookup of the set.
TEST(TargetSetValues, WhereAndFormat) {
  auto values_of = [](std::string_view clause_text, const core::Labels& labels) {
    auto clause = parse_template_targets_clause(json(clause_text));
    EXPECT_TRUE(clause.has_value() && clause->has_value()) << clause_text;
    // The members are passed in directly, so the set name "r" in these clauses does not have to
    // match anything.
    return target_set_values(**clause, routers(), labels);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(values_of(R"({"targets":"r"})", {}), (V{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  // r2 is dropped because its site is "muc". r1 and r3 stay in member order, and {name} yields
  // "edge-1" and "core-3", not the keys.
  EXPECT_EQ(
      values_of(R"({"targets":"r","where":{"site":"ber"},"format":"{name}={address}:161"})", {}),
      (V{"edge-1=10.0.0.1:161", "core-3=10.0.0.3:161"}));
  // The host's own label supplies the wanted value: site = "muc" turns the condition into site =
  // "muc", which r2 alone meets.
  EXPECT_EQ(values_of(R"({"targets":"r","where":{"site":{"label":"site"}}})", {{"site", "muc"}}),
            (V{"10.0.0.2"}));
  // The host lacks the label: no member is kept, and that is no error.
  EXPECT_EQ(values_of(R"({"targets":"r","where":{"site":{"label":"site"}}})", {}), V{});
  // A field that is no member field and no attribute renders as nothing.
  EXPECT_EQ(values_of(R"({"targets":"r","format":"{key}/{zone}"})", {}),
            (V{"r1/a", "r2/a", "r3/"}));
}

// emplace keeps the first entry when a name is given twice.
TemplateSpec spec_with(std::initializer_list<std::pair<std::string, Param>> params) {
  TemplateSpec spec;
  for (const auto& [name, p] : params) spec.params.emplace(name, p);
  return spec;
}

// The text must be a JSON object. The template name is a filler, as the spec is handed to the
// resolver directly.
Use use_with(std::string_view with) {
  Use use;
  use.template_name = "t";
  use.with = json(with).as_object();
  return use;
}

// ParamValues is a sorted map, so the text lists parameters by name whatever their order in
// `with`. The "error: " prefix keeps a failure apart from a list of values.
std::string resolved(const Result<ParamValues>& r) {
  if (!r) return "error: " + r.error().message;
  boost::json::object out;
  for (const auto& [name, value] : *r) out[name] = value;
  return core::to_json_text(out);
}

// The four parameters cover the ways to end up with or without a value: port has a default, host
// is required, and targets and interval are optional without a default.
TEST(ResolveTemplateParams, ValuesLabelsTargetSetsDefaults) {
  Param port = param(ParamType::integer);
  port.default_value = 9100;
  Param host = param(ParamType::string);
  host.required = true;
  Param tags = param(ParamType::list);
  Param interval = param(ParamType::duration);
  auto spec =
      spec_with({{"port", port}, {"host", host}, {"targets", tags}, {"interval", interval}});
  TargetSetMembers sets{{"routers", routers()}};
  // " 8080 " has spaces around it to show that they are dropped when a label becomes an integer.
  // "x" is there to fail that conversion.
  core::Labels labels{{"env", "prod"}, {"port", " 8080 "}, {"bad", "x"}, {"site", "ber"}};

  // port comes from its default. targets and interval have no value at all and are left out,
  // rather than being written as null.
  EXPECT_EQ(resolved(resolve_template_params(use_with(R"({"host":"a"})"), spec, labels, sets)),
            R"({"host":"a","port":9100})");
  // Three sources in one use: env gives host "prod", the text " 8080 " becomes the number 8080,
  // and the host's site "ber" keeps r1 and r3 of the routers.
  EXPECT_EQ(
      resolved(resolve_template_params(
          use_with(
              R"({"host":{"label":"env"},"port":{"label":"port"},"targets":{"targets":"routers",)"
              R"("where":{"site":{"label":"site"}}}})"),
          spec, labels, sets)),
      R"({"host":"prod","port":8080,"targets":["10.0.0.1","10.0.0.3"]})");
  // A missing label falls back to the default, or leaves an optional
  // parameter without value.
  EXPECT_EQ(resolved(resolve_template_params(
                use_with(R"({"host":"h","port":{"label":"nope"},"interval":{"label":"nope"}})"),
                spec, labels, sets)),
            R"({"host":"h","port":9100})");

  // Rows aimed at another parameter still set host, since a missing host would be a failure of its
  // own. Errors from the type check and the clause parser appear unchanged behind the "parameter
  // x: " prefix.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"host":"a","nope":1})", R"(the template has no parameter "nope")"},
      // The unknown key fails the use before any value is looked at.
      {R"({"host":1,"nope":1})", R"(the template has no parameter "nope")"},
      {R"({})", "parameter host is required"},
      {R"({"host":{"label":"missing"}})",
       "parameter host is required and the host has no label missing"},
      {R"({"host":"a","port":{"label":"bad"}})",
       R"(parameter port from label bad: "x" is not an integer)"},
      {R"({"host":"a","port":"80"})", "parameter port: expected a integer"},
      {R"({"host":{"targets":"routers"}})", "parameter host: a target set fills a list parameter"},
      {R"({"host":"a","targets":{"targets":"switches"}})",
       "parameter targets: target set switches has no version"},
      {R"({"host":"a","targets":{"targets":"routers","x":1}})",
       R"(parameter targets: unknown key "x" (targets, where, format))"},
  };
  for (const auto& [with, message] : failures) {
    EXPECT_EQ(resolved(resolve_template_params(use_with(with), spec, labels, sets)),
              "error: " + std::string(message))
        << with;
  }
}

// A default satisfies `required`, both when the use says nothing and when it names a label the
// host lacks. The label map is empty here, so the lookup of x has to fail before "d" is taken.
TEST(ResolveTemplateParams, RequiredWithDefaultIsNeverMissing) {
  Param p = param(ParamType::string);
  p.required = true;
  p.default_value = "d";
  auto spec = spec_with({{"p", p}});
  EXPECT_EQ(resolved(resolve_template_params(use_with("{}"), spec, {}, {})), R"({"p":"d"})");
  EXPECT_EQ(resolved(resolve_template_params(use_with(R"({"p":{"label":"x"}})"), spec, {}, {})),
            R"({"p":"d"})");
}

}  // namespace
}  // namespace td::spec
