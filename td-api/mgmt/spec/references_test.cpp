// The reference index of a spec tree: what each file refers to and what
// refers to it, by relation, with missing targets kept on the referring side.

#include "td-api/mgmt/spec/references.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "td-spec/file/read.hpp"
#include "testing/spec_file_tree.hpp"

namespace td::api::mgmt::spec {
namespace {

using td::testing::spec_tree_of;

// Doubled braces are how fmt writes a literal brace. The spec text lands under [spec], so callers
// must put plain keys before a header such as [spec.instances...], or TOML would assign the keys
// to that later table.
std::string object(std::string_view kind, std::string_view name, std::string_view spec) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"{}\"\nmetadata = {{ name = \"{}\", owner = \"platform\" }}\n\n"
      "[spec]\n{}",
      kind, name, spec);
}

// Supplies the precedence and agent kind first, so that rest may end with nested tables.
std::string layer(std::string_view name, std::string_view agent_kind, std::string_view rest) {
  return object("Layer", name,
                fmt::format("precedence = 1\nagentKind = \"{}\"\n{}", agent_kind, rest));
}

// Opens [metadata] as a table of its own, which lets labels be added as a further line. The extra
// text comes before [spec.browser], since keys after that header would belong to the browser
// table.
std::string test_object(std::string_view name, std::string_view extra = {},
                        std::string_view labels = {}) {
  return fmt::format(
      "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"{}\"\nowner = \"platform\"\n{}\n"
      "[spec]\ntimeout = \"1m\"\nscript = \"\"\n{}\n[spec.browser]\nstartUrl = "
      "\"https://shop.example/\"\n",
      name, labels, extra);
}

// "relation kind name path" per reference, "-" for a missing path.
std::vector<std::string> lines(
    const std::map<std::string, std::vector<SpecReference>, std::less<>>& map,
    std::string_view path) {
  std::vector<std::string> out;
  auto found = map.find(path);
  // A path without an entry gives an empty list, so the tests can compare it with Lines{}
  // directly.
  if (found == map.end()) return out;
  for (const auto& r : found->second)
    out.push_back(fmt::format("{} {} {} {}", r.relation, core::enum_text(r.kind), r.name,
                              r.path.value_or("-")));
  return out;
}

using Lines = std::vector<std::string>;

// With no files there is nothing to walk, and neither map gains a key.
TEST(SpecReferenceIndex, AnEmptyTreeHasNoEntries) {
  auto index = build_spec_references(td::spec::SpecTree{});
  EXPECT_TRUE(index.uses.empty());
  EXPECT_TRUE(index.used_by.empty());
}

// The tree does contain a test, but under another name, so the lookup of "nope" fails by name and
// not for lack of tests. The empty selector adds no placement reference.
TEST(SpecReferenceIndex, AMissingTargetIsKeptOnTheReferringSideOnly) {
  auto tree = spec_tree_of({
      {"monitors/m.toml",
       object("Monitor", "m", "interval = \"5m\"\ntest = \"nope\"\nselector = {}\n")},
      {"tests/other.toml", test_object("other")},
  });
  auto index = build_spec_references(tree);
  EXPECT_EQ(lines(index.uses, "monitors/m.toml"), (Lines{"test Test nope -"}));
  // Entries here are keyed by the path of a target that was found, so a failed lookup has no key
  // to go under.
  EXPECT_TRUE(index.used_by.empty());
}

// A route named twice by one Elastic Agent layer counts once; use_output is
// only read for elastic-agent layers. Secrets come from instance options,
// also from a table that has a further key beside secretRef.
TEST(SpecReferenceIndex, RoutesAndSecretsOfLayerInstances) {
  auto tree = spec_tree_of({
      {"layers/el.toml",
       layer("el", "elastic-agent",
             "routes = [\"out\"]\nselector = {}\n[spec.instances.\"inputs.a\"]\n"
             "options = { type = \"m\", use_output = \"out\", key = { secretRef = \"db\", "
             "format = \"base64\" } }\n")},
      {"layers/tele.toml",
       layer(
           "tele", "telegraf",
           "selector = {}\n[spec.instances.\"inputs.cpu\"]\noptions = { use_output = \"out\" }\n")},
      {"routes/out.toml",
       object("Route", "out",
              "agentKind = \"elastic-agent\"\noutput = { type = \"elasticsearch\", hosts = "
              "[\"https://es:9200\"] }\n")},
  });
  auto index = build_spec_references(tree);
  // "out" comes from both routes and use_output and yields one line. No file defines the secret
  // "db", hence the dash.
  EXPECT_EQ(lines(index.uses, "layers/el.toml"),
            (Lines{"route Route out routes/out.toml", "secret Secret db -"}));
  // This layer names no routes, and its use_output is ignored because the agent is telegraf.
  EXPECT_EQ(lines(index.uses, "layers/tele.toml"), Lines{});
  EXPECT_EQ(lines(index.used_by, "routes/out.toml"), (Lines{"route Layer el layers/el.toml"}));
}

// Four files of different kinds name the secret "db", each in its own way: a pipeline input's
// password, a test's secrets table, a layer instance's options and an environment value.
TEST(SpecReferenceIndex, OneSecretUsedByThreeKindsInKindOrder) {
  auto tree = spec_tree_of({
      {"secrets/db.toml", object("Secret", "db", "grant = {}\n")},
      {"pipelines/p.toml",
       object("Pipeline", "p",
              "layer = \"edge\"\n[spec.inputs.prom]\nsource = "
              "\"sources.prometheus_remote_write.rw\"\nprofile = \"prometheus-remote-write\"\n"
              "url = \"https://edge.example/w\"\nusername = \"u\"\npassword = { secretRef = "
              "\"db\" }\nsenders = {}\n")},
      {"tests/t.toml", test_object("t", "secrets = { pw = { secretRef = \"db\" } }")},
      {"layers/z.toml",
       layer("z", "telegraf",
             "selector = {}\n[spec.instances.\"inputs.http\"]\noptions = { password = { "
             "secretRef = \"db\" } }\n")},
      {"environments/e.toml",
       object("Environment", "e", "[spec.values]\nplain = { secretRef = \"db\" }\nbase = \"x\"\n")},
  });
  auto index = build_spec_references(tree);
  // The order follows the SpecKind enumerators, not the paths; by path, environments/e.toml would
  // come first. The relation is the same on all four lines, so kind is what decides.
  EXPECT_EQ(
      lines(index.used_by, "secrets/db.toml"),
      (Lines{"secret Layer z layers/z.toml", "secret Test t tests/t.toml",
             "secret Pipeline p pipelines/p.toml", "secret Environment e environments/e.toml"}));
  // The plain value "x" adds nothing beside the secret.
  EXPECT_EQ(lines(index.uses, "environments/e.toml"), (Lines{"secret Secret db secrets/db.toml"}));
}

TEST(SpecReferenceIndex, SelectorsReferToThePlacementsWhoseLabelTheySelect) {
  // The label role=collector is what selectors are matched against. The pool in among says where
  // the placement itself looks, and does not make it selectable by pool.
  auto placement = object("Placement", "collectors",
                          "among = { matchLabels = { pool = \"edge\" } }\ncount = 1\n"
                          "label = { role = \"collector\" }\n");
  // A selector as TOML text, and whether a layer using it should refer to the placement.
  struct Case {
    std::string selector;
    bool refers;
  };
  // The cases cover an equal value, a different value, mere existence of the key, a negative
  // operator, a key the placement does not label, and a match beside a requirement on another key.
  const std::vector<Case> cases = {
      {"{ matchLabels = { role = \"collector\" } }", true},
      {"{ matchLabels = { role = \"other\" } }", false},
      {"{ matchExpressions = [{ key = \"role\", operator = \"Exists\" }] }", true},
      // A negative requirement never selects, even when it holds.
      {"{ matchExpressions = [{ key = \"role\", operator = \"NotIn\", values = [\"x\"] }] }",
       false},
      {"{ matchLabels = { pool = \"edge\" } }", false},
      // Excluding other labels does not stop it.
      {"{ matchLabels = { role = \"collector\" }, matchExpressions = [{ key = \"os\", operator = "
       "\"DoesNotExist\" }] }",
       true},
  };
  // Each selector gets a tree of its own, so one case cannot add references to another.
  for (const auto& c : cases) {
    auto tree = spec_tree_of({
        {"placements/collectors.toml", placement},
        {"layers/web.toml", layer("web", "telegraf", "selector = " + c.selector + "\n")},
    });
    auto index = build_spec_references(tree);
    EXPECT_EQ(
        lines(index.uses, "layers/web.toml"),
        c.refers ? Lines{"placement Placement collectors placements/collectors.toml"} : Lines{})
        << c.selector;
  }
}

// The first suite picks tests by name pattern and the second by label; only "api" carries the
// label suite=nightly.
TEST(SpecReferenceIndex, SuitesReferToTheTestsTheySelectOnce) {
  auto tree = spec_tree_of({
      {"tests/web-login.toml", test_object("web-login")},
      {"tests/web-cart.toml", test_object("web-cart")},
      {"tests/api.toml", test_object("api", "", "labels = { suite = \"nightly\" }")},
      {"suites/web.toml",
       object("Suite", "web", "tests = [\"web-*\"]\nsetup = \"web-login\"\nteardown = \"gone\"\n")},
      {"suites/labels.toml",
       object("Suite", "labels", "testSelector = { matchLabels = { suite = \"nightly\" } }\n")},
  });
  auto index = build_spec_references(tree);
  // "web-login" matches web-* and is also the setup, yet it appears once. The teardown "gone" has
  // no file, so it has no path, and it sorts first because names compare by bytes within one
  // relation and kind.
  EXPECT_EQ(lines(index.uses, "suites/web.toml"),
            (Lines{"test Test gone -", "test Test web-cart tests/web-cart.toml",
                   "test Test web-login tests/web-login.toml"}));
  EXPECT_EQ(lines(index.uses, "suites/labels.toml"), (Lines{"test Test api tests/api.toml"}));
  // Being selected and being the setup also collapse to one line on the test's side.
  EXPECT_EQ(lines(index.used_by, "tests/web-login.toml"),
            (Lines{"test Suite web suites/web.toml"}));
}

// One use of a template gives three relations: the template itself, the targets named inside the
// hosts member, and the secret inside the token member.
TEST(SpecReferenceIndex, TemplatesTargetsAndTheirSecrets) {
  auto tree = spec_tree_of({
      {"layers/web.toml",
       layer("web", "telegraf",
             "selector = {}\n[spec.uses.probe]\ntemplate = \"http-probe\"\n"
             "with = { hosts = { targets = \"routers\" }, token = { secretRef = \"tok\" } }\n")},
  });
  auto index = build_spec_references(tree);
  // Lines come in relation order, secret before template before targets, not in the order of the
  // layer's text. None of the three has a file in this tree, so all paths are missing.
  EXPECT_EQ(lines(index.uses, "layers/web.toml"),
            (Lines{"secret Secret tok -", "template Template http-probe -",
                   "targets Targets routers -"}));
}

}  // namespace
}  // namespace td::api::mgmt::spec
