/*
 * Composes small trees and checks the outcome from the outside. TreeBuilder turns TOML text into a
 * SpecTree, the context helper describes the agent, and compose_ok or compose_errors runs the
 * composition for the expected outcome. Options and tags are compared as JSON text, so key order
 * counts as well. Problems are compared as dumped lines of code, message and file, where "-"
 * stands for no file, and the order of the lines is part of the expectation.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "td-core/json_read.hpp"
#include "td-core/json_write.hpp"
#include "td-spec/compose/effective.hpp"
#include "testing/spec_compose.hpp"

namespace td::spec {
namespace {

using core::AgentKind;
using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

std::string text(const boost::json::value& value) { return core::to_json_text(value); }
// Dereferences the read result at once, so the text must be valid JSON.
boost::json::value val(std::string_view t) { return *core::read_json(t); }

ComposeContext context(AgentKind kind, core::Labels labels = {}) {
  ComposeContext c;
  c.agent_kind = kind;
  c.labels = std::move(labels);
  return c;
}

// The layer spec body for a kind and precedence, with extra lines.
std::string layer(std::string_view kind, int precedence, std::string_view rest = "") {
  // The caller's lines go last because a TOML table header claims the keys after it: an
  // [instances...] table placed earlier would swallow precedence and selector. For the same
  // reason, top-level keys in `rest` must come before its first table.
  return "agentKind = \"" + std::string(kind) + "\"\nprecedence = " + std::to_string(precedence) +
         "\nselector = {}\n" + std::string(rest);
}

// After a failure the diagnostics are printed and an empty configuration is returned, so the
// calling test goes on with its other expectations.
EffectiveConfig compose_ok(const SpecTree& tree, const ComposeContext& c) {
  auto result = compose_effective_config(tree, c);
  EXPECT_TRUE(result.has_value()) << (result ? "" : dump_diagnostics(result.error()));
  return result ? std::move(*result) : EffectiveConfig{};
}

// An unexpected success is recorded as a failure and gives an empty text.
std::string compose_errors(const SpecTree& tree, const ComposeContext& c) {
  auto result = compose_effective_config(tree, c);
  EXPECT_FALSE(result.has_value());
  return result ? std::string() : dump_diagnostics(result.error());
}

// Joins the names in application order, so one comparison covers both which layers apply and how
// they are sorted.
std::string layer_names(const EffectiveConfig& config) {
  std::string out;
  for (const auto& l : config.layers) out += (out.empty() ? "" : ",") + l.name;
  return out;
}

// No layer, route or attachment is not an error: the phases run over nothing and leave each field
// empty.
TEST(Compose, EmptyTreeGivesEmptyConfiguration) {
  auto config = compose_ok(SpecTree{}, context(AgentKind::telegraf));
  EXPECT_TRUE(config.layers.empty());
  EXPECT_TRUE(config.tags.empty());
  EXPECT_TRUE(config.instances.empty());
  EXPECT_TRUE(config.routes.empty());
  EXPECT_TRUE(config.uses.empty());
  EXPECT_TRUE(config.secrets.empty());
  EXPECT_FALSE(config.upgrade_to);
  EXPECT_FALSE(config.attachment);
}

// Precedence sorts first, so z-low at -5 leads despite its name. The three layers at 10 are added
// as b, a, ab and must come out by name as a, ab, b. The vector layer is refused for its kind in
// each row.
TEST(Compose, SelectsLayersByKindSelectorAndVersionAndOrdersThem) {
  auto tree =
      TreeBuilder()
          .add("Layer", "z-low", layer("telegraf", -5))
          .add("Layer", "b", layer("telegraf", 10))
          .add("Layer", "a", layer("telegraf", 10))
          .add("Layer", "ab", layer("telegraf", 10))
          .add("Layer", "vector", layer("vector", 1))
          .add(
              "Layer", "prod",
              "agentKind = \"telegraf\"\nprecedence = 3\nselector = { matchLabels = { env = \"prod\" } }\n")
          .add("Layer", "v1x", layer("telegraf", 4, "agentVersions = \">=1.2, <2\"\n"))
          .build();
  struct Case {
    core::Labels labels;
    std::optional<std::string> version;
    std::string_view layers;
  };
  // The second row meets both conditions and puts prod (3) before v1x (4); it also shows that a
  // version may begin with "v". Version 2.0.0 lies outside "<2", and a text that is no version
  // matches no range without causing an error.
  const Case cases[] = {
      {{}, std::nullopt, "z-low,a,ab,b"},  // a version range never applies without a version
      {{{"env", "prod"}}, "v1.3", "z-low,prod,v1x,a,ab,b"},
      {{{"env", "dev"}}, "1.2", "z-low,v1x,a,ab,b"},
      {{}, "2.0.0", "z-low,a,ab,b"},
      {{}, "not a version", "z-low,a,ab,b"},
  };
  for (const auto& c : cases) {
    auto ctx = context(AgentKind::telegraf, c.labels);
    ctx.agent_version = c.version;
    auto config = compose_ok(tree, ctx);
    EXPECT_EQ(layer_names(config), c.layers) << c.version.value_or("(none)");
  }
  auto config = compose_ok(tree, context(AgentKind::telegraf));
  // The applied layer carries its file path and its negative precedence unchanged.
  EXPECT_EQ(config.layers[0], (AppliedLayer{"z-low", "layers/z-low.toml", -5}));
}

// Base sets two components; web changes one option of the first and removes the second. Options
// merge key by key, so percpu survives from base although web does not mention it.
TEST(Compose, LaterLayersWinAndProvenanceNamesEveryContribution) {
  auto tree = TreeBuilder()
                  .add("Layer", "base", layer("telegraf", 1, R"(
[instances."inputs.cpu".options]
percpu = true
totalcpu = false
[instances."inputs.mem".options]
x = 1
)"))
                  .add("Layer", "web", layer("telegraf", 5, R"(
[instances."inputs.cpu".options]
totalcpu = true
[instances."inputs.mem"]
ensure = "absent"
)"))
                  .build();
  auto config = compose_ok(tree, context(AgentKind::telegraf));
  ASSERT_EQ(config.instances.size(), 1u);  // inputs.mem was removed
  const auto& cpu = config.instances.at("inputs.cpu");
  EXPECT_EQ(text(cpu.options), R"({"percpu":true,"totalcpu":true})");
  ASSERT_EQ(cpu.origins.size(), 2u);
  // Origins stand in order of application, so web is second. Its precedence is kept with it.
  EXPECT_EQ(*cpu.origins[1], (Origin{"Layer/web", "layers/web.toml", std::nullopt, 5}));
  const auto& total = cpu.provenance.at(OptionPath{"totalcpu"});
  // The overridden value stays in the history: the entries run from the first setting to the last,
  // and the last one is the value in effect.
  ASSERT_EQ(total.size(), 2u);
  EXPECT_EQ(total[0].origin->object, "Layer/base");
  EXPECT_EQ(total[0].origin->precedence, 1);
  EXPECT_EQ(text(*total[0].value), "false");
  EXPECT_EQ(total[1].origin->object, "Layer/web");
  EXPECT_EQ(text(*total[1].value), "true");
}

// Both layers at 7 give inputs.cpu the same options and are still a tie, because instances are
// tied by key alone. For tags the values count: env agrees and is not reported, site differs and
// is. Layer c stands at 8 and overrides both without a tie.
TEST(Compose, PrecedenceTies) {
  auto tree = TreeBuilder()
                  .add("Layer", "a", layer("telegraf", 7, R"(tags = { env = "prod", site = "x" }
[instances."inputs.cpu".options]
x = 1
)"))
                  .add("Layer", "b", layer("telegraf", 7, R"(tags = { env = "prod", site = "y" }
[instances."inputs.cpu".options]
x = 1
[instances."inputs.disk".options]
)"))
                  .add("Layer", "c", layer("telegraf", 8, R"(tags = { site = "z" }
[instances."inputs.cpu".options]
x = 2
)"))
                  .build();
  // An equal value at one precedence is no tie.
  EXPECT_EQ(compose_errors(tree, context(AgentKind::telegraf)),
            "spec.precedence_tie|layers a and b both set inputs.cpu at precedence 7|layers/b.toml\n"
            "spec.precedence_tie|layers a and b both set tag site at precedence 7|layers/b.toml\n");

  // Each layer is compared with the one just before it at the same precedence. So b ties with a, c
  // agrees with b, and d ties with c rather than with a or b. Layer e is alone at 9 and ties with
  // none.
  auto upgrades = TreeBuilder()
                      .add("Layer", "a", layer("elastic-agent", 7, "upgradeTo = \"8.1.0\"\n"))
                      .add("Layer", "b", layer("elastic-agent", 7, "upgradeTo = \"8.2.0\"\n"))
                      .add("Layer", "c", layer("elastic-agent", 7, "upgradeTo = \"8.2.0\"\n"))
                      .add("Layer", "d", layer("elastic-agent", 7, "upgradeTo = \"8.2.1\"\n"))
                      .add("Layer", "e", layer("elastic-agent", 9, "upgradeTo = \"9.0.0\"\n"))
                      .build();
  EXPECT_EQ(
      compose_errors(upgrades, context(AgentKind::elastic_agent)),
      "spec.precedence_tie|layers a and b both set upgradeTo at precedence 7|layers/b.toml\n"
      "spec.precedence_tie|layers c and d both set upgradeTo at precedence 7|layers/d.toml\n");
}

TEST(Compose, EqualSettingsAtOnePrecedenceAreNoTie) {
  auto tree =
      TreeBuilder()
          .add("Layer", "a",
               layer("elastic-agent", 7, "upgradeTo = \"8.1.0\"\ntags = { env = \"prod\" }\n"))
          .add("Layer", "b",
               layer("elastic-agent", 7, "upgradeTo = \"8.1.0\"\ntags = { env = \"prod\" }\n"))
          .build();
  auto config = compose_ok(tree, context(AgentKind::elastic_agent));
  ASSERT_TRUE(config.upgrade_to);
  // The target names b although a set the same value first, because the last layer to set it is
  // recorded.
  EXPECT_EQ(*config.upgrade_to, (UpgradeTarget{"8.1.0", "b", "layers/b.toml", 7}));
  // Agreement does not shorten the history: both layers have an entry.
  EXPECT_EQ(config.tag_provenance.at("env").size(), 2u);
}

// Layer b sets site again, which changes the value but not the position, while its new tag role
// goes to the end. The label "missing" is not on the agent, so dc must appear neither among the
// tags nor in the provenance.
TEST(Compose, TagsKeepFirstPlaceAndLastValue) {
  auto tree =
      TreeBuilder()
          .add("Layer", "a", layer("telegraf", 1, R"(tags = { site = "x", env = "dev" }
tagsFromLabels = { zone = "topology.zone", dc = "missing" }
)"))
          .add("Layer", "b", layer("telegraf", 2, "tags = { role = \"web\", site = \"y\" }\n"))
          .build();
  auto ctx = context(AgentKind::telegraf, {{"topology.zone", "agent-zone"}});
  auto config = compose_ok(tree, ctx);
  // Tables are read in key order: env, site, then the labels' tags, then b's.
  EXPECT_EQ(text(config.tags), R"({"env":"dev","site":"y","zone":"agent-zone","role":"web"})");
  ASSERT_EQ(config.tag_provenance.at("site").size(), 2u);
  EXPECT_EQ(config.tag_provenance.at("site")[0].origin->object, "Layer/a");
  EXPECT_EQ(text(*config.tag_provenance.at("site")[1].value), "\"y\"");
  EXPECT_FALSE(config.tag_provenance.contains("dc"));

  // Host labels stand in for the agent's labels in tags from labels.
  ctx.host_labels = core::Labels{{"topology.zone", "host-zone"}};
  // The agent's own label still says "agent-zone"; the host labels take its place for this lookup.
  config = compose_ok(tree, ctx);
  EXPECT_EQ(text(config.tags.at("zone")), "\"host-zone\"");
}

TEST(Compose, RoutesBecomeOutputs) {
  // Layer a attaches four routes: main is usable, inputs-only is of the right kind but names an
  // input plugin, nope does not exist and vec belongs to another agent kind. Only the last two are
  // problems, reported in the order of the list.
  auto tree =
      TreeBuilder()
          .add("Route", "main", R"(agentKind = "telegraf"
[output]
plugin = "outputs.http"
options = { url = "https://a.example", timeout = "5s" }
)",
               "", "net")
          .add("Route", "inputs-only",
               "agentKind = \"telegraf\"\noutput = { plugin = \"inputs.foo\" }\n")
          .add("Route", "vec", "agentKind = \"vector\"\noutput = { plugin = \"sinks.loki\" }\n")
          .add("Layer", "a",
               layer("telegraf", 1, R"(routes = ["main", "inputs-only", "nope", "vec"])"))
          .add("Layer", "b", layer("telegraf", 2, R"(routes = ["main"]
[instances."outputs.http.main".options]
timeout = "10s"
)"))
          .build();
  EXPECT_EQ(compose_errors(tree, context(AgentKind::telegraf)),
            "spec.unknown_route|layer a attaches unknown route nope|layers/a.toml\n"
            "spec.kind_mismatch|route \"vec\" is not of agent kind telegraf|layers/a.toml\n");
  // The layer's file places them, and no key path inside it.
  auto composed = compose_effective_config(tree, context(AgentKind::telegraf));
  // An ASSERT, since the loop below reads the error.
  ASSERT_FALSE(composed);
  for (const auto& d : composed.error()) {
    EXPECT_EQ(d.level, core::Level::spec) << d.message;
    EXPECT_EQ(d.path, std::nullopt) << d.message;
  }

  // The same tree without the two refused routes, so the composed outputs can be looked at.
  auto fixed = TreeBuilder()
                   .add("Route", "main", R"(agentKind = "telegraf"
[output]
plugin = "outputs.http"
options = { url = "https://a.example", timeout = "5s" }
)",
                        "", "net")
                   .add("Route", "inputs-only",
                        "agentKind = \"telegraf\"\noutput = { plugin = \"inputs.foo\" }\n")
                   .add("Layer", "a", layer("telegraf", 1, R"(routes = ["main", "inputs-only"])"))
                   .add("Layer", "b", layer("telegraf", 2, R"(routes = ["main"]
[instances."outputs.http.main".options]
timeout = "10s"
)"))
                   .build();
  auto config = compose_ok(fixed, context(AgentKind::telegraf));
  // Two layers attach main, yet it is listed once. The route with the input plugin is listed too,
  // although it gives no component.
  ASSERT_EQ(config.routes.size(), 2u);
  const auto& main = config.routes.at("main");
  EXPECT_EQ(main.file, "routes/main.toml");
  EXPECT_EQ(main.owner, "net");
  // The recorded output keeps the route's own timeout of 5s; the change made by layer b shows only
  // in the instance.
  EXPECT_EQ(text(main.output),
            R"({"options":{"timeout":"5s","url":"https://a.example"},"plugin":"outputs.http"})");
  ASSERT_EQ(config.instances.size(), 1u);  // the input plugin route gives no component
  const auto& out = config.instances.at("outputs.http.main");
  // The route contributes before the layers, so the 10s of layer b wins while the url comes
  // through from the route.
  EXPECT_EQ(text(out.options), R"({"timeout":"10s","url":"https://a.example"})");
  ASSERT_EQ(out.origins.size(), 2u);  // attached twice, contributed once
  // A route has no precedence of its own, hence the empty field.
  EXPECT_EQ(*out.origins[0],
            (Origin{"Route/main", "routes/main.toml", std::nullopt, std::nullopt}));
  EXPECT_EQ(out.origins[1]->object, "Layer/b");
}

TEST(Compose, AlloyRouteIdAndElasticRouteSecrets) {
  // An alloy label may hold only a-z, 0-9 and "_", so the route name main-out must become main_out
  // in the component key. The route gives no options, which leaves an empty object.
  auto tree =
      TreeBuilder()
          .add("Route", "main-out", "agentKind = \"alloy\"\noutput = { plugin = \"loki.write\" }\n")
          .add("Layer", "a", layer("alloy", 1, R"(routes = ["main-out"])"))
          .build();
  auto config = compose_ok(tree, context(AgentKind::alloy));
  EXPECT_TRUE(config.instances.contains("loki.write.main_out"));
  EXPECT_EQ(text(config.instances.at("loki.write.main_out").options), "{}");

  // Secrets named in an elastic route's output are checked as well, including one inside a list.
  // ES_KEY is declared and ES_HOST is not, so exactly one finding is expected.
  auto elastic = TreeBuilder()
                     .add("Route", "es", R"(agentKind = "elastic-agent"
output = { type = "elasticsearch", api_key = { secretRef = "ES_KEY" }, hosts = [{ secretRef = "ES_HOST" }] }
)")
                     .add("Layer", "a", layer("elastic-agent", 1, R"(routes = ["es"]
[instances."inputs.logs".options]
type = "filestream"
)"))
                     .secret("ES_KEY")
                     .build();
  EXPECT_EQ(compose_errors(elastic, context(AgentKind::elastic_agent)),
            "spec.unknown_secret|secret ES_HOST does not exist|-\n");
}

// The published input that the attachment tests send to. It accepts only senders labelled env =
// "prod", so an agent needs that label on top of whatever the attachment's own selector asks for.
constexpr std::string_view kPipeline = R"(layer = "receivers"
[inputs.remote]
source = "prom_in"
profile = "prometheus-remote-write"
url = "https://recv.example/write"
username = "sender"
password = { secretRef = "PROM" }
senders = { matchLabels = { env = "prod" } }
)";

TEST(Compose, AttachmentOutputs) {
  // Only one of the three attachments may apply to the telegraf agent: "off" matches by selector
  // but is not enabled, and "alloy-one" is for the other agent kind.
  auto tree = TreeBuilder()
                  .add("Pipeline", "metrics", kPipeline)
                  .secret("PROM")
                  .add("Attachment", "hosts", R"(agentKind = "telegraf"
pipeline = "metrics"
input = "remote"
selector = { matchLabels = { role = "web" } }
measurements = ["cpu", "mem"]
enabled = true
)")
                  .add("Attachment", "off", R"(pipeline = "metrics"
input = "remote"
selector = {}
)")
                  .add("Attachment", "alloy-one", R"(agentKind = "alloy"
pipeline = "metrics"
input = "remote"
selector = {}
enabled = true
)")
                  .build();
  auto config = compose_ok(tree, context(AgentKind::telegraf, {{"role", "web"}, {"env", "prod"}}));
  ASSERT_TRUE(config.attachment);
  EXPECT_EQ(*config.attachment,
            (AppliedAttachment{"hosts", "attachments/hosts.toml", "metrics", "remote"}));
  ASSERT_TRUE(config.instances.contains("outputs.http.hosts"));
  const auto& out = config.instances.at("outputs.http.hosts");
  // The url, user name and password come from the pipeline's input, and namepass from the
  // attachment's measurements. The password stays a secretRef and is not resolved here.
  EXPECT_EQ(
      text(out.options),
      R"({"url":"https://recv.example/write","method":"POST","data_format":"prometheusremotewrite",)"
      R"("username":"sender","password":{"secretRef":"PROM"},"headers":{"Content-Type":"application/x-protobuf",)"
      R"("Content-Encoding":"snappy","X-Prometheus-Remote-Write-Version":"0.1.0"},"namepass":["cpu","mem"]})");
  EXPECT_EQ(out.origins[0]->object, "Attachment/hosts");
  // Like a route, an attachment contributes without a precedence.
  EXPECT_FALSE(out.origins[0]->precedence);
  EXPECT_EQ(config.secrets, (std::set<std::string, std::less<>>{"PROM"}));
  EXPECT_TRUE(config.layers.empty());  // an attachment needs no layer

  auto alloy = compose_ok(tree, context(AgentKind::alloy, {{"env", "prod"}}));
  ASSERT_TRUE(alloy.attachment);
  // The same input takes a different shape for alloy, with the credentials nested under
  // endpoint.basic_auth. The key again has "_" where the attachment's name has "-".
  EXPECT_EQ(text(alloy.instances.at("prometheus.remote_write.alloy_one").options),
            R"({"endpoint":{"url":"https://recv.example/write","basic_auth":{"username":"sender",)"
            R"("password":{"secretRef":"PROM"}}}})");

  // The selector or the input's senders not matching: silently ignored.
  for (const core::Labels& labels :
       {core::Labels{{"env", "prod"}}, core::Labels{{"role", "web"}}}) {
    auto none = compose_ok(tree, context(AgentKind::telegraf, labels));
    EXPECT_FALSE(none.attachment);
    EXPECT_TRUE(none.instances.empty());
  }
  // Other kinds never look at attachments.
  auto vector = compose_ok(tree, context(AgentKind::vector, {{"role", "web"}, {"env", "prod"}}));
  EXPECT_FALSE(vector.attachment);
}

// Five enabled attachments select this agent. Two point at a pipeline or an input that does not
// exist, and each is reported with its own file. The other three are all valid, which is a problem
// of its own because one agent may send through one attachment.
TEST(Compose, AttachmentRefusals) {
  auto tree =
      TreeBuilder()
          .add("Pipeline", "metrics", kPipeline)
          .secret("PROM")
          .add("Attachment", "b-second",
               "pipeline = \"metrics\"\ninput = \"remote\"\nselector = {}\nenabled = true\n")
          .add("Attachment", "a-first",
               "pipeline = \"metrics\"\ninput = \"remote\"\nselector = {}\nenabled = true\n")
          .add("Attachment", "c-third",
               "pipeline = \"metrics\"\ninput = \"remote\"\nselector = {}\nenabled = true\n")
          .add("Attachment", "lost",
               "pipeline = \"metrics\"\ninput = \"other\"\nselector = {}\nenabled = true\n")
          .add("Attachment", "gone",
               "pipeline = \"nope\"\ninput = \"remote\"\nselector = {}\nenabled = true\n")
          .build();
  // The finding about several attachments lists their names in sorted order, not in the order they
  // were added, and names no file because it concerns them all.
  EXPECT_EQ(
      compose_errors(tree, context(AgentKind::telegraf, {{"env", "prod"}})),
      "attachment.unknown_input|attachment gone: pipeline nope publishes no input remote|attachments/gone.toml\n"
      "attachment.unknown_input|attachment lost: pipeline metrics publishes no input other|attachments/lost.toml\n"
      "attachment.several|attachments a-first, b-second, c-third all send from this agent; one may|-\n");
}

TEST(Compose, AttachmentContract) {
  // Builds a tree with one valid attachment named ship and one layer. The layer's instance key is
  // the one generated for the attachment, so the layer's options merge into the generated output.
  auto base = [](std::string_view kind, std::string_view layer_text) {
    return TreeBuilder()
        .add("Pipeline", "metrics", kPipeline)
        .secret("PROM")
        .add("Attachment", "ship",
             "agentKind = \"" + std::string(kind) +
                 "\"\npipeline = \"metrics\"\ninput = \"remote\"\nselector = {}\nenabled = true\n")
        .add("Layer", "web", layer(kind, 3, layer_text))
        .build();
  };
  auto ctx = [](AgentKind kind) { return context(kind, {{"env", "prod"}}); };
  struct Case {
    std::string_view kind;
    AgentKind agent;
    std::string_view layer;
    std::string_view errors;
  };
  // Options the published input does not decide may be changed: namepass and timeout for telegraf,
  // endpoint.name and endpoint.queue for alloy. The url, the credentials and the headers may not.
  // For headers even a new name such as X-Mine is refused, and each header gets its own finding
  // with its full path.
  const Case cases[] = {
      {"telegraf", AgentKind::telegraf,
       "[instances.\"outputs.http.ship\".options]\nnamepass = [\"x\"]\ntimeout = \"5s\"\n", ""},
      {"telegraf", AgentKind::telegraf,
       "[instances.\"outputs.http.ship\".options]\nurl = \"https://evil\"\n",
       "attachment.contract|Layer/web sets url of attachment ship, which its published input decides|-\n"},
      {"telegraf", AgentKind::telegraf,
       "[instances.\"outputs.http.ship\".options]\nheaders = { Content-Type = \"text/plain\", X-Mine = \"1\" }\n",
       "attachment.contract|Layer/web sets headers.Content-Type of attachment ship, which its published input decides|-\n"
       "attachment.contract|Layer/web sets headers.X-Mine of attachment ship, which its published input decides|-\n"},
      {"alloy", AgentKind::alloy,
       "[instances.\"prometheus.remote_write.ship\".options]\nendpoint = { name = \"x\", queue = { a = 1 } }\n",
       ""},
      {"alloy", AgentKind::alloy,
       "[instances.\"prometheus.remote_write.ship\".options]\nendpoint = { basic_auth = { username = \"me\" } }\n",
       "attachment.contract|Layer/web sets endpoint.basic_auth.username of attachment ship, which its published input "
       "decides|-\n"},
  };
  for (const auto& c : cases) {
    auto tree = base(c.kind, c.layer);
    auto result = compose_effective_config(tree, ctx(c.agent));
    // An empty text in the table means that composition must succeed.
    if (c.errors.empty()) {
      EXPECT_TRUE(result.has_value())
          << c.layer << (result ? "" : dump_diagnostics(result.error()));
    } else {
      ASSERT_FALSE(result.has_value()) << c.layer;
      EXPECT_EQ(dump_diagnostics(result.error()), c.errors);
      // These findings are of the schema level, unlike the spec level of the route findings above.
      EXPECT_EQ(result.error()[0].level, core::Level::schema);
    }
  }
}

TEST(Compose, ElasticOutputSelection) {
  // The routes line must stand before the instance tables, or TOML would read it as part of one.
  // Each tree also has the component agent.monitoring, which is not an input and must not be asked
  // for an output.
  auto tree_with = [](std::string_view routes, std::string_view options) {
    return TreeBuilder()
        .add("Route", "es",
             "agentKind = \"elastic-agent\"\noutput = { type = \"elasticsearch\" }\n")
        .add("Route", "ls", "agentKind = \"elastic-agent\"\noutput = { type = \"logstash\" }\n")
        .add("Layer", "a",
             layer("elastic-agent", 1,
                   "routes = " + std::string(routes) + "\n[instances.\"inputs.logs\".options]\n" +
                       std::string(options) +
                       "\n[instances.\"agent.monitoring\".options]\nenabled = true\n"))
        .build();
  };
  struct Case {
    std::string_view routes;
    std::string_view options;
    std::string_view errors;
  };
  // With exactly one route attached an input need not choose. With none or two it must, and the
  // message gives the count. Names may come from use_output or from the list use_outputs; each
  // unknown name in the list is reported separately, and a value that is not text is refused for
  // its form.
  const Case cases[] = {
      {R"(["es"])", "", ""},
      {R"(["es", "ls"])", "use_output = \"ls\"", ""},
      {R"(["es", "ls"])", "use_outputs = [\"ls\", \"es\"]", ""},
      {"[]", "",
       "elastic.use_output|input inputs.logs needs use_output: 0 routes are attached|-\n"},
      {R"(["es", "ls"])", "",
       "elastic.use_output|input inputs.logs needs use_output: 2 routes are attached|-\n"},
      {R"(["es"])", "use_outputs = [\"es\", \"kafka\", \"s3\"]",
       "elastic.use_output|input inputs.logs uses output kafka, which no applying layer attaches|-\n"
       "elastic.use_output|input inputs.logs uses output s3, which no applying layer attaches|-\n"},
      {R"(["es"])", "use_output = 3",
       "elastic.use_output|input inputs.logs: use_output is a route name|-\n"},
  };
  for (const auto& c : cases) {
    auto tree = tree_with(c.routes, c.options);
    auto result = compose_effective_config(tree, context(AgentKind::elastic_agent));
    // Success is turned into the empty text, so accepted and refused rows share one comparison.
    EXPECT_EQ(result ? std::string() : dump_diagnostics(result.error()), c.errors)
        << c.routes << " " << c.options;
  }
}

TEST(Compose, SecretsAreCollectedAndChecked) {
  // The references sit at different depths, one inside nested objects and two inside a list, and
  // all must be found. The declared one gives no finding.
  auto tree = TreeBuilder()
                  .add("Layer", "a", layer("vector", 1, R"(
[instances."sinks.http.out".options]
auth = { password = { secretRef = "known" } }
headers = [{ secretRef = "missing-b" }, { secretRef = "missing-a" }]
)"))
                  .secret("known")
                  .build();
  // The layer names missing-b first, but the secrets are kept in a sorted set, so missing-a is
  // reported first. No file is given.
  EXPECT_EQ(compose_errors(tree, context(AgentKind::vector)),
            "spec.unknown_secret|secret missing-a does not exist|-\n"
            "spec.unknown_secret|secret missing-b does not exist|-\n");
  // A finding of the spec, not of a delivery: it names no Secret member.
  auto composed = compose_effective_config(tree, context(AgentKind::vector));
  ASSERT_FALSE(composed);
  for (const auto& d : composed.error()) EXPECT_EQ(d.secret, std::nullopt) << d.message;
}

// The rows cover what decides whether two tag settings of one precedence are a tie. Order matters
// in lists, and 1 and 1.0 differ because integers and floats are separate classes.
TEST(Compose, ValueEquality) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", false},
      {"-1", "-1", true},
      {"-1", "-1.0", false},
      {"1.5", "1.5", true},
      {"null", "null", true},
      {"null", "false", false},
      {"\"a\"", "\"a\"", true},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {R"({"a":1})", R"({"a":1})", true},
      {R"({"a":1})", R"({"a":2})", false},
      {"true", "true", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(spec_values_equal(val(c.a), val(c.b)), c.equal) << c.a << " " << c.b;
  // The same number stored as unsigned and as signed must be equal, so the values are built
  // directly to fix how each is stored.
  EXPECT_TRUE(
      spec_values_equal(boost::json::value(std::uint64_t{5}), boost::json::value(std::int64_t{5})));
  // NaN has no JSON text, so it cannot stand in the table above. It is unequal even to itself.
  EXPECT_FALSE(
      spec_values_equal(boost::json::value(std::nan("")), boost::json::value(std::nan(""))));
}

}  // namespace
}  // namespace td::spec
