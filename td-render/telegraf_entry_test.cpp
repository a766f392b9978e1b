#include "td-render/telegraf_entry.hpp"

#include <gtest/gtest.h>

#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;

spec::SpecTree telegraf_tree() {
  return TreeBuilder()
      .add("Layer", "base", R"(agentKind = "telegraf"
precedence = 1
selector = {}
[instances."inputs.cpu".options]
percpu = true
[instances."outputs.influxdb".options]
password = { secretRef = "db" }
)")
      .secret("db")
      .build();
}

RenderInputs granted_db() {
  RenderInputs inputs;
  inputs.secrets.emplace("db", SecretRule{});
  inputs.secret_versions.emplace("db", 7);
  return inputs;
}

TEST(TelegrafEntry, RendersThroughTheDispatchWithTheAgentsFacts) {
  auto tree = telegraf_tree();
  AgentRenderContext context;
  context.kind = core::AgentKind::telegraf;
  context.labels = {{"host.name", "web-01"}};
  context.certificate_bound = true;
  auto result = render_for_agent_kind(tree, context, granted_db(), "https://cp.example/");
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  const auto& text = result->content;
  EXPECT_EQ(result->secrets, std::vector<std::string>{"db@v7"});
  for (std::string_view expected :
       {"# secrets: db@v7\n", "  url = \"https://cp.example/agent/v1/telegraf/secrets\"\n",
        "  tls_cert = \"${TALDRIN_TLS_CERT}\"\n", "  password = \"@{taldrin:db}\"\n",
        "[[inputs.cpu]]\n  alias = \"cpu\"\n  percpu = true\n",
        "  alias = \"taldrin-telemetry\"\n"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

  const auto* entry = builtin_renderers().find(core::AgentKind::telegraf);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->format_name(), "toml");
  EXPECT_EQ(entry->content_type(), "application/toml");
  EXPECT_TRUE(entry->composes());
  EXPECT_TRUE(entry->fetch_uses_client_certificate());
  ServeValues values;
  values.artifact = "abc";
  EXPECT_NE(entry->serve(text, values).find("X-Taldrin-Artifact = \"abc\""), std::string::npos);
  auto instances = entry->read_instances(text, "1.30");
  ASSERT_TRUE(instances.has_value());
  EXPECT_EQ(instances->front().address, "inputs.cpu");
  EXPECT_TRUE(entry->lint_artifact(text).empty());
}

TEST(TelegrafEntry, ClassMembersGetNoSecretsAndNameTheirClass) {
  auto tree = telegraf_tree();
  AgentRenderContext context;
  context.kind = core::AgentKind::telegraf;
  context.class_id = "0190a4f2-7c1e-7aaa-8000-000000000001";
  auto refused = render_for_agent_kind(tree, context, granted_db(), "https://cp.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().front().code, "render.secret_class_instance");

  auto plain = TreeBuilder()
                   .add("Layer", "base", R"(agentKind = "telegraf"
precedence = 1
selector = {}
[instances."inputs.cpu".options]
)")
                   .build();
  auto rendered = render_for_agent_kind(plain, context, {}, "https://cp.example");
  ASSERT_TRUE(rendered.has_value()) << dump_diagnostics(rendered.error());
  EXPECT_NE(rendered->content.find("instance_id = \"0190a4f2-7c1e-7aaa-8000-000000000001\""),
            std::string::npos);
  EXPECT_EQ(rendered->content.find("taldrin-telemetry"), std::string::npos);
}

}  // namespace
}  // namespace td::render
