/*
 * Pins how an import body is read from JSON and how an import result is written, down to the exact
 * texts. Bodies are given as JSON text and read through the record description, which hands a
 * selector to read_import_selector. The reading tests cover the object and array forms, both
 * selector forms and the refusal messages. The writing test compares whole JSON strings, so a
 * renamed, reordered or omitted member fails it.
 */
#include "td-core/api/config_import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/record/core.hpp"
#include "testing/api_records.hpp"

namespace td::api {
namespace {

using testing::json_value;
using testing::refusal;

TEST(ConfigImportBodyRead, LeavesHandlerDefaultsUnset) {
  auto r = core::from_json<ConfigImportBody>(json_value(
      R"({"kind":"vector","file_name":"edge.yaml","config":"sources: {}","owner":"web"})"));
  // Ends the test here on a failed read, because the lines below use r-> and that is undefined on
  // an expected holding an error.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kind, ImportKind::vector);
  EXPECT_EQ(r->config, "sources: {}");
  // Unset has to stay distinguishable from a given value, since the import fills in its own
  // defaults later; a default put into the record would hide that difference.
  EXPECT_FALSE(r->precedence.has_value());
  EXPECT_FALSE(r->prefix.has_value());
  EXPECT_FALSE(r->selector.has_value());
  EXPECT_FALSE(r->support_escapes);

  // The same body with every member given, so each optional one is seen to arrive.
  auto full = core::from_json<ConfigImportBody>(
      json_value(R"({"kind":"logstash","file_name":"a.conf","config":"input {}","owner":"ops",)"
                 R"("selector":{"matchLabels":{"env":"prod"}},"precedence":-5,"prefix":"layers/x",)"
                 R"("support_escapes":true})"));
  ASSERT_TRUE(full.has_value());
  // Comparing the optional with a plain number also fails when it is unset. The negative value
  // shows that precedence is signed.
  EXPECT_EQ(full->precedence, -5);
  EXPECT_EQ(full->selector->selector.match_labels, (core::Labels{{"env", "prod"}}));
  EXPECT_TRUE(full->support_escapes);

  // null selector counts as absent; the array form may leave out only the last element.
  auto positional = core::from_json<ConfigImportBody>(
      json_value(R"(["telegraf","a.conf","...","ops",null,null,null])"));
  // Seven values for eight members: the nulls fill selector, precedence and prefix, and
  // support_escapes is left to its default. That works because its field is marked defaulted; the
  // six-element array in the Refusals test is turned down.
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->kind, ImportKind::telegraf);
  EXPECT_FALSE(positional->selector.has_value());
  EXPECT_FALSE(positional->support_escapes);
}

// The short text form and the long form read to the same selector.
TEST(ConfigImportBodyRead, TheSelectorInEitherForm) {
  // Takes the selector as raw JSON, so a text form has to bring its own quotes: "env=prod" with
  // quotes is a JSON string, while {} without them is a table.
  const auto read = [](std::string_view selector) {
    auto r = core::from_json<ConfigImportBody>(json_value(
        std::string(R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":)") +
        std::string(selector) + "}"));
    // Reports a failed read at once, because the fallback below is an empty selector and would
    // otherwise satisfy the checks that expect one.
    EXPECT_TRUE(r.has_value()) << selector << ": " << (r ? "" : r.error().message);
    return r && r->selector ? r->selector->selector : core::Selector{};
  };
  // Built by hand rather than read, so the two forms are held to a known value and not merely to
  // each other.
  core::Selector prod;
  prod.match_labels = {{"env", "prod"}};
  EXPECT_EQ(read(R"("env=prod")"), prod);
  EXPECT_EQ(read(R"({"matchLabels":{"env":"prod"}})"), prod);

  // Covers three kinds of term in one text: equality, a value set and a negated key. They must
  // match matchLabels, In and DoesNotExist of the long form.
  const auto text = read(R"("env=prod,tier in (web,api),!decommissioned")");
  EXPECT_EQ(text, read(R"({"matchLabels":{"env":"prod"},"matchExpressions":[)"
                       R"({"key":"tier","operator":"In","values":["web","api"]},)"
                       R"({"key":"decommissioned","operator":"DoesNotExist"}]})"));
  // Three terms give two expressions, since env=prod goes into match_labels.
  EXPECT_EQ(text.match_expressions.size(), 2u);
  // A bare key is a key that exists; empty text selects every host, as {} does.
  EXPECT_EQ(read(R"("everything")").match_expressions.at(0).op, core::SelectorOperator::Exists);
  EXPECT_TRUE(read(R"("")").empty());
  EXPECT_TRUE(read("{}").empty());

  // A null selector must leave the member unset, which differs from the empty selector that "" and
  // {} give.
  auto absent = core::from_json<ConfigImportBody>(json_value(
      R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":null})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->selector.has_value());
}

// Each case pairs a body with the full refusal text. An error inside a member starts with that
// member's name and a colon, while a missing or unknown field is reported without such a prefix.
// With several members missing, the first in declaration order is named: {} reports kind, and a
// body with only kind reports file_name. A null is refused for support_escapes, because a default
// covers absence and not null.
TEST(ConfigImportBodyRead, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"kind":"vector","file_name":"edge.yaml","config":{"sources":{}},"owner":"web"})",
       "config: invalid type: map, expected a string"},
      {R"({"kind":"beats","file_name":"a","config":"c","owner":"o"})",
       "kind: unknown variant `beats`, expected one of `telegraf`, `vector`, `logstash`, "
       "`alloy`, `filebeat`, `winlogbeat`"},
      {R"({"kind":"Vector","file_name":"a","config":"c","owner":"o"})",
       "kind: unknown variant `Vector`, expected one of `telegraf`, `vector`, `logstash`, "
       "`alloy`, `filebeat`, `winlogbeat`"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","precedence":"400"})",
       R"(precedence: invalid type: string "400", expected i64)"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","precedence":400.0})",
       "precedence: invalid type: floating point `400.0`, expected i64"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","support_escapes":null})",
       "support_escapes: invalid type: unit value, expected a boolean"},
      {R"({})", "missing field `kind`"},
      {R"({"kind":"alloy"})", "missing field `file_name`"},
      {R"({"kind":"alloy","file_name":"a"})", "missing field `config`"},
      {R"({"owner":"o","config":"c","file_name":"a","kind":"alloy","extra":1})",
       "unknown field `extra`, expected one of `kind`, `file_name`, `config`, `owner`, "
       "`selector`, `precedence`, `prefix`, `support_escapes`"},
      {R"({"kind":"alloy","file_name":"a","config":"c"})", "missing field `owner`"},
      {R"(["telegraf","a.conf","...","ops",null,null])",
       "invalid length 6, expected struct ImportBody with 8 elements"},
      {R"(5)", "invalid type: integer `5`, expected struct ImportBody"},
      // The selector is a selector in either form, or nothing; each form is
      // refused by its own reader.
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":42})",
       "selector: selector must be a text or a table"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":[1,2]})",
       "selector: selector must be a text or a table"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":true})",
       "selector: selector must be a text or a table"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":{"bogus":true}})",
       "selector: unknown selector field bogus"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":"env in (prod"})",
       "selector: unbalanced ("},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":"Env=prod"})",
       "selector: invalid label key Env"},
      {R"({"kind":"vector","file_name":"a","config":"c","owner":"o","selector":"env=prod,"})",
       "selector: empty term"},
  };
  for (const auto& [body, detail] : cases) {
    // Prints the body on a mismatch, as the loop would otherwise not show which case failed.
    EXPECT_EQ(refusal<ConfigImportBody>(body), detail) << body;
  }
}

// Writes the result twice, first with its lists empty and then with one entry in each.
TEST(ImportResultWrite, EveryKeyInOrder) {
  ImportResult result;
  result.path = "layers/imported/edge.toml";
  result.content = "[metadata]\nname = \"imported-edge\"\n";
  // Empty lists are written as [] and not left out. In the raw string \n is a backslash and an n,
  // the JSON escape for the real line break set above.
  EXPECT_EQ(core::to_json(result),
            R"({"path":"layers/imported/edge.toml",)"
            R"("content":"[metadata]\nname = \"imported-edge\"\n","instances":[],"files":[],)"
            R"("secrets":[],"warnings":[]})");
  result.instances = {"edge"};
  result.files.push_back({"layers/imported/edge.d/a.lua", "x"});
  result.secrets = {"db-password"};
  // Only the members set here appear in the expected warning, and the enum values appear as their
  // texts.
  core::Diagnostic warning;
  warning.level = core::Level::syntax;
  warning.severity = core::Severity::warning;
  warning.code = "import.unsupported";
  warning.message = "dropped";
  result.warnings.push_back(warning);
  EXPECT_EQ(core::to_json(result),
            R"({"path":"layers/imported/edge.toml",)"
            R"("content":"[metadata]\nname = \"imported-edge\"\n","instances":["edge"],)"
            R"("files":[{"path":"layers/imported/edge.d/a.lua","content":"x"}],)"
            R"("secrets":["db-password"],"warnings":[{"level":"syntax","severity":"warning",)"
            R"("code":"import.unsupported","message":"dropped"}]})");
}

}  // namespace
}  // namespace td::api
