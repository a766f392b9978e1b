/*
 * Runs Vector artifacts through the general dispatch, render_for_agent_kind, and then through the
 * registered renderer entry for serving and for reading instances. One test follows a single
 * artifact from tree to served text; the other renders the same tree twice, with and without a
 * connector, and compares the results.
 */
#include "td-render/vector_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

// The dispatch hands the agent API address and the agent's certificate to
// the Vector renderer, and serving fills what the renderer left open.
TEST(VectorEntry, RendersThroughTheDispatchAndServesFilled) {
  // The sink names its token by secretRef, so the rendered text can carry a reference while the
  // value arrives at serving time.
  auto tree = testing::TreeBuilder()
                  .add("Layer", "base",
                       "precedence = 1\nagentKind = \"vector\"\nselector = {}\n"
                       "[instances.\"sinks.http.out\".options]\ninputs = [\"in\"]\n"
                       "uri = \"https://x\"\nauth = { strategy = \"bearer\", token = { secretRef "
                       "= \"tok\" } }\n"
                       "[instances.\"sources.stdin.in\"]\noptions = {}\n")
                  .secret("tok")
                  .build();
  AgentRenderContext context;
  context.kind = core::AgentKind::vector;
  // This flag is what the tls.crt_file expectation below depends on.
  context.certificate_bound = true;
  RenderInputs inputs;
  inputs.secrets["tok"] = SecretRule{};
  // The version ends up in the artifact's secrets line as tok@v2; the value itself is not needed
  // for rendering.
  inputs.secret_versions = {{"tok", 2}};
  auto rendered = render_for_agent_kind(tree, context, inputs, "https://td.example/");
  ASSERT_TRUE(rendered.has_value()) << testing::dump_diagnostics(rendered.error());
  const auto& text = rendered->content;
  EXPECT_THAT(text, ::testing::HasSubstr("# secrets: tok@v2\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("uri = \"https://td.example/agent/v1/vector/heartbeat\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("tls.crt_file = \"/etc/vector/taldrin/cert.pem\"\n"));
  // The placeholder sits inside TOML quotes, so whatever replaces it has to be escaped for a TOML
  // string.
  EXPECT_THAT(text, ::testing::HasSubstr("token = \"@{taldrin:tok}\""));

  const auto* entry = builtin_renderers().find(core::AgentKind::vector);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->artifact_format(), "toml");
  EXPECT_EQ(entry->artifact_content_type(), "application/toml");
  ServeValues values;
  // The quote here and the backslash in the agent token show that escaping: s"3 must be served as
  // s\"3, and agent\token as agent\\token.
  values.secrets["tok"] = "s\"3";
  values.token = "agent\\token";
  values.artifact = "abc123";
  const auto served = entry->serve(text, values);
  EXPECT_THAT(served, ::testing::HasSubstr("token = \"s\\\"3\""));
  EXPECT_THAT(served, ::testing::HasSubstr("auth.token = \"agent\\\\token\"\n"));
  EXPECT_THAT(served, ::testing::HasSubstr("request.headers.X-Taldrin-Artifact = \"abc123\"\n"));
  EXPECT_THAT(served, ::testing::Not(::testing::HasSubstr("@{taldrin")));

  // Reads the unserved text, placeholders included. A component type that is unknown in the given
  // version is still listed, with a message in place of a failure.
  auto instances = entry->read_instances(text, "0.40.0");
  ASSERT_TRUE(instances.has_value());
  ASSERT_EQ(instances->size(), 3u);
  EXPECT_EQ((*instances)[0].address, "sources.in");
  EXPECT_EQ((*instances)[1].unknown_message, "unknown component type sinks.http in Vector 0.40.0");
  EXPECT_EQ((*instances)[2].address, "settings.global");
}

// A connector's pods reach the agent API only through the connector: the
// module-owned pipelines point at its relay, the connector gets an API to
// reach the pod, and the pod presents no identity files of its own.
TEST(VectorEntry, AgentsOfAConnectorGetTheRelayedArtifact) {
  auto tree = testing::TreeBuilder()
                  .add("Layer", "base",
                       "precedence = 1\nagentKind = \"vector\"\nselector = {}\n"
                       "[instances.\"sources.stdin.in\"]\noptions = {}\n")
                  .build();
  AgentRenderContext direct;
  direct.kind = core::AgentKind::vector;
  direct.certificate_bound = true;  // also through the connector's certificate
  // Copying the direct context leaves the connector address as the only difference between the two
  // renders.
  AgentRenderContext served = direct;
  // The address ends in a slash and the expected URI has just one before "heartbeat", without the
  // agent/v1/vector path of the direct case.
  served.connector = "http://taldrin-connector.monitoring:8080/";
  const RenderInputs inputs;
  auto alone = render_for_agent_kind(tree, direct, inputs, "https://td.example/");
  auto relayed = render_for_agent_kind(tree, served, inputs, "https://td.example/");
  ASSERT_TRUE(alone.has_value()) << testing::dump_diagnostics(alone.error());
  ASSERT_TRUE(relayed.has_value()) << testing::dump_diagnostics(relayed.error());
  // The digest must differ, since the same tree yields different content for a relayed agent.
  EXPECT_NE(relayed->digest, alone->digest);
  const auto& text = relayed->content;
  EXPECT_THAT(
      text, ::testing::HasSubstr("uri = \"http://taldrin-connector.monitoring:8080/heartbeat\"\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("[api]\nenabled = true\naddress = \"0.0.0.0:8686\"\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("td.example")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("tls.crt_file")));
  // The direct render is the control: it has the certificate file and no [api] table, so the
  // relayed expectations can't hold by accident.
  EXPECT_THAT(alone->content, ::testing::HasSubstr("tls.crt_file"));
  EXPECT_THAT(alone->content, ::testing::Not(::testing::HasSubstr("[api]")));
}

}  // namespace
}  // namespace td::render
