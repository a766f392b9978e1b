/*
 * Takes one Alloy layer through its whole life: composed and rendered, served with secrets filled
 * in, then read back as instances. A second test feeds a handwritten artifact to the catalog
 * check, which reaches the same renderer through the default table, and compares the order of the
 * finding codes.
 */
#include "td-render/alloy_entry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "td-render/catalog.hpp"
#include "testing/spec_compose.hpp"

namespace td::render {
namespace {

using td::testing::dump_diagnostics;
using td::testing::TreeBuilder;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(AlloyEntry, RendersAComposedLayerForItsAgent) {
  auto tree = TreeBuilder()
                  .add("Layer", "a", R"(agentKind = "alloy"
precedence = 1
selector = {}
[instances."prometheus.remote_write.main".options.endpoint]
url = "https://m.example/push"
bearer_token = { secretRef = "mimir" }
)")
                  .secret("mimir")
                  .build();
  // The rendered text names the secret but not its version; the version 2 given here shows up only
  // in the result's list, as mimir@v2.
  RenderInputs inputs;
  inputs.secrets.emplace("mimir", SecretRule{});
  inputs.secret_versions.emplace("mimir", 2);
  AgentRenderContext context;
  context.kind = core::AgentKind::alloy;
  context.labels = {{"os", "linux"}};
  context.certificate_bound = true;
  auto result = render_for_agent_kind(tree, context, inputs, "https://td.example//");
  ASSERT_TRUE(result.has_value()) << dump_diagnostics(result.error());
  EXPECT_EQ(result->secrets, (std::vector<std::string>{"mimir@v2"}));
  const auto& text = result->content;
  EXPECT_THAT(text, HasSubstr("// secrets: mimir\n"));
  EXPECT_THAT(text, HasSubstr("\t// instance prometheus.remote_write.main\n"
                              "\tprometheus.remote_write \"main\" {\n"
                              "\t\tendpoint {\n"
                              "\t\t\tbearer_token = \"@{taldrin:mimir}\"\n"
                              "\t\t\turl = \"https://m.example/push\"\n"));
  // The base URL was passed with two trailing slashes, and the joined URL must still have one
  // slash before its path.
  EXPECT_THAT(text, HasSubstr("url = \"https://td.example/agent/v1/alloy/heartbeat\""));
  EXPECT_THAT(text, HasSubstr("cert_file = \"/etc/alloy/taldrin/cert.pem\""));

  const auto* entry = builtin_renderers().find(core::AgentKind::alloy);
  ASSERT_NE(entry, nullptr);
  ServeValues values;
  // Both values hold a character that needs escaping inside an Alloy string: the quote in the
  // token must come out as \" and the single backslash in the secret as two.
  values.token = "t\"k";
  values.secrets = {{"mimir", "s3cr\\et"}};
  auto served = entry->serve(text, values);
  EXPECT_THAT(served, HasSubstr("bearer_token = \"s3cr\\\\et\""));
  EXPECT_THAT(served, HasSubstr("bearer_token = \"t\\\"k\""));
  EXPECT_THAT(served, Not(HasSubstr("@{taldrin")));

  auto listed = entry->read_instances(text, "1.9.0");
  ASSERT_TRUE(listed.has_value());
  // The text also holds the heartbeat part, but only the composed instance may be listed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().address, "prometheus.remote_write.main");
}

TEST(AlloyEntry, CatalogChecksReadTheComponentsBack) {
  CatalogSchemaSet set;
  set.kind = core::AgentKind::alloy;
  set.version = "1.9.0";
  set.schemas.emplace(PluginKey{"components", "prometheus.scrape"}, boost::json::parse(R"({
    "type": "object",
    "x-alloy-stability": "public-preview",
    "properties": {"job_name": {"type": "string", "x-alloy-type": "string"}}})"));
  // Component a breaks the type of job_name, and loki.write has no schema in the set. The
  // component labelled taldrin has the same wrong job_name as a, yet the expected list holds no
  // second violation for it. The header asks for generally-available while the schema says
  // public-preview, which gives the stability finding.
  const std::string artifact =
      "// stability: generally-available\n"
      "declare \"taldrin\" {\n"
      "  prometheus.scrape \"a\" { job_name = 3 }\n"
      "  loki.write \"b\" { }\n"
      "  prometheus.scrape \"taldrin\" { job_name = 3 }\n"
      "}\n";
  std::vector<std::string> found;
  for (const auto& d : check_artifact_against_catalog(set, artifact, {})) {
    found.push_back(d.code);
    // Every finding, the component check's too, names the set's agent.
    EXPECT_EQ(d.agent_kind, "alloy") << d.code;
    EXPECT_EQ(d.agent_version, "1.9.0") << d.code;
  }
  // The schema's own violation, the unknown component, then the kind's check.
  EXPECT_EQ(found,
            (std::vector<std::string>{"schema.invalid", "schema.invalid", "alloy.stability"}))
      << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace td::render
