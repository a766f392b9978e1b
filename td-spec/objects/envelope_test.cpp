/*
 * Checks the spec envelope reader from TOML text to typed object, mostly by comparing whole error
 * lines. The refusal tables run a text through toml() and read_spec_object and expect the exact
 * message, which fixes both the wording and which of several errors is reported first. The
 * remaining tests read valid documents and inspect the variant alternative, the fields, or the
 * JSON written back by spec_object_document_json. A few call read_settings_spec and the small
 * helpers directly, where a full document would add nothing.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/envelope.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::toml;

// Gives the error line, or "(read)" when the text is accepted, so a case that wrongly succeeds
// shows up as a plain mismatch instead of touching an absent error.
std::string refusal(std::string_view text) {
  auto read = read_spec_object(toml(text));
  return read ? std::string("(read)") : read.error().message;
}

// A valid head that ends inside the [metadata] table. Text appended to it must open a new table
// such as [spec] first, or its keys would land in metadata.
constexpr std::string_view kHead =
    "apiVersion = \"v1\"\nkind = \"RolloutPolicy\"\n[metadata]\nname = \"p\"\nowner = \"ops\"\n";

TEST(SpecObject, EnvelopeRefusalsInOrder) {
  // Several texts hold more than one error, and the expected line shows which wins. With
  // apiVersion "v2" and kind "nope" only the version is reported, and `spec = 5` goes unmentioned
  // as long as metadata is absent or incomplete. Values of the wrong type, such as `apiVersion =
  // 1` or a kind in a list, count as missing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // An extra key is reported before a wrong apiVersion.
      {"apiVersion = \"v2\"\nextra = 1\nkind = \"Layer\"", "unknown top-level key extra"},
      {"apiVersion = 1\nkind = \"Layer\"", "missing apiVersion"},
      {"kind = \"Layer\"", "missing apiVersion"},
      {"apiVersion = \"v2\"\nkind = \"nope\"", "unsupported apiVersion v2, expected v1"},
      {"apiVersion = \"v1\"", "missing kind"},
      {"apiVersion = \"v1\"\nkind = [\"Layer\"]", "missing kind"},
      // Kinds are case-sensitive; an unknown kind comes before a missing metadata.
      {"apiVersion = \"v1\"\nkind = \"layer\"", "unknown SpecKind layer"},
      {"apiVersion = \"v1\"\nkind = \"Layer\"\nspec = 5", "missing [metadata]"},
      {"apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"a\"",
       "metadata: missing field `owner`"},
      {"apiVersion = \"v1\"\nkind = \"Layer\"\nmetadata = \"a\"",
       "metadata: invalid type: string \"a\", expected struct Metadata"},
      {"apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"a\"\nowner = \"o\"\nteam = \"x\"",
       "metadata: unknown field `team`, expected one of `name`, `owner`, `description`, `labels`"},
      // No path inside metadata.
      {"apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"a\"\nowner = \"o\"\nlabels = { app = 1 }",
       "metadata: invalid type: integer `1`, expected a string"},
      // Envelope errors come before errors inside spec.
      {"apiVersion = \"v1\"\nkind = \"Layer\"\nspec = 5\n[metadata]\nname = \"a\"",
       "metadata: missing field `owner`"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
  // A TOML document is always a table at its root, so this refusal can only be reached with a
  // value built by hand.
  EXPECT_EQ(read_spec_object(boost::json::value("x")).error().message, "document must be a table");
}

TEST(SpecObject, SpecErrorsCarryThePathAndPrefix) {
  // Paths join keys with dots and count list positions from 0: the second [[spec.stages.windows]]
  // of the only stage is stages[0].windows[1]. Its first window has an empty `days` list and
  // passes, which shows that the error belongs to the second. The selector's own text is still
  // prefixed with the path of the record around it. "Vector" is refused because Settings names are
  // matched with their exact case.
  const std::pair<std::string, std::string_view> cases[] = {
      // An undeclared key names itself at the end of the path.
      {std::string(kHead) + "[spec]\nfoo = 1",
       "spec: foo: unknown field `foo`, expected one of `appliesTo`, `stages`, `guardrails`"},
      {std::string(kHead) + "[[spec.stages]]\nname = \"a\"\nselector = {}\nbakeTimes = \"1h\"",
       "spec: stages[0].bakeTimes: unknown field `bakeTimes`, expected one of `name`, `selector`, `bakeTime`, "
       "`windows`, `approval`"},
      {std::string(kHead) +
           "[[spec.stages]]\nname = \"a\"\nselector = {}\n"
           "[[spec.stages.windows]]\ndays = []\nfrom = \"01:00\"\nto = \"02:00\"\ntimeZone = \"UTC\"\n"
           "[[spec.stages.windows]]\ndays = 5\nfrom = \"01:00\"\nto = \"02:00\"\ntimeZone = \"UTC\"",
       "spec: stages[0].windows[1].days: invalid type: integer `5`, expected a sequence"},
      {std::string(kHead) + "[[spec.stages]]\nname = \"a\"\nselector = \"app=web\"",
       "spec: stages[0].selector: selector must be a table"},
      // A record error at the root of the spec has no path.
      {"apiVersion = \"v1\"\nkind = \"Usage\"\nspec = \"x\"\n[metadata]\nname = \"u\"\nowner = \"o\"",
       "spec: invalid type: string \"x\", expected struct Usage"},
      // The dedicated readers' texts.
      {"apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"l\"\nowner = \"o\"\n[spec]\nagentKind = \"vector\"",
       "spec: missing or non-integer precedence"},
      {"apiVersion = \"v1\"\nkind = \"Route\"\n[metadata]\nname = \"r\"\nowner = \"o\"",
       "spec: missing agentKind"},
      {"apiVersion = \"v1\"\nkind = \"Template\"\n[metadata]\nname = \"t\"\nowner = \"o\"\n[spec]\nagentKind = \"alloy\"\nuseTag = 1",
       "spec: useTag must be a string"},
      {"apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"Vector\"\nowner = \"o\"",
       "spec: unknown Settings object Vector; expected one of telegraf, elastic-agent, vector, logstash, alloy, "
       "tests, usage, retention, assistant, alerting"},
      {"apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"alloy\"\nowner = \"o\"\n[spec]\nstabilityLevel = \"beta\"",
       "spec: stabilityLevel: unknown variant `beta`, expected one of `experimental`, `public-preview`, "
       "`generally-available`"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;
}

// Follows one complete object through reading and writing. The labels are given as tier, app and
// must come back as app, tier, since they are kept sorted by key.
TEST(SpecObject, ReadsEnvelopeMetadataAndSpec) {
  auto read = read_spec_object(toml(R"(
apiVersion = "v1"
kind = "Layer"
[metadata]
name = "web"
owner = "platform"
description = "web servers"
labels = { tier = "front", app = "nginx" }
[spec]
precedence = 5
agentKind = "vector"
selector = {}
)"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->kind, core::SpecKind::Layer);
  // The variant index must equal the number of the kind; read_typed_spec depends on this when it
  // picks an alternative by number.
  EXPECT_EQ(read->spec.index(), static_cast<std::size_t>(core::SpecKind::Layer));
  EXPECT_EQ(read->metadata.name, "web");
  EXPECT_EQ(read->metadata.owner, "platform");
  EXPECT_EQ(read->metadata.description, "web servers");
  EXPECT_EQ(read->metadata.labels, (core::Labels{{"app", "nginx"}, {"tier", "front"}}));
  EXPECT_EQ(std::get<LayerSpec>(read->spec).precedence, 5);
  // The written keys follow a fixed order. The empty selector is still written as {}, whereas
  // empty labels would be left out.
  EXPECT_EQ(core::to_json_text(spec_object_document_json(*read)),
            R"({"apiVersion":"v1","kind":"Layer","metadata":{"name":"web","owner":"platform",)"
            R"("description":"web servers","labels":{"app":"nginx","tier":"front"}},)"
            R"("spec":{"precedence":5,"agentKind":"vector","selector":{}}})");
}

TEST(SpecObject, SettingsSectionChosenByName) {
  // Without spec: an empty table, so every key takes its default.
  auto read = read_spec_object(toml(
      "apiVersion = \"v1\"\nkind = \"Settings\"\n[metadata]\nname = \"vector\"\nowner = \"o\""));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  const auto& settings = std::get<SettingsSpec>(read->spec);
  ASSERT_TRUE(std::holds_alternative<VectorSettings>(settings));
  // The setting stays absent, not filled with a value, so the JSON below writes an empty spec and
  // can tell "not given" from "given".
  EXPECT_FALSE(std::get<VectorSettings>(settings).poll_interval.has_value());
  EXPECT_EQ(
      core::to_json_text(spec_object_document_json(*read)),
      R"({"apiVersion":"v1","kind":"Settings","metadata":{"name":"vector","owner":"o"},"spec":{}})");

  // Ties every name to its position: name i must produce alternative i. The static_assert on the
  // two sizes would not notice two swapped entries, but this loop does. It also shows that each
  // section accepts an empty table, so a required key added to one of them would fail here.
  for (std::size_t i = 0; i < kSettingsNames.size(); ++i) {
    auto section = read_settings_spec(kSettingsNames[i], boost::json::object{});
    ASSERT_TRUE(section.has_value()) << kSettingsNames[i] << ": " << section.error().message;
    EXPECT_EQ(section->index(), i) << kSettingsNames[i];
  }
}

TEST(SpecObject, ArrayFormOfARecordReadsLikeTheTable) {
  auto table = read_spec_object(toml(R"(
apiVersion = "v1"
kind = "ApprovalPolicy"
[metadata]
name = "a"
owner = "o"
[spec]
anyHost = { matchLabels = { env = "prod" } }
requireExternalRef = true
externalRefPattern = "^CHG-[0-9]+$"
)"));
  // The array lists anyHost, requireExternalRef and externalRefPattern by position. `spec` stands
  // before [metadata] because a key written after that header would belong to the metadata table.
  auto array = read_spec_object(toml(R"(
apiVersion = "v1"
kind = "ApprovalPolicy"
spec = [{ matchLabels = { env = "prod" } }, true, "^CHG-[0-9]+$"]
[metadata]
name = "a"
owner = "o"
)"));
  ASSERT_TRUE(table.has_value()) << table.error().message;
  ASSERT_TRUE(array.has_value()) << array.error().message;
  // SpecObject has no operator==, so the two are compared through their JSON text.
  EXPECT_EQ(core::to_json_text(spec_object_document_json(*array)),
            core::to_json_text(spec_object_document_json(*table)));
}

// Trailing optional values may be left out of the array form.
TEST(SpecObject, ArrayFormLeavesOutTrailingOptionalValues) {
  // The array form works for metadata as well as for nested records. `["tests", "t"]` gives name
  // and owner and leaves out description and labels; `["tmpl"]` gives only the template name of
  // the `web` entry.
  auto metadata = read_spec_object(toml(R"(
apiVersion = "v1"
kind = "Layer"
metadata = ["tests", "t"]
[spec]
precedence = 1
agentKind = "alloy"
selector = {}
uses = { web = ["tmpl"] }
)"));
  ASSERT_TRUE(metadata.has_value()) << metadata.error().message;
  EXPECT_EQ(metadata->metadata.name, "tests");
  EXPECT_EQ(metadata->metadata.description, std::nullopt);
  const auto& layer = std::get<LayerSpec>(metadata->spec);
  // Must be an ASSERT, because the next lines dereference begin(), which is invalid on an empty
  // container.
  ASSERT_EQ(layer.uses.size(), 1u);
  EXPECT_EQ(layer.uses.begin()->second.template_name, "tmpl");
  EXPECT_EQ(layer.uses.begin()->second.notes, std::nullopt);
}

// What every record shares: enumeration texts, absent values, positions in
// paths, as a spec file's reader reports them.
TEST(SpecObject, SharedRecordRules) {
  // Builds a whole document around a spec body. The metadata name is "alloy" so that the Settings
  // cases select AlloySettings; for other kinds the name does not affect how the spec is read.
  auto object = [](std::string_view kind, std::string_view spec) {
    return "apiVersion = \"v1\"\nkind = \"" + std::string(kind) +
           "\"\n[metadata]\nname = \"alloy\"\nowner = \"o\"\n[spec]\n" + std::string(spec);
  };
  // Holds valid values for the other keys, so the agentKind appended to it is the only thing that
  // can be refused.
  const std::string attachment = "pipeline = \"p\"\ninput = \"i\"\nselector = {}\n";
  const std::string targets = "source = {}\n";
  // The wording of an unknown variant depends on how many are allowed: one is named alone, two are
  // joined by "or", and longer lists start with "one of". A table in place of a variant must have
  // exactly one key, so the stabilityLevel with two is refused. The bad label is the third in its
  // list and is reported as projectedLabels[2].
  const std::pair<std::string, std::string_view> cases[] = {
      {object("Attachment", attachment + "agentKind = \"Alloy\""),
       "spec: agentKind: unknown variant `Alloy`, expected one of `telegraf`, `elastic-agent`, `taldrin-agent`, "
       "`vector`, `logstash`, `alloy`"},
      {object("Targets", targets + "key = \"host\""),
       "spec: key: unknown variant `host`, expected `address` or `name`"},
      {object(
           "Pipeline",
           "layer = \"l\"\n[spec.inputs.remote]\nsource = \"s\"\nprofile = \"remote-write\"\nurl = \"u\"\n"
           "username = \"n\"\npassword = { secretRef = \"P\" }\nsenders = {}"),
       "spec: inputs.remote.profile: unknown variant `remote-write`, expected `prometheus-remote-write`"},
      {object("Settings", "stabilityLevel = 3"),
       "spec: stabilityLevel: invalid type: integer `3`, expected string or map"},
      {object("Settings", "stabilityLevel = { experimental = {}, public-preview = {} }"),
       "spec: stabilityLevel: invalid value: map, expected map with a single key"},
      {object("Settings", "projectedLabels = [\"a\", \"b\", 3]"),
       "spec: projectedLabels[2]: invalid type: integer `3`, expected a string"},
      {object("Attachment", "pipeline = \"p\"\ninput = \"i\"\nselector = \"app=web\""),
       "spec: selector: selector must be a table"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(refusal(text), expected) << text;

  // A one-key table stands for its key's value.
  auto read =
      read_spec_object(toml(object("Attachment", attachment + "agentKind = { alloy = {} }")));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(std::get<Attachment>(read->spec).agent_kind, core::AgentKind::alloy);
  // A null optional value is absent.
  auto section = read_settings_spec("alloy", *core::read_json(R"({"stabilityLevel":null})"));
  // This section is read from JSON text because TOML has no null.
  ASSERT_TRUE(section.has_value()) << section.error().message;
  EXPECT_FALSE(std::get<AlloySettings>(*section).stability_level.has_value());
}

TEST(SpecObject, KindTextForms) {
  // A spec kind is written just like its enumerator, while an agent kind takes a hyphen where the
  // enumerator has an underscore, since a C++ name cannot contain one.
  EXPECT_EQ(core::enum_text(core::SpecKind::RolloutPolicy), "RolloutPolicy");
  EXPECT_EQ(core::enum_text(core::AgentKind::taldrin_agent), "taldrin-agent");
}

TEST(SpecObject, HelperTexts) {
  static constexpr std::array<std::string_view, 2> kKeys = {"a", "b"};
  EXPECT_EQ(check_allowed_keys(boost::json::value(1), kKeys).error().message, "expected a table");
  // Both `c` and `d` are undeclared; only the first in document order is named.
  EXPECT_EQ(check_allowed_keys(toml("a = 1\nc = 2\nd = 3"), kKeys).error().message,
            "unknown field c");
  // Allowed keys are not required keys: a table without `a` passes.
  EXPECT_TRUE(check_allowed_keys(toml("b = 1"), kKeys).has_value());
  // The text is present but has the wrong case, so the error comes from parsing the kind and is
  // not "missing agentKind".
  EXPECT_EQ(read_agent_kind_key(toml("agentKind = \"Alloy\"").get_object()).error().message,
            "unknown AgentKind Alloy");
  EXPECT_EQ(read_agent_kind_key(toml("agentKind = \"elastic-agent\"").get_object()),
            core::AgentKind::elastic_agent);
}

}  // namespace
}  // namespace td::spec
