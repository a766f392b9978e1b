/*
 * Tests template uses through compose_effective_config, from the layer text to the merged
 * instances. Small trees are built from TOML strings, and results are compared as exact JSON or as
 * dumped diagnostics, so the order of findings is tested as well. The cases cover expansion and
 * its recorded origin, refused templates and target sets, ownership of generated components, label
 * parameters, and the filling of tag key lists. Target set members are supplied by hand in the
 * context, as composing only reads them.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_write.hpp"
#include "td-spec/compose/effective.hpp"
#include "testing/spec_compose.hpp"

namespace td::spec {
namespace {

using core::AgentKind;
using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

// Gives compact JSON text, so options can be compared with one string.
std::string text(const boost::json::value& value) { return core::to_json_text(value); }

// Writes the head of a layer with an empty selector, which applies to each agent in these tests.
// In rest, top-level keys such as tags must come before the first table header, or TOML would read
// them as part of that table.
std::string layer(std::string_view kind, int precedence, std::string_view rest = "") {
  return "agentKind = \"" + std::string(kind) + "\"\nprecedence = " + std::to_string(precedence) +
         "\nselector = {}\n" + std::string(rest);
}

// Two instances, so each use yields two components. percpu falls back to true; hosts has no
// default, yet a use may leave it out, as several tests below do.
constexpr std::string_view kCpuTemplate = R"(agentKind = "telegraf"
[params.percpu]
type = "boolean"
default = true
[params.hosts]
type = "list"
[instances."inputs.cpu".options]
percpu = { param = "percpu" }
[instances."inputs.ping".options]
urls = { param = "hosts" }
)";

// The tests set the members themselves, so this source only has to make the target set exist in
// the tree.
constexpr std::string_view kTargets =
    R"(source = { hosts = { selector = { matchLabels = { class = "router" } } } }
)";

ComposeContext telegraf() {
  ComposeContext c;
  c.agent_kind = AgentKind::telegraf;
  return c;
}

// Expands one template twice: two uses of two instances give four components. The use name ends
// the key, so inputs.cpu in use base becomes inputs.cpu.base.
TEST(ComposeUses, ExpandsUsesIntoContributionsWithTheirOrigin) {
  auto tree = TreeBuilder()
                  .add("Template", "cpu", kCpuTemplate)
                  .add("Targets", "routers", kTargets)
                  .add("Layer", "base", layer("telegraf", 4, R"(
[uses.base]
template = "cpu"
with = { hosts = { targets = "routers", format = "{address}:7" } }
[uses.other]
template = "cpu"
with = { percpu = false, hosts = ["h1"] }
)"))
                  .build();
  auto ctx = telegraf();
  ctx.target_set_versions.emplace();
  ctx.target_set_versions->set(
      "routers", 3, {Target{"r1", "10.0.0.1", "r1", {}}, Target{"r2", "10.0.0.2", "r2", {}}});
  auto result = compose_effective_config(tree, ctx);
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  const auto& config = *result;
  ASSERT_EQ(config.instances.size(), 4u);
  // Use base does not pass percpu, so the template's default applies; use other passes false.
  EXPECT_EQ(text(config.instances.at("inputs.cpu.base").options), R"({"percpu":true})");
  EXPECT_EQ(text(config.instances.at("inputs.ping.base").options),
            R"({"urls":["10.0.0.1:7","10.0.0.2:7"]})");
  EXPECT_EQ(text(config.instances.at("inputs.cpu.other").options), R"({"percpu":false})");

  // The origin names the layer that holds the use, with its precedence, and adds the use, the
  // template and the pinned target sets.
  const auto& origin = *config.instances.at("inputs.ping.base").origins.at(0);
  EXPECT_EQ(origin.object, "Layer/base");
  EXPECT_EQ(origin.precedence, 4);
  ASSERT_TRUE(origin.template_use);
  EXPECT_EQ(*origin.template_use,
            (TemplateUse{"base", "cpu", "templates/cpu.toml", {"routers@v3"}}));
  // Single options keep that origin as well, so a value can be traced back to its use.
  const auto& leaf = config.instances.at("inputs.ping.base").provenance.at(OptionPath{"urls"});
  EXPECT_EQ(leaf.at(0).origin->template_use->use, "base");

  ASSERT_EQ(config.uses.size(), 2u);
  EXPECT_EQ(config.uses.at("base"),
            (AppliedUse{"cpu", "templates/cpu.toml", "base", "layers/base.toml", {"routers@v3"}}));
  // Use other passes a literal host list, so it depends on no target set.
  EXPECT_TRUE(config.uses.at("other").target_sets.empty());
}

// The use names begin with a to d because uses are expanded in name order, which fixes the order
// of the expected findings. Each use fails in its own way, and no failure hides the next.
TEST(ComposeUses, TemplateAndTargetSetRefusals) {
  auto tree = TreeBuilder()
                  .add("Template", "cpu", kCpuTemplate)
                  .add("Template", "vec", "agentKind = \"vector\"\n")
                  .add("Targets", "routers", kTargets)
                  .add("Targets", "switches", kTargets)
                  .add("Layer", "l", layer("telegraf", 1, R"(
[uses.a-missing]
template = "nope"
[uses.b-kind]
template = "vec"
with = { x = { targets = "ghost" } }
[uses.c-sets]
template = "cpu"
with = { hosts = { targets = "ghost" }, percpu = { targets = "switches" } }
[uses.d-param]
template = "cpu"
with = { cores = 4 }
)"))
                  .build();
  auto ctx = telegraf();
  ctx.target_set_versions.emplace();
  // Gives routers a version and switches none, so the versions are present but incomplete. This
  // takes a different path from having no versions at all, which is tested at the end.
  ctx.target_set_versions->set("routers", 1, {});
  auto result = compose_effective_config(tree, ctx);
  ASSERT_FALSE(result.has_value());
  // b-kind names the unknown set ghost but gives only the kind finding, as the kind is tested
  // first. c-sets gives two findings, since both of its entries are looked at before the use is
  // dropped.
  EXPECT_EQ(
      dump_diagnostics(result.error()),
      "spec.unknown_template|use a-missing of layer l: template nope does not exist|layers/l.toml\n"
      "spec.kind_mismatch|use b-kind of layer l: template vec is not of agent kind telegraf|layers/l.toml\n"
      "spec.unknown_targets|use c-sets of layer l: target set ghost does not exist|layers/l.toml\n"
      "render.targets_unset|use c-sets of layer l: target set switches has no version yet; its first run "
      "writes one|layers/l.toml\n"
      "template.use|use d-param of layer l: the template has no parameter \"cores\"|layers/l.toml\n");
  // A target set without a version is a schema-level finding; a missing template is a spec-level
  // one.
  EXPECT_EQ(result.error()[3].level, core::Level::schema);
  EXPECT_EQ(result.error()[0].level, core::Level::spec);

  // Without any versions at all, every set reads as version-less.
  ctx.target_set_versions.reset();
  auto again = compose_effective_config(
      TreeBuilder()
          .add("Template", "cpu", kCpuTemplate)
          .add("Targets", "routers", kTargets)
          .add(
              "Layer", "l",
              layer("telegraf", 1,
                    "[uses.u]\ntemplate = \"cpu\"\nwith = { hosts = { targets = \"routers\" } }\n"))
          .build(),
      ctx);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error()[0].code, "render.targets_unset");
}

// Covers two clashes: a layer that sets a generated component directly, and two uses that generate
// the same component. Precedence does not settle the first: layer b, with 9 against 1, still
// fails.
TEST(ComposeUses, GeneratedComponentsBelongToOneUse) {
  auto tree = TreeBuilder()
                  .add("Template", "cpu", kCpuTemplate)
                  .add("Layer", "a", layer("telegraf", 1, R"(
[instances."inputs.cpu.base".options]
percpu = false
)"))
                  .add("Layer", "b", layer("telegraf", 9, R"(
[uses.base]
template = "cpu"
)"))
                  .build();
  auto result = compose_effective_config(tree, telegraf());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      dump_diagnostics(result.error()),
      "spec.use_owned|inputs.cpu.base belongs to use base; Layer/a sets it too (change the use's parameters "
      "instead)|-\n");

  // inputs.x.y in use u and inputs.x in use u-y are both inputs.x.u-y.
  auto clash = TreeBuilder()
                   .add("Template", "t1",
                        "agentKind = \"telegraf\"\n[instances.\"inputs.x.y\".options]\na = 1\n")
                   .add("Template", "t2",
                        "agentKind = \"telegraf\"\n[instances.\"inputs.x\".options]\nb = 2\n")
                   .add("Layer", "a", layer("telegraf", 1, "[uses.u]\ntemplate = \"t1\"\n"))
                   .add("Layer", "b", layer("telegraf", 2, "[uses.u-y]\ntemplate = \"t2\"\n"))
                   .build();
  // A template instance with a name of its own gets it joined to the use name: inputs.x.y in use u
  // is inputs.x.u-y. Use u comes first and claims the id. Use u-y then finds another owner, which
  // gives the first finding, and an earlier contribution from Layer/a, which gives the second.
  // That one concerns the component and not one layer's file, so it shows "-".
  result = compose_effective_config(clash, telegraf());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      dump_diagnostics(result.error()),
      "spec.use_owned|uses u and u-y both generate inputs.x.u-y|layers/b.toml\n"
      "spec.use_owned|inputs.x.u-y belongs to use u-y; Layer/a sets it too (change the use's parameters "
      "instead)|-\n");
}

// Defining a use twice is an error, but expansion still goes on with the later layer. Only layer b
// passes the unknown parameter nope, so the second finding proves which definition was taken.
TEST(ComposeUses, UseDefinedByTwoLayersExpandsTheLaterOne) {
  auto tree =
      TreeBuilder()
          .add("Template", "cpu", kCpuTemplate)
          .add("Layer", "a",
               layer("telegraf", 1, "[uses.base]\ntemplate = \"cpu\"\nwith = { percpu = false }\n"))
          .add("Layer", "b",
               layer("telegraf", 2, "[uses.base]\ntemplate = \"cpu\"\nwith = { nope = true }\n"))
          .build();
  auto result = compose_effective_config(tree, telegraf());
  ASSERT_FALSE(result.has_value());
  // The later layer's use is the one expanded.
  EXPECT_EQ(
      dump_diagnostics(result.error()),
      "spec.use_conflict|layers a and b both define use base for this agent|layers/b.toml\n"
      "template.use|use base of layer b: the template has no parameter \"nope\"|layers/b.toml\n");
}

// A label parameter reads the host labels when the context has them, and the plain labels
// otherwise. The label is text, and the boolean type of percpu turns "true" into true.
TEST(ComposeUses, ParametersFromLabelsReadTheHostLabels) {
  auto tree =
      TreeBuilder()
          .add("Template", "cpu", kCpuTemplate)
          .add("Layer", "a",
               layer(
                   "telegraf", 1,
                   "[uses.base]\ntemplate = \"cpu\"\nwith = { percpu = { label = \"percpu\" } }\n"))
          .build();
  auto ctx = telegraf();
  ctx.labels = {{"percpu", "true"}};
  auto result = compose_effective_config(tree, ctx);
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(text(result->instances.at("inputs.cpu.base").options), R"({"percpu":true})");
  // The plain label still says "true", so the result false can only come from the host labels.
  ctx.host_labels = core::Labels{{"percpu", "false"}};
  result = compose_effective_config(tree, ctx);
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(text(result->instances.at("inputs.cpu.base").options), R"({"percpu":false})");
}

// The filled list joins the keys written in tagKeys, the layer's tags, host, and the component's
// own tags, sorted and without repeats. env is both written and a layer tag, yet appears once.
TEST(ComposeUses, TagKeyListsGetEveryTagKey) {
  auto tree = TreeBuilder()
                  .add("Template", "t", R"(agentKind = "telegraf"
[instances."inputs.exec".options]
keys = { tagKeys = ["extra", "env"] }
tags = { own = "1" }
[instances."inputs.file".options]
keys = { tagKeys = ["extra"] }
)")
                  .add("Layer", "a",
                       layer("telegraf", 1,
                             "tags = { site = \"x\", env = \"p\" }\n[uses.u]\ntemplate = \"t\"\n"))
                  .build();
  auto result = compose_effective_config(tree, telegraf());
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(text(result->instances.at("inputs.exec.u").options.at("keys")),
            R"(["env","extra","host","own","site"])");
  // The own tag of inputs.exec is missing here, which shows that one component's tags do not reach
  // another of the same use.
  EXPECT_EQ(text(result->instances.at("inputs.file.u").options.at("keys")),
            R"(["env","extra","host","site"])");
}

// For a Vector agent the tagKeys table is left as written, since expand_uses fills these lists for
// Telegraf alone.
TEST(ComposeUses, OnlyTelegrafFillsTagKeys) {
  auto tree =
      TreeBuilder()
          .add(
              "Template", "t",
              "agentKind = \"vector\"\n[instances.\"sources.file.main\".options]\nkeys = { tagKeys = [\"a\"] }\n")
          .add("Layer", "a", layer("vector", 1, "[uses.u]\ntemplate = \"t\"\n"))
          .build();
  ComposeContext ctx;
  ctx.agent_kind = AgentKind::vector;
  auto result = compose_effective_config(tree, ctx);
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(text(result->instances.at("sources.file.u-main").options),
            R"({"keys":{"tagKeys":["a"]}})");
}

}  // namespace
}  // namespace td::spec
