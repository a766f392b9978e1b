/*
 * Drives the Elastic Agent renderer through the built-in table and render_for_agent_kind, from a
 * small spec tree to the policy text, its preview and the instances read back. A second tree with
 * an input that lacks a type shows that a policy error reaches the caller unchanged.
 */
#include "td-render/elastic_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::TreeBuilder;

// The smallest tree that touches each source of the policy checked below: a route with a secret, a
// layer with an input, agent settings, an upgrade and a tag, and the Settings object. The secret
// must be declared too, since the route refers to it.
spec::SpecTree elastic_tree() {
  TreeBuilder builder;
  builder.add("Route", "es", R"(agentKind = "elastic-agent"
output = { type = "elasticsearch", hosts = ["https://es:9200"], api_key = { secretRef = "es", format = "k:{}" } }
)");
  builder.add("Layer", "logs", R"(agentKind = "elastic-agent"
precedence = 1
selector = {}
routes = ["es"]
upgradeTo = "8.15.0"
tags = { env = "prod" }
[instances."inputs.logs".options]
type = "filestream"
streams = [{ id = "s", paths = ["/var/log/*.log"] }]
[instances."settings.agent.logging".options]
level = "debug"
)");
  builder.add("Settings", "elastic-agent", "upgradeSourceUri = \"https://artifacts.example\"\n");
  builder.secret("es");
  return builder.build();
}

TEST(ElasticEntry, RendersServesAndReadsThroughTheTable) {
  // Going through the table also proves that the kind is registered.
  const auto* entry = builtin_renderers().find(core::AgentKind::elastic_agent);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->artifact_format(), "json");
  EXPECT_EQ(entry->artifact_content_type(), "application/json");
  EXPECT_TRUE(entry->fetches_config_with_client_certificate());
  EXPECT_TRUE(entry->composes_pipelines());

  AgentRenderContext context;
  context.kind = core::AgentKind::elastic_agent;
  context.certificate_bound = true;
  RenderInputs inputs;
  inputs.secrets.emplace("es", SecretRule{});
  // Version 4 is what turns the reference to "es" into "es@v4" in the secrets list, the policy and
  // the preview.
  inputs.secret_versions.emplace("es", 4);
  auto tree = elastic_tree();
  auto rendered = render_for_agent_kind(tree, context, inputs, "https://t.example/");
  ASSERT_TRUE(rendered.has_value()) << rendered.error()[0].message;
  EXPECT_EQ(rendered->secrets, (std::vector<std::string>{"es@v4"}));
  const auto& text = rendered->content;
  for (std::string_view part :
       {"\"$taldrin_secret\": \"es@v4\"", "\"hosts\": [\n      \"https://t.example\"\n    ]",
        "\"level\": \"debug\"", "\"source_uri\": \"https://artifacts.example\"",
        "\"use_output\": \"es\"", "\"env\": \"prod\""})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  // The stored policy must hold the versioned marker, not the spec's own reference form.
  EXPECT_EQ(text.find("secretRef"), std::string::npos) << text;

  // The format "k:{}" wraps the label, giving "k:<secret:es@v4>"; no secret value is supplied
  // here.
  auto preview = entry->serve(text, {});
  EXPECT_NE(preview.find("\"api_key\": \"k:<secret:es@v4>\""), std::string::npos) << preview;
  EXPECT_TRUE(entry->lint_artifact(text).empty());

  auto instances = entry->read_instances(text, "8.14.0");
  ASSERT_TRUE(instances.has_value()) << instances.error();
  // Both layer instances come back, the logging settings as well as the input.
  ASSERT_EQ(instances->size(), 2u);
  EXPECT_EQ((*instances)[1].address, "inputs.logs");
  EXPECT_EQ((*instances)[1].plugin_type, "filestream");
}

// The input has paths but no type. Exactly one error with its own code is expected, so wrapping it
// or adding a second finding would fail here.
TEST(ElasticEntry, PolicyFindingsComeBackAsTheyAre) {
  AgentRenderContext context;
  context.kind = core::AgentKind::elastic_agent;
  auto tree = TreeBuilder()
                  .add("Route", "es",
                       "agentKind = \"elastic-agent\"\noutput = { type = \"elasticsearch\" }\n")
                  .add("Layer", "bad", R"(agentKind = "elastic-agent"
precedence = 1
selector = {}
routes = ["es"]
[instances."inputs.notype".options]
paths = ["/x"]
)")
                  .build();
  auto rendered = render_for_agent_kind(tree, context, {}, "https://t.example");
  ASSERT_FALSE(rendered.has_value());
  ASSERT_EQ(rendered.error().size(), 1u);
  EXPECT_EQ(rendered.error()[0].code, "elastic.input_type");
  EXPECT_EQ(rendered.error()[0].message, "input notype has no type");
}

}  // namespace
}  // namespace td::render
