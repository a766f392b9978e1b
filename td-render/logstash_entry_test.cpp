/*
 * Exercises the Logstash entry from end to end: a tree is rendered through the built-in table, the
 * text is read back into instances, and the same text is then turned into a preview. A second test
 * follows a finding from the renderer out to the caller.
 */
#include "td-render/logstash_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::TreeBuilder;

// The output has a nested codec and a Secret wrapped in a format, the two cases that the reading
// and preview steps have to handle. With empty settings no Settings object is added at all.
spec::SpecTree logstash_tree(std::string_view settings) {
  TreeBuilder builder;
  builder.add("Layer", "pipeline", R"(agentKind = "logstash"
precedence = 1
selector = {}
[instances."input.beats.main".options]
port = 5044
[instances."output.elasticsearch.es".options]
codec = { json = { charset = "UTF-8" } }
password = { secretRef = "es", format = "p:{}" }
)");
  builder.secret("es");
  if (!settings.empty()) builder.add("Settings", "logstash", settings);
  return builder.build();
}

// An open grant without high assurance: Logstash fetches without a client certificate, so a
// high-assurance rule would be refused.
RenderInputs grant_es() {
  RenderInputs inputs;
  inputs.secrets.emplace("es", SecretRule{});
  inputs.secret_versions.emplace("es", 4);
  return inputs;
}

TEST(LogstashEntry, RendersThroughTheTable) {
  const auto* entry = builtin_renderers().find(core::AgentKind::logstash);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->artifact_format(), "lscl");
  EXPECT_EQ(entry->artifact_content_type(), "text/plain; charset=utf-8");
  EXPECT_FALSE(entry->fetches_config_with_client_certificate());

  AgentRenderContext context;
  context.kind = core::AgentKind::logstash;
  context.certificate_bound = true;
  auto tree = logstash_tree("heartbeat = { interval = \"30s\", caFile = \"/etc/ca.pem\" }\n");
  // The base URL ends in a slash, yet the heartbeat URL expected below has just one before
  // "agent".
  auto rendered = render_for_agent_kind(tree, context, grant_es(), "https://t.example/");
  ASSERT_TRUE(rendered.has_value()) << rendered.error()[0].message;
  EXPECT_EQ(rendered->secrets, (std::vector<std::string>{"es@v4"}));
  // The format "p:{}" wraps a placeholder, not a value, so the stored text reads
  // "p:@{taldrin:es}".
  const auto& text = rendered->content;
  for (std::string_view part :
       {"# secrets: es\n", "    password => \"p:@{taldrin:es}\"\n", "\"every\" => \"30s\"",
        "url => \"https://t.example/agent/v1/logstash/heartbeat\"",
        "ssl_certificate_authorities => [\"/etc/ca.pem\"]",
        "ssl_certificate => \"/etc/logstash/taldrin/cert.pem\""})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

  auto instances = entry->read_instances(text, "8.15.0");
  ASSERT_TRUE(instances.has_value()) << instances.error();
  // The layer declares two instances, but the json codec inside the output counts as one of its
  // own and comes last.
  ASSERT_EQ(instances->size(), 3u);
  EXPECT_EQ((*instances)[2].label, "codec json of output.elasticsearch.es");

  // The preview shows the token and the secret by name, never a value.
  ServeValues values;
  // The value can stay blank, because the preview works from the reference alone and shows
  // "p:<secret:es@v4>" in place of the placeholder.
  values.secrets.emplace("es@v4", "");
  values.artifact = "abc";
  auto preview = entry->serve(text, values);
  EXPECT_NE(preview.find("\"Bearer <agent token>\""), std::string::npos);
  EXPECT_NE(preview.find("\"X-Taldrin-Artifact\" => \"abc\""), std::string::npos);
  EXPECT_NE(preview.find("password => \"p:<secret:es@v4>\""), std::string::npos);
}

TEST(LogstashEntry, RendererFindingsComeBackAsTheyAre) {
  AgentRenderContext context;
  context.kind = core::AgentKind::logstash;
  auto tree = TreeBuilder()
                  .add("Layer", "bad", R"(agentKind = "logstash"
precedence = 1
selector = {}
[instances."output.http.taldrin_x".options]
url = "http://x"
)")
                  .build();
  // Empty inputs are enough, since this layer names no Secret. The one finding is about the
  // instance name taldrin_x and arrives with its code unchanged.
  auto rendered = render_for_agent_kind(tree, context, {}, "https://t.example");
  ASSERT_FALSE(rendered.has_value());
  ASSERT_EQ(rendered.error().size(), 1u);
  EXPECT_EQ(rendered.error()[0].code, "logstash.reserved_id");
}

}  // namespace
}  // namespace td::render
