/*
 * Checks that the memo key changes with what a rendering reads and stays the same otherwise, and
 * that render_agent_digest reuses results by that key. The fixtures build a small object tree, one
 * set of render inputs and agent contexts, and each test varies labels or fields from there. Some
 * tests compare the key with its exact text, so a change to the layout in render_memo_key has to
 * be made here as well. Others also render both agents, to show that a difference in the key
 * stands for a difference in the output.
 */
#include "td-render/memo.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::TreeBuilder;

// Objects that select different agents: layer `base` takes vector agents with env=prod, `newer`
// takes vector agents from version 0.40 on, and `logs` takes Logstash agents. The usage needs
// desk=yes and the monitor env=prod. The attachment is for Logstash and selects everyone, which
// lets a test show that such a key still lists none. The builder is returned unbuilt so that a
// test can add to it.
TreeBuilder fleet_tree() {
  TreeBuilder b;
  b.add("Layer", "base", R"(agentKind = "vector"
precedence = 1
selector = { matchLabels = { env = "prod" } }
tagsFromLabels = { site = "site" }
)")
      .add("Layer", "newer", R"(agentKind = "vector"
precedence = 2
selector = {}
agentVersions = ">=0.40"
)")
      .add("Layer", "logs", R"(agentKind = "logstash"
precedence = 1
selector = {}
)")
      .add("Usage", "apps", R"(selector = { matchLabels = { desk = "yes" } }
interval = "5m"
port = 9100
)")
      .add("Pipeline", "central", R"(layer = "base"
[inputs.rw]
source = "rw"
profile = "prometheus-remote-write"
url = "https://c.example"
username = "u"
password = { secretRef = "db" }
senders = {}
)")
      .add("Attachment", "send", R"(pipeline = "central"
input = "rw"
selector = {}
agentKind = "logstash"
)")
      .add("Test", "t", R"(timeout = "5s"
script = "console.log(1);"
)")
      .add("Monitor", "m", R"(test = "t"
interval = "1m"
selector = { matchLabels = { env = "prod" } }
)");
  return b;
}

// Grants secret `db` to agents with env=prod. Its version 3 is the same for every agent of these
// inputs and must not show up in a key.
RenderInputs grant_inputs() {
  RenderInputs inputs;
  core::Selector prod;
  prod.match_labels.emplace("env", "prod");
  inputs.secrets.emplace("db", SecretRule{prod, false});
  inputs.secret_versions.emplace("db", 3);
  return inputs;
}

// Fields not set here keep their defaults, which is why the expected keys below begin with `-` and
// `false` fields unless a test sets one.
AgentRenderContext agent(core::AgentKind kind, core::Labels labels) {
  AgentRenderContext c;
  c.kind = kind;
  c.labels = std::move(labels);
  return c;
}

TEST(RenderMemoKey, EqualWhenNothingReadDiffers) {
  auto tree = fleet_tree().build();
  auto inputs = grant_inputs();
  // No object in the tree reads `rack`, the one label in which the two agents differ.
  auto a = agent(core::AgentKind::vector, {{"env", "prod"}, {"site", "ber"}, {"rack", "1"}});
  auto b = agent(core::AgentKind::vector, {{"env", "prod"}, {"site", "ber"}, {"rack", "2"}});
  EXPECT_EQ(render_memo_key(tree, 5, a, inputs), render_memo_key(tree, 5, b, inputs));
  // After revision and kind come the unset version, the certificate flag, the unset class and
  // connector, and the two desktop flags. The double bar is the end of the last flag and the start
  // of an empty usage list, as `desk` is not set. `newer` is absent because the agent has no
  // version, and `db` is granted through env=prod.
  EXPECT_EQ(render_memo_key(tree, 5, a, inputs),
            "5|vector|-|false|-|-|false|false||base;site=ber,|os=;arch=;|db,");
}

TEST(RenderMemoKey, ChangesWithEveryInputTheRenderingReads) {
  auto tree = fleet_tree().build();
  auto inputs = grant_inputs();
  auto base = agent(core::AgentKind::vector, {{"env", "prod"}, {"site", "ber"}});
  const auto key = render_memo_key(tree, 5, base, inputs);
  // The lambdas capture nothing, so they convert to this plain function pointer.
  struct Case {
    const char* what;
    void (*change)(AgentRenderContext&, RenderInputs&);
  };
  // Each case changes one field or label of the same base agent. Some move several parts of the
  // key at once: env=dev drops both the layer `base` and the grant on `db`, and version 0.41.0
  // fills the version field and adds `newer`.
  const Case cases[] = {
      {"label a tag reads", [](AgentRenderContext& c, RenderInputs&) { c.labels["site"] = "muc"; }},
      {"label that selects a usage",
       [](AgentRenderContext& c, RenderInputs&) { c.labels["desk"] = "yes"; }},
      {"version meeting a requirement",
       [](AgentRenderContext& c, RenderInputs&) { c.agent_version = "0.41.0"; }},
      {"certificate", [](AgentRenderContext& c, RenderInputs&) { c.certificate_bound = true; }},
      {"class", [](AgentRenderContext& c, RenderInputs&) { c.class_id = "tok"; }},
      {"class labels feed tags",
       [](AgentRenderContext& c, RenderInputs&) {
         // The class id stays unset, so the tag value is the one part that moves, from `site=ber`
         // to `site=x`.
         c.class_labels = core::Labels{{"site", "x"}};
       }},
      {"connector", [](AgentRenderContext& c, RenderInputs&) { c.connector = "k8s"; }},
      {"admin desktop", [](AgentRenderContext& c, RenderInputs&) { c.admin_desktop = true; }},
      {"grant lost", [](AgentRenderContext& c, RenderInputs&) { c.labels["env"] = "dev"; }},
      {"platform", [](AgentRenderContext& c, RenderInputs&) { c.labels["os"] = "windows"; }},
      {"architecture", [](AgentRenderContext& c, RenderInputs&) { c.labels["arch"] = "arm64"; }},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so that one change cannot hide the lack of effect of the next.
    auto context = base;
    auto changed_inputs = inputs;
    c.change(context, changed_inputs);
    EXPECT_NE(render_memo_key(tree, 5, context, changed_inputs), key) << c.what;
  }
  // The revision is an argument of its own and part of neither struct, so it is checked outside
  // the table.
  EXPECT_NE(render_memo_key(tree, 6, base, inputs), key) << "revision";
}

// A layer's uses add the labels their label references and targets
// clauses read, with the values the class gives a class instance; other
// labels, and what the render inputs give every agent alike, leave it.
TEST(RenderMemoKey, UsesAddTheLabelsTheyRead) {
  auto tree = TreeBuilder()
                  .add("Layer", "web", R"(agentKind = "vector"
precedence = 1
selector = {}
[uses.probe]
template = "probe"
with = { region = { label = "region" }, hosts = { targets = "fleet", where = { zone = { label = "zone" } } } }
)")
                  .build();
  // No secrets, so the keys below end with the bare bar that opens the grant list.
  RenderInputs inputs;
  auto a = agent(core::AgentKind::vector, {{"region", "eu"}, {"rack", "1"}});
  auto b = agent(core::AgentKind::vector, {{"region", "eu"}, {"rack", "2"}});
  EXPECT_EQ(render_memo_key(tree, 1, a, inputs), render_memo_key(tree, 1, b, inputs));
  EXPECT_EQ(render_memo_key(tree, 1, a, inputs),
            R"(1|vector|-|false|-|-|false|false||web["zone",null]["region","eu"],|os=;arch=;|)");
  // The pair turns from `["zone",null]` into `["zone","z1"]`, so a label that appears counts as
  // much as one that changes.
  b.labels["zone"] = "z1";
  EXPECT_NE(render_memo_key(tree, 1, a, inputs), render_memo_key(tree, 1, b, inputs));

  // A target set's new version is the same for every agent of the inputs.
  auto versioned = inputs;
  // The versions are optional and must be created before one can be set.
  versioned.composition_extras.target_set_versions.emplace();
  versioned.composition_extras.target_set_versions->set("fleet", 4, {});
  EXPECT_EQ(render_memo_key(tree, 1, a, versioned), render_memo_key(tree, 1, a, inputs));

  // The agent's own region is still `eu`, but the pair reads `us` from the class labels, and the
  // class id fills its own field.
  auto member = a;
  member.class_id = "tok";
  member.class_labels = core::Labels{{"region", "us"}};
  EXPECT_EQ(render_memo_key(tree, 1, member, inputs),
            R"(1|vector|-|false|tok|-|false|false||web["zone",null]["region","us"],|os=;arch=;|)");
}

// Composition selects layers by the agent's own labels, also for a class
// instance, so the key does too: two instances of one class that a layer's
// selector tells apart render differently and must not share a key.
TEST(RenderMemoKey, LayerSelectorsReadTheAgentsOwnLabelsAsComposition) {
  auto tree = TreeBuilder()
                  .add("Layer", "base",
                       "precedence = 1\nagentKind = \"vector\"\nselector = {}\n"
                       "[instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\n"
                       "uri = \"https://x\"\n"
                       "[instances.\"sources.stdin.in\"]\noptions = {}\n")
                  .add("Layer", "prod",
                       "precedence = 2\nagentKind = \"vector\"\n"
                       "selector = { matchLabels = { env = \"prod\" } }\n"
                       "[instances.\"sinks.http.out\".options]\nuri = \"https://prod\"\n")
                  .build();
  RenderInputs inputs;
  // Both instances get the same class id and class labels and differ in their own labels alone. If
  // selectors read the class labels, both would see env=dev and get equal keys.
  auto member = [](core::Labels own) {
    auto c = agent(core::AgentKind::vector, std::move(own));
    c.class_id = "tok";
    c.class_labels = core::Labels{{"env", "dev"}};
    return c;
  };
  // This one matches both layers, so its key lists `base,prod,`. The other one lists just `base,`.
  const auto in_prod = member({{"env", "prod"}});
  const auto elsewhere = member({{"env", "dev"}});
  auto first = render_for_agent_kind(tree, in_prod, inputs, "https://td.example/");
  auto second = render_for_agent_kind(tree, elsewhere, inputs, "https://td.example/");
  // ASSERT ends the test here on a failed rendering, before the content is read below.
  ASSERT_TRUE(first.has_value()) << td::testing::dump_diagnostics(first.error());
  ASSERT_TRUE(second.has_value()) << td::testing::dump_diagnostics(second.error());
  EXPECT_NE(first->content, second->content);
  EXPECT_NE(render_memo_key(tree, 1, in_prod, inputs), render_memo_key(tree, 1, elsewhere, inputs));
}

// What a renderer reads of the agent's labels besides the objects they
// select tells two agents apart: a Windows agent's paths, the telemetry
// selector, the inventory's host name as Telegraf's host tag.
TEST(RenderMemoKey, WhatTheRenderersReadOfTheLabelsIsInTheKey) {
  struct Case {
    const char* what;
    core::AgentKind kind;
    const char* settings;  // a Settings object's spec, or empty
    core::Labels a;
    core::Labels b;
  };
  // The keys differ in `os=linux` against `os=windows`, in `telemetry;` against `no-telemetry;`,
  // and in `host.name=web-01;` against `host.name=web-02;`.
  const Case cases[] = {
      {"vector on windows", core::AgentKind::vector, "", {{"os", "linux"}}, {{"os", "windows"}}},
      {"vector telemetry selector", core::AgentKind::vector,
       "[telemetry]\nselector = { matchLabels = { env = \"prod\" } }\n", {{"env", "prod"}},
       {{"env", "dev"}}},
      {"telegraf inventory host tag", core::AgentKind::telegraf,
       "hostTag = \"inventory\"\n", {{"host.name", "web-01"}},
       {{"host.name", "web-02"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TreeBuilder builder;
    const bool vector = c.kind == core::AgentKind::vector;
    // A minimal layer that selects every agent of the kind, so that there is something to render
    // and the layer part of both keys is equal.
    builder.add("Layer", "base",
                vector ? "precedence = 1\nagentKind = \"vector\"\nselector = {}\n"
                         "[instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\n"
                         "uri = \"https://x\"\n"
                         "[instances.\"sources.stdin.in\"]\noptions = {}\n"
                       : "precedence = 1\nagentKind = \"telegraf\"\nselector = {}\n"
                         "[instances.\"inputs.cpu\"]\noptions = {}\n");
    // An empty text means the case needs no Settings object. Otherwise the object is named after
    // the kind.
    if (*c.settings) builder.add("Settings", vector ? "vector" : "telegraf", c.settings);
    auto tree = builder.build();
    RenderInputs inputs;
    const auto a = agent(c.kind, c.a);
    const auto b = agent(c.kind, c.b);
    auto first = render_for_agent_kind(tree, a, inputs, "https://td.example/");
    auto second = render_for_agent_kind(tree, b, inputs, "https://td.example/");
    ASSERT_TRUE(first.has_value()) << td::testing::dump_diagnostics(first.error());
    ASSERT_TRUE(second.has_value()) << td::testing::dump_diagnostics(second.error());
    // Checked before the keys: if the outputs were equal, differing keys would prove nothing.
    EXPECT_NE(first->content, second->content);
    EXPECT_NE(render_memo_key(tree, 1, a, inputs), render_memo_key(tree, 1, b, inputs));
  }
}

TEST(RenderMemoKey, KindsReadOnlyTheirOwnObjects) {
  auto tree = fleet_tree().build();
  // The precedence and an added `zone` tag differ from the fleet tree. A vector agent that matches
  // `base` would get another key from the new tag.
  auto changed = fleet_tree()
                     .add("Layer", "base", R"(agentKind = "vector"
precedence = 9
selector = { matchLabels = { env = "prod" } }
tagsFromLabels = { site = "site", zone = "zone" }
)")
                     .build();
  auto inputs = grant_inputs();
  // `zone` is set so that its value would show if this kind read layers.
  auto host = agent(core::AgentKind::taldrin_agent, {{"env", "prod"}, {"zone", "z"}});
  EXPECT_EQ(render_memo_key(tree, 1, host, inputs), render_memo_key(changed, 1, host, inputs));
  // `m,` is the monitor selected by env=prod. The two bars after it open the empty usage list and
  // the grant list.
  EXPECT_EQ(render_memo_key(tree, 1, host, inputs),
            "1|taldrin-agent|-|false|-|-|false|false|m,||db,");

  // A Logstash agent's key lists no attachments.
  auto logstash = agent(core::AgentKind::logstash, {});
  // The agent has no labels, so neither the usage nor the grant on `db` applies.
  EXPECT_EQ(render_memo_key(tree, 1, logstash, inputs),
            "1|logstash|-|false|-|-|false|false||logs,|os=;arch=;|");
  // A version requirement leaves the layer out for an agent without a version.
  auto unversioned = agent(core::AgentKind::vector, {});
  EXPECT_EQ(render_memo_key(tree, 1, unversioned, inputs), "1|vector|-|false|-|-|false|false|||os=;arch=;|");
  // 0.40.1 meets `>=0.40`, so `newer` joins the key. `base` stays out for want of env=prod.
  unversioned.agent_version = "0.40.1";
  EXPECT_EQ(render_memo_key(tree, 1, unversioned, inputs),
            "1|vector|0.40.1|false|-|-|false|false||newer,|os=;arch=;|");
}

TEST(RenderAgentDigest, MemoizesPerTagAndKeepsOneArtifactPerText) {
  auto tree = fleet_tree().build();
  auto inputs = grant_inputs();
  ImpactDigestState state;
  auto a = agent(core::AgentKind::taldrin_agent, {{"env", "prod"}});
  // The label `other` is read by nothing, so this agent shares the key of the first under tag `b`.
  auto b = agent(core::AgentKind::taldrin_agent, {{"env", "prod"}, {"other", "1"}});
  auto first = render_agent_digest(state, tree, a, inputs, "b");
  auto second = render_agent_digest(state, tree, b, inputs, "b");
  auto after = render_agent_digest(state, tree, a, inputs, "a");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*first, *second);
  // Three calls give two entries, one for tag `b` and one for tag `a`. Both rendered the same
  // text, hence the single artifact.
  EXPECT_EQ(state.memo.size(), 2u);
  EXPECT_EQ(state.artifacts.size(), 1u);

  // Failures are memoized too.
  auto vector = agent(core::AgentKind::vector, {});
  // A table without renderers makes the rendering fail for this kind.
  RendererTable empty;
  EXPECT_FALSE(render_agent_digest(state, tree, vector, inputs, "b", empty).has_value());
  // Served from the memo with the stored diagnostics. The two failing calls add one entry, which
  // takes the count from 2 to 3.
  auto again = render_agent_digest(state, tree, vector, inputs, "b", empty);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error()[0].code, "render.unsupported_kind");
  EXPECT_EQ(state.memo.size(), 3u);
}

}  // namespace
}  // namespace td::render
