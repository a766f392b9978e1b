/*
 * Feeds specs to read_layer_spec and checks the Layer it returns or the exact text of its error.
 * Most specs are TOML text passed through toml(); a few are JSON text passed through json(), which
 * lets a test set the written key order or a number beyond the signed 64-bit range. The cases with
 * more than one fault also pin which check runs first. The last tests cover the dotted keys of an
 * instance's merge table: parse_option_path splits a key into segments, and merge_path_key must
 * write a key that splits back into the same segments.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/objects/layer.hpp"
#include "td-spec/parse.hpp"
#include "testing/spec_text.hpp"

namespace td::spec {
namespace {

// The spec table of a Layer, written as the body of its [spec] table.
using td::testing::toml;

// The result is dereferenced without a check, so the text passed in must be valid JSON.
boost::json::value json(std::string_view text) { return *core::read_json(text); }

// Holds the three keys a layer cannot do without, as the refusals for a missing precedence,
// agentKind and selector show. It ends in a newline so that a case can append another top-level
// key or a [table] header directly.
constexpr std::string_view kBase = "precedence = 10\nagentKind = \"vector\"\nselector = {}\n";

TEST(LayerSpec, MinimalLayerHasEverythingElseEmpty) {
  auto layer = read_layer_spec(toml("precedence = -5\nagentKind = \"alloy\"\nselector = {}\n"));
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  // Precedence is signed; a value below zero is accepted as it stands.
  EXPECT_EQ(layer->precedence, -5);
  EXPECT_EQ(layer->agent_kind, core::AgentKind::alloy);
  EXPECT_FALSE(layer->agent_versions.has_value());
  EXPECT_TRUE(layer->routes.empty());
  EXPECT_TRUE(layer->selector.empty());
  EXPECT_TRUE(layer->tags.empty());
  EXPECT_TRUE(layer->tags_from_labels.empty());
  EXPECT_FALSE(layer->upgrade_to.has_value());
  EXPECT_TRUE(layer->use_defaults.empty());
  EXPECT_TRUE(layer->uses.empty());
  EXPECT_TRUE(layer->instances.empty());
}

TEST(LayerSpec, ReadsEveryKey) {
  // The raw string passes its backslashes on to the TOML reader, which removes one level of
  // escaping. The merge key "a.\"b.c\"" thus reaches the path parser as a."b.c" and splits into a
  // and b.c. The tags line below [uses.web] belongs to that use, not to the layer, because a TOML
  // header claims the keys after it.
  auto layer = read_layer_spec(toml(R"(
precedence = 9223372036854775807
agentKind = "elastic-agent"
agentVersions = ">=8.1, <9"
routes = ["zeta", "alpha"]
upgradeTo = "9.5.6-rc.1"
selector = { matchLabels = { env = "prod" } }
tags = { team = "obs", cost = "42" }
tagsFromLabels = { zone = "topology.zone", dc = "site" }
useDefaults = { alertLabels = { severity = "page" } }
[uses.web]
template = "nginx"
with = { port = 8080, tls = true }
tags = { app = "web" }
[instances.b]
options = { level = "debug", nested = { x = 1 } }
merge = { "a.\"b.c\"" = "append", "a.b" = "append", "\"a\".b" = "append" }
raw = "text"
notes = "n"
[instances.a]
ensure = "absent"
)"));
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  // The largest signed 64-bit value is still accepted; one more is refused at the end of the
  // Refusals test.
  EXPECT_EQ(layer->precedence, INT64_MAX);
  ASSERT_TRUE(layer->agent_versions.has_value());
  EXPECT_EQ(layer->agent_versions->text, ">=8.1, <9");
  // Versions compare by number and not as text: 8.12.0 satisfies >=8.1, while 9.0.0 falls outside
  // <9.
  EXPECT_TRUE(layer->agent_versions->requirement.matches(*core::parse_version("8.12.0")));
  EXPECT_FALSE(layer->agent_versions->requirement.matches(*core::parse_version("9.0.0")));
  // Routes keep the order written, zeta before alpha, unlike the tags below, which were written
  // team first and come out with cost first.
  EXPECT_EQ(layer->routes, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(layer->upgrade_to, "9.5.6-rc.1");
  EXPECT_EQ(layer->selector.match_labels.at("env"), "prod");
  EXPECT_EQ(core::to_json_text(layer->tags), R"({"cost":"42","team":"obs"})");
  EXPECT_EQ(layer->tags_from_labels, (StringMap{{"dc", "site"}, {"zone", "topology.zone"}}));
  EXPECT_EQ(layer->use_defaults.alert_labels, (StringMap{{"severity", "page"}}));
  ASSERT_EQ(layer->uses.count("web"), 1u);
  const Use& use = layer->uses.at("web");
  EXPECT_EQ(use.template_name, "nginx");
  EXPECT_EQ(core::to_json_text(use.with), R"({"port":8080,"tls":true})");
  // A Use has five fields, as the array refusals below state, yet only the three that were set are
  // written.
  EXPECT_EQ(core::to_json(use),
            R"({"template":"nginx","with":{"port":8080,"tls":true},"tags":{"app":"web"}})");

  // The size is asserted before begin() is dereferenced, since that would be undefined on an empty
  // map. Instance b is written first in the text, but a leads the map.
  ASSERT_EQ(layer->instances.size(), 2u);
  EXPECT_EQ(layer->instances.begin()->first, "a");
  EXPECT_EQ(layer->instances.at("a").ensure, InstanceEnsure::Absent);
  const LayerInstance& b = layer->instances.at("b");
  // Instance b gives no ensure key, so this is the default.
  EXPECT_EQ(b.ensure, InstanceEnsure::Present);
  EXPECT_EQ(core::to_json_text(b.options), R"({"level":"debug","nested":{"x":1}})");
  // Two spellings of a.b collapse into one path.
  EXPECT_EQ(b.merge, (std::set<OptionPath>{{"a", "b"}, {"a", "b.c"}}));
  EXPECT_EQ(b.raw, "text");
  EXPECT_EQ(b.notes, "n");
}

TEST(LayerSpec, InstancesComeOutSortedByName) {
  // The names are given as zz, b, a, so the sorted result cannot come from the order in the input.
  auto layer = read_layer_spec(json(R"({"precedence":1,"agentKind":"vector","selector":{},
      "instances":{"zz":{},"b":{},"a":{"ensure":"present"}}})"));
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  std::vector<std::string> names;
  for (const auto& [name, _] : layer->instances) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "zz"}));
}

TEST(LayerSpec, Refusals) {
  // Both halves are owning strings because many inputs are built by appending to kBase; a view of
  // such a temporary would dangle. Some near misses matter: 3.0 is no integer precedence although
  // its value is whole, "Alloy" fails because kind names are case-sensitive, and an array for a
  // use is refused both when empty and at six elements, one more than the record has.
  const std::pair<std::string, std::string> cases[] = {
      {"precedence = 3.0\nagentKind = \"vector\"\nselector = {}",
       "missing or non-integer precedence"},
      {"precedence = \"1\"\nagentKind = \"vector\"\nselector = {}",
       "missing or non-integer precedence"},
      {"agentKind = \"vector\"\nselector = {}", "missing or non-integer precedence"},
      // The key check comes before everything else.
      {"agentKind = \"vector\"\nselector = {}\nzoo = 1", "unknown field zoo"},
      {"precedence = 1\nselector = {}", "missing agentKind"},
      {"precedence = 1\nagentKind = 3\nselector = {}", "missing agentKind"},
      {"precedence = 1\nagentKind = \"Alloy\"\nselector = {}", "unknown AgentKind Alloy"},
      {"precedence = 1\nagentKind = \"taldrin-agent\"\nselector = {}",
       "agentKind taldrin-agent is configured by Test, Monitor and Usage objects"},
      {std::string(kBase) + "agentVersions = 8", "agentVersions must be a string"},
      {std::string(kBase) + "agentVersions = \"\"",
       "agentVersions : empty string, expected a version requirement"},
      {std::string(kBase) + "agentVersions = \"v1\"",
       "agentVersions v1: unexpected character \"v\" while parsing major version number"},
      {"precedence = 1\nagentKind = \"vector\"",
       "missing selector (use selector = {} for every host)"},
      {"precedence = 1\nagentKind = \"vector\"\nselector = \"app=web\"",
       "selector: selector must be a table"},
      {std::string(kBase) + "tags = \"x\"", "tags must be a table"},
      // tags is checked before tagsFromLabels is read.
      {std::string(kBase) + "tags = { a = \"x\", b = 1 }\ntagsFromLabels = 5",
       "tags.b must be a string"},
      {std::string(kBase) + "tagsFromLabels = { a = 1 }",
       "tagsFromLabels: a: invalid type: integer `1`, expected a string (a table of tag name = label key)"},
      {std::string(kBase) + "tagsFromLabels = 5",
       "tagsFromLabels: invalid type: integer `5`, expected a map (a table of tag name = label key)"},
      {std::string(kBase) + "upgradeTo = 9", "upgradeTo must be a string"},
      // On another kind the value is not looked at.
      {std::string(kBase) + "upgradeTo = \"nonsense\"", "upgradeTo is for elastic-agent layers"},
      {"precedence = 1\nagentKind = \"elastic-agent\"\nselector = {}\nupgradeTo = \"9.5\"",
       "upgradeTo 9.5 is not a version like 9.5.6"},
      {std::string(kBase) + "useDefaults = { tag = {} }",
       "useDefaults: tag: unknown field `tag`, expected `tags` or `alertLabels`"},
      {std::string(kBase) + "uses = { web = {} }", "uses: web: missing field `template`"},
      {std::string(kBase) + "uses = { web = { template = 1 } }",
       "uses: web.template: invalid type: integer `1`, expected a string"},
      {std::string(kBase) + "uses = { web = { template = \"t\", with = 1 } }",
       "uses: web.with: invalid type: integer `1`, expected a map"},
      {std::string(kBase) + "uses = { web = [\"t\", {}, {}, {}, \"n\", 6] }",
       "uses: web: invalid length 6, expected struct Use with 5 elements"},
      {std::string(kBase) + "uses = { web = [] }",
       "uses: web: invalid length 0, expected struct Use with 5 elements"},
      {std::string(kBase) + "routes = \"a\"",
       "routes: invalid type: string \"a\", expected a sequence"},
      {std::string(kBase) + "routes = [\"a\", 1]",
       "routes: [1]: invalid type: integer `1`, expected a string"},
      {std::string(kBase) + "instances = 1", "instances must be a table"},
      {std::string(kBase) + "instances = { web = 1 }", "instances.web: expected a table"},
      {std::string(kBase) + "instances = { web = { ensure = \"Present\" } }",
       "instances.web.ensure must be \"present\" or \"absent\""},
      {std::string(kBase) + "instances = { web = { options = 1 } }",
       "instances.web.options must be a table"},
      {std::string(kBase) + "instances = { web = { merge = 1 } }",
       "instances.web.merge must be a table"},
      {std::string(kBase) + "instances = { web = { merge = { \"a.b\" = \"prepend\" } } }",
       "instances.web.merge.a.b: the only directive is append"},
      {std::string(kBase) + "instances = { web = { merge = { \"a..b\" = \"append\" } } }",
       "instances.web.merge: empty segment in \"a..b\""},
      {std::string(kBase) + "instances = { web = { raw = 1 } }",
       "instances.web.raw must be a string"},
      {std::string(kBase) + "instances = { web = { notes = true } }",
       "instances.web.notes must be a string"},
  };
  // The input is streamed into the failure text because the loop shares one assertion among the
  // cases. A spec that is wrongly accepted ends the whole test, as error() must not be read from a
  // success; a wrong message lets the loop go on.
  for (const auto& [text, expected] : cases) {
    auto layer = read_layer_spec(toml(text));
    ASSERT_FALSE(layer.has_value()) << text;
    EXPECT_EQ(layer.error().message, expected) << text;
  }
  // A value that is no table at all is refused before there is any key to name.
  EXPECT_EQ(read_layer_spec(boost::json::value("x")).error().message, "expected a table");
  // One past the signed 64-bit range.
  EXPECT_EQ(read_layer_spec(
                json(R"({"precedence":9223372036854775808,"agentKind":"vector","selector":{}})"))
                .error()
                .message,
            "missing or non-integer precedence");
}

TEST(LayerSpec, TagConflictNamesTheFirstNameInSortedOrder) {
  // Both names clash and zone comes first in both tables, yet dc is reported because it sorts
  // lower. The message therefore does not depend on the order in which the keys were written.
  auto layer = read_layer_spec(json(R"({"precedence":1,"agentKind":"vector","selector":{},
      "tags":{"zone":"a","dc":"b"},"tagsFromLabels":{"zone":"z","dc":"d"}})"));
  ASSERT_FALSE(layer.has_value());
  EXPECT_EQ(layer.error().message, "tag dc is both in tags and tagsFromLabels");
  // With no name in common there is no conflict. The temporary JSON value lives until the end of
  // the full expression, so its object stays valid through the call.
  EXPECT_EQ(find_tag_conflict({{"a", "x"}}, json(R"({"b":"1"})").get_object()), std::nullopt);
}

TEST(LayerSpec, DottedInstanceNameHint) {
  // TOML reads an unquoted dot in a header as nesting, so a dotted instance name turns into a
  // table inside another instance. The hint rebuilds the intended name by joining the instance
  // name, its first key and, where there is one, the inner key: web, example and tls give
  // web.example.tls. In the first case the inner key is ensure, a real instance key, so the name
  // stops at web.example. In the options case the refused field is zzz, while the hint is built
  // from options, which comes before it.
  const std::pair<std::string, std::string> cases[] = {
      // [spec.instances.web.example] nests an instance "example" inside "web".
      {"[instances.web.example]\nensure = \"absent\"",
       "instances.web: unknown field example; instance keys are one quoted key: [spec.instances.\"web.example\"]"},
      // The inner table's first key that is no instance key is added.
      {"[instances.web.example.tls]\nensure = \"absent\"",
       "instances.web: unknown field example; instance keys are one quoted key: "
       "[spec.instances.\"web.example.tls\"]"},
      // A quoted name with a dot gets the plain text.
      {"[instances.\"web.example\"]\nfoo = 1", "instances.web.example: unknown field foo"},
      // Only the first key is looked at: here options, a table.
      {"[instances.web]\noptions = { level = \"x\", raw = \"y\" }\nzzz = 1",
       "instances.web: unknown field zzz; instance keys are one quoted key: [spec.instances.\"web.options.level\"]"},
      // A first key whose value is no table gives no hint.
      {"[instances.web]\nabc = 1", "instances.web: unknown field abc"},
  };
  for (const auto& [text, expected] : cases) {
    // kBase has to come before the header, because its keys would otherwise fall into the
    // instance's table.
    auto layer = read_layer_spec(toml(std::string(kBase) + text));
    ASSERT_FALSE(layer.has_value()) << text;
    EXPECT_EQ(layer.error().message, expected) << text;
  }
}

TEST(OptionPath, Parses) {
  // A quote opens a quoted segment only at the start of a segment, so a"b is one plain segment
  // that contains the quote. A backslash escapes only inside quotes; outside them it is an
  // ordinary character. An empty segment is allowed when quoted, which is the only way to write
  // one.
  const std::pair<std::string_view, OptionPath> good[] = {
      {"a", {"a"}},
      {"a.\"b.c\".d", {"a", "b.c", "d"}},
      {"\"x\\\"y\"", {"x\"y"}},
      {"\"\"", {""}},
      {"a.\"\"", {"a", ""}},
      {"a\"b", {"a\"b"}},
      {"a\\b", {"a\\b"}},
  };
  for (const auto& [text, expected] : good) {
    auto path = parse_option_path(text);
    ASSERT_TRUE(path.has_value()) << text << ": " << path.error().message;
    EXPECT_EQ(*path, expected) << text;
  }
  // A dot at either end, two dots in a row and an empty text each leave an unquoted empty segment.
  // After a closing quote only a dot or the end may follow. The messages show the input with its
  // double quotes escaped, so "a"b appears as "\"a\"b". A text that ends right after a backslash
  // is reported as a dangling escape, ahead of the missing closing quote.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"a..b", "empty segment in \"a..b\""},
      {".a", "empty segment in \".a\""},
      {"a.", "empty segment in \"a.\""},
      {"", "empty segment in \"\""},
      {"\"a\"b", "unexpected 'b' after quoted segment in \"\\\"a\\\"b\""},
      {"\"a\"\"", "unexpected '\\\"' after quoted segment in \"\\\"a\\\"\\\"\""},
      {"\"a\"'", "unexpected ''' after quoted segment in \"\\\"a\\\"'\""},
      {"\"ab", "unterminated quote in \"\\\"ab\""},
      {"\"a\\", "dangling escape"},
  };
  for (const auto& [text, expected] : bad) {
    auto path = parse_option_path(text);
    ASSERT_FALSE(path.has_value()) << text;
    EXPECT_EQ(path.error().message, expected) << text;
  }
}

TEST(OptionPath, MergeKeysReadBackToTheSamePath) {
  // The segments hold what a naive join with dots would lose: a dot, an empty segment, a quote, a
  // backslash, a tab and letters outside ASCII.
  const OptionPath paths[] = {{"a"}, {"a", "b.c", ""}, {"x\"y\\z", "tab\there"}, {"ünï", "-_9"}};
  for (const auto& path : paths) {
    auto key = merge_path_key(path);
    auto back = parse_option_path(key);
    ASSERT_TRUE(back.has_value()) << key;
    // Paths are compared rather than key texts, since one path can have several spellings, such as
    // a.b and "a".b.
    EXPECT_EQ(*back, path) << key;
  }
  // The round trip would also pass if plain segments were quoted, so the exact text is pinned
  // here: a stays bare, while b.c and the empty segment get quotes.
  EXPECT_EQ(merge_path_key({"a", "b.c", ""}), "a.\"b.c\".\"\"");
}

}  // namespace
}  // namespace td::spec
