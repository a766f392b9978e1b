/*
 * Pins how a template is read, written back as JSON and reduced to a version. Most checks start
 * from kFull, a spec with every top-level key, so an edit there also changes the expected JSON and
 * the expected version of the full template. Valid specs go through tmpl(), while the refusals
 * call the reader directly because they need its error. Texts are compared exactly, so the order
 * of checks and the order of written members are part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/json_form.hpp"
#include "td-spec/objects/template.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

using td::testing::toml;

// A spec that fails to read is reported and replaced by an empty one, so the caller needs no check
// of its own. The message after << is evaluated only when the expectation fails, which matters
// because a successful result has no error to ask for.
TemplateSpec tmpl(const boost::json::value& value) {
  auto read = read_template_spec(value);
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return read ? std::move(*read) : TemplateSpec{};
}

// Parameters and instances are deliberately not in name order: zone precedes host, and b precedes
// a. This is a raw string, so the escapes in the summary reach the TOML parser as written and are
// decoded there. The summary mixes a non-ASCII letter, quotes, a slash, a newline and a control
// character to exercise the JSON escaping later on.
constexpr std::string_view kFull = R"(
agentKind = "alloy"
usableBy = { teams = ["web"] }
useTag = "svc"
[params.zone]
type = "list"
alert = true
[params.host]
type = "string"
required = true
alert = true
[params.port]
type = "integer"
default = 9100
[alerts.down]
absent = "up"
window = "10m"
for = "5m"
summary = "é \"x\"/\n\u0001"
labels = { sev = "page" }
[instances.b]
forEach = { param = "zone", tag = "zone" }
options = { port = "{{ port }}" }
[instances.a]
forEach = { param = "host" }
raw = "r"
notes = "n"
)";

// Reads the full template and then the smallest one, in which agentKind is the sole key.
TEST(TemplateSpec, ReadsEveryKey) {
  auto t = tmpl(toml(kFull));
  EXPECT_EQ(t.agent_kind, core::AgentKind::alloy);
  EXPECT_EQ(t.usable_by.teams, (std::vector<std::string>{"web"}));
  EXPECT_EQ(t.use_tag, "svc");
  ASSERT_EQ(t.params.size(), 3u);
  // host comes first although the text starts with zone, because parameters are kept sorted by
  // name.
  EXPECT_EQ(t.params.begin()->first, "host");
  EXPECT_TRUE(t.params.at("host").required);
  EXPECT_EQ(t.params.at("zone").type, ParamType::list);
  ASSERT_EQ(t.alerts.size(), 1u);
  EXPECT_EQ(t.alerts.at("down").absent, "up");
  ASSERT_EQ(t.instances.size(), 2u);
  const auto& a = t.instances.at("a");
  // Instance a sets neither ensure nor merge, and template instances refuse both keys, so these
  // fields must hold their neutral values.
  EXPECT_EQ(a.instance.ensure, InstanceEnsure::Present);
  EXPECT_TRUE(a.instance.merge.empty());
  EXPECT_EQ(a.instance.raw, "r");
  ASSERT_TRUE(a.for_each.has_value());
  EXPECT_EQ(a.for_each->param, "host");
  EXPECT_FALSE(a.for_each->tag.has_value());
  EXPECT_EQ(t.instances.at("b").for_each->tag, "zone");
  // Placeholders are plain text at this stage; reading does not fill them in.
  EXPECT_EQ(core::to_json_text(t.instances.at("b").instance.options), R"({"port":"{{ port }}"})");

  auto bare = tmpl(toml("agentKind = \"vector\""));
  EXPECT_TRUE(bare.usable_by.teams.empty());
  EXPECT_FALSE(bare.use_tag.has_value());
  EXPECT_TRUE(bare.params.empty() && bare.alerts.empty() && bare.instances.empty());
}

// Many rows hold two mistakes on purpose. The expected text then shows which check runs first, so
// reordering the checks in the reader breaks these rows even if each check still works.
TEST(TemplateSpec, Refusals) {
  // Keys are case-sensitive, which is why usetag is unknown. Messages lead with the path to the
  // bad value, down to list positions: the 1 in teams = [1] is reported at [0].
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"agentKind = \"vector\"\nusetag = 1", "unknown field usetag"},
      {"useTag = \"x\"", "missing agentKind"},
      // useTag is refused before params are read.
      {"agentKind = \"vector\"\nuseTag = 1\nparams = 5", "useTag must be a string"},
      {"agentKind = \"vector\"\nparams = { a = { type = \"text\" } }",
       "params: a.type: unknown variant `text`, expected one of `string`, `integer`, `number`, `boolean`, "
       "`duration`, `list`, `table`, `secret`"},
      {"agentKind = \"vector\"\nparams = { a = { type = \"string\", hint = 1 } }",
       "params: a.hint: unknown field `hint`, expected one of `type`, `required`, `default`, `values`, `alert`, "
       "`description`"},
      {"agentKind = \"vector\"\nalerts = { down = { for = \"5m\" } }",
       "alerts: down: missing field `window`"},
      // alerts come before usableBy.
      {"agentKind = \"vector\"\nalerts = 1\nusableBy = 2",
       "alerts: invalid type: integer `1`, expected a map"},
      {"agentKind = \"vector\"\nusableBy = { teams = [1] }",
       "usableBy.teams: [0]: invalid type: integer `1`, expected a string"},
      {"agentKind = \"vector\"\nusableBy = { team = [] }", "unknown field team"},
      {"agentKind = \"vector\"\ninstances = 1", "instances must be a table"},
      // Not the layer text for an instance that is not a table.
      {"agentKind = \"vector\"\ninstances = { web = \"x\" }", "instances.web must be a table"},
      {"agentKind = \"vector\"\ninstances = { web = { forEach = 1 } }",
       "instances.web.forEach: invalid type: integer `1`, expected struct ForEach"},
      {"agentKind = \"vector\"\ninstances = { web = { forEach = { tag = \"t\" } } }",
       "instances.web.forEach: missing field `param`"},
      {"agentKind = \"vector\"\ninstances = { web = { forEach = { param = 1 } } }",
       "instances.web.forEach: param: invalid type: integer `1`, expected a string"},
      {"agentKind = \"vector\"\ninstances = { web = { ensure = \"absent\", merge = {} } }",
       "instances.web: template instances take no ensure"},
      {"agentKind = \"vector\"\ninstances = { web = { merge = {} } }",
       "instances.web: template instances take no merge"},
      // A valid forEach is set aside; the instance checks then see the rest.
      {"agentKind = \"vector\"\ninstances = { web = { forEach = { param = \"p\" }, foo = 1 } }",
       "instances.web: unknown field foo"},
      {"agentKind = \"vector\"\ninstances = { web = { forEach = { param = 2 }, foo = 1 } }",
       "instances.web.forEach: param: invalid type: integer `2`, expected a string"},
      // forEach, ensure and merge of every instance come before the other checks.
      {"agentKind = \"vector\"\ninstances = { a = { foo = 1 }, b = { merge = {} } }",
       "instances.b: template instances take no merge"},
      {"agentKind = \"vector\"\ninstances = { a = { options = 1 } }",
       "instances.a.options must be a table"},
      // Taking forEach out leaves the other keys in their order, so the hint
      // still looks at options, the first of them.
      {"agentKind = \"vector\"\n[instances.web]\nforEach = { param = \"p\" }\noptions = { level = \"x\" }\nzzz = 1",
       "instances.web: unknown field zzz; instance keys are one quoted key: [spec.instances.\"web.options.level\"]"},
      {"agentKind = \"vector\"\n[instances.web.example]\nraw = \"x\"",
       "instances.web: unknown field example; instance keys are one quoted key: [spec.instances.\"web.example\"]"},
  };
  for (const auto& [text, expected] : cases) {
    // A fresh read per row, without tmpl(), which would count the expected refusal as a failure.
    auto read = read_template_spec(toml(text));
    // A wrongly accepted text ends the test here, since the next line needs an error to read. A
    // wrong message merely fails its own row.
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error().message, expected) << text;
  }
}

// The written form has a fixed member order that differs from the input's: instances come before
// alerts, and forEach follows the other keys of its instance although kFull puts it first.
TEST(TemplateJson, MembersInOrderWithForEachLast) {
  auto t = tmpl(toml(kFull));
  // Values equal to their default are left out, so port and zone show no required key. The letter
  // é and the slash are written as they are, while quotes, the newline and the control character
  // are escaped.
  auto written = template_spec_to_json(t);
  EXPECT_EQ(
      core::to_json_text(written),
      R"({"agentKind":"alloy","usableBy":{"teams":["web"]},"useTag":"svc",)"
      R"("params":{"host":{"type":"string","required":true,"alert":true},)"
      R"("port":{"type":"integer","default":9100},"zone":{"type":"list","alert":true}},)"
      R"("instances":{"a":{"raw":"r","notes":"n","forEach":{"param":"host"}},)"
      R"("b":{"options":{"port":"{{ port }}"},"forEach":{"param":"zone","tag":"zone"}}},)"
      R"("alerts":{"down":{"absent":"up","window":"10m","for":"5m","summary":"é \"x\"/\n\u0001",)"
      R"("labels":{"sev":"page"}}}})");
  // What is written reads back to the same form.
  auto again = read_template_spec(written);
  // The two specs are compared through their JSON text, so a member lost in reading would be
  // missing from the second text.
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(core::to_json_text(template_spec_to_json(*again)), core::to_json_text(written));

  // An empty usableBy leaves no trace in the output: it is written like a template that never had
  // the key.
  EXPECT_EQ(core::to_json_text(
                template_spec_to_json(tmpl(toml("agentKind = \"vector\"\nusableBy = {}")))),
            R"({"agentKind":"vector"})");
}

// Fixed values catch a change to the hashing itself, which the next test cannot see because both
// of its sides would move together. In kFull, host and zone set alert and port does not, so
// alertParams is host and zone. Instance a has a forEach without a tag, so eachTag comes from b.
TEST(TemplateVersion, KnownValues) {
  // {"alertParams":[],"alerts":{},"eachTag":null,"useTag":null}
  EXPECT_EQ(compute_template_version(tmpl(toml("agentKind = \"vector\""))), "efd916d671dc");
  // {"alertParams":[],"alerts":{},"eachTag":"zone","useTag":null}: the first
  // instance in name order whose forEach has a tag.
  EXPECT_EQ(compute_template_version(tmpl(toml(R"(
agentKind = "vector"
instances.a.forEach = { param = "p" }
instances.b.forEach = { param = "p", tag = "zone" }
instances.c.forEach = { param = "p", tag = "later" }
)"))),
            "333a69c74ba6");
  // {"alertParams":["host","zone"],"alerts":{"down":{"absent":"up","for":"5m",
  // "labels":{"sev":"page"},"summary":"é \"x\"/\n\u0001","window":"10m"}},
  // "eachTag":"zone","useTag":"svc"}
  EXPECT_EQ(compute_template_version(tmpl(toml(kFull))), "6788b72f2317");
}

// The first half changes things that must leave the version alone, the second half things that
// must move it.
TEST(TemplateVersion, DependsOnlyOnWhatAlertsUse) {
  const std::string base = compute_template_version(tmpl(toml(kFull)));
  // File order does not matter.
  auto reordered = tmpl(*core::read_json(R"({"useTag":"svc","agentKind":"alloy",
      "instances":{"a":{"forEach":{"param":"host"}},"b":{"forEach":{"tag":"zone","param":"zone"}}},
      "alerts":{"down":{"labels":{"sev":"page"},"summary":"é \"x\"/\n\u0001","for":"5m","window":"10m","absent":"up"}},
      "params":{"zone":{"alert":true,"type":"list"},"host":{"type":"string","alert":true}}})"));
  // The text above also omits the port parameter, the required flag on host, the options, raw,
  // notes and usableBy. The version still matches, as none of these feeds it.
  EXPECT_EQ(compute_template_version(reordered), base);

  // Five edits are made to one spec and checked together, so a mismatch does not tell which of
  // them caused it.
  auto t = tmpl(toml(kFull));
  t.agent_kind = core::AgentKind::vector;
  t.params.at("port").type = ParamType::number;
  t.params.at("host").required = false;
  t.instances.at("b").instance.options.clear();
  t.usable_by.teams.clear();
  EXPECT_EQ(compute_template_version(t), base);

  // Each edit gets a freshly read spec. With a shared copy, the earlier edits would already differ
  // from base and hide a later one that has no effect.
  auto changed = [&](auto&& edit) {
    auto copy = tmpl(toml(kFull));
    edit(copy);
    return compute_template_version(copy);
  };
  EXPECT_NE(changed([](TemplateSpec& x) { x.use_tag.reset(); }), base);
  // b is the first instance in name order with a tag, so its tag is the one that counts, and
  // eachTag goes from "zone" to "region".
  EXPECT_NE(changed([](TemplateSpec& x) { x.instances.at("b").for_each->tag = "region"; }), base);
  // port joins the alert parameters, which become host, port and zone.
  EXPECT_NE(changed([](TemplateSpec& x) { x.params.at("port").alert = true; }), base);
  EXPECT_NE(changed([](TemplateSpec& x) { x.alerts.at("down").window = "15m"; }), base);
}

}  // namespace
}  // namespace td::spec
