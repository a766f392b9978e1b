// JSON forms of the rendered artifact record and the target-set version
// summary.

#include "td-api/mgmt/published/records.hpp"

#include <gtest/gtest.h>

#include "td-core/encoding.hpp"
#include "td-core/json_write.hpp"
#include "td-core/record/core.hpp"

namespace td::api::mgmt::published {
namespace {

TEST(RenderedArtifactRecord, AnAgentsConfigurationHasNoInstancesMember) {
  RenderedArtifact agent;
  agent.agent_kind = core::AgentKind::vector;
  agent.format = "toml";
  agent.content = "[sources.x]\n";
  EXPECT_EQ(core::to_json(agent),
            R"({"artifact_hash":null,"revision":null,"agent_kind":"vector","format":"toml",)"
            R"("content":"[sources.x]\n","secret_refs":[],"diagnostics":[]})");
}

TEST(RenderedArtifactRecord, APreviewCarriesItsProvenanceAndFindings) {
  RenderedArtifact preview;
  preview.artifact_hash = "ab12";
  preview.revision = 7;
  preview.agent_kind = core::AgentKind::alloy;
  preview.format = "alloy";
  preview.content = "x";
  preview.secret_refs = {"db@v2"};
  preview.instances = std::vector<InstanceSources>{
      {"prometheus.scrape.a", {"layer/base", "template/t"}, {"layers/base.toml", "t.toml"}}};
  preview.diagnostics = {
      core::make_diagnostic(core::Level::spec, core::Severity::warning, "render.x", "careful")};
  EXPECT_EQ(core::to_json(preview),
            R"({"artifact_hash":"ab12","revision":7,"agent_kind":"alloy","format":"alloy",)"
            R"("content":"x","secret_refs":["db@v2"],"instances":[{"key":"prometheus.scrape.a",)"
            R"("sources":["layer/base","template/t"],"files":["layers/base.toml","t.toml"]}],)"
            R"("diagnostics":[{"level":"spec","severity":"warning","code":"render.x",)"
            R"("message":"careful"}]})");

  preview.instances = std::vector<InstanceSources>{};
  EXPECT_NE(core::to_json(preview).find(R"("instances":[],)"), std::string::npos);
}

TEST(TargetSetVersionSummaries, DigestBecomesLowerCaseHex) {
  struct Case {
    core::Bytes digest;
    std::string text;
  };
  const std::vector<Case> cases = {{{0x00, 0xAB}, "00ab"}, {{}, ""}, {{0xFF}, "ff"}};
  for (const auto& c : cases) {
    store::TargetSetVersion row;
    row.name = "routers";
    row.version = 3;
    row.digest = c.digest;
    row.count = 0;
    auto summary = summarize_target_set_version(row);
    EXPECT_EQ(summary.digest, c.text);
    EXPECT_EQ(summary.version, 3);
    EXPECT_EQ(summary.count, 0);
  }
  store::TargetSetVersion row;
  row.version = 1;
  row.digest = {0x01};
  row.count = 12;
  row.run_id = *core::Uuid::parse("0190c0de-0000-7000-8000-0000000000a1");
  EXPECT_EQ(
      core::to_json(summarize_target_set_version(row)),
      R"({"digest":"01","version":1,"count":12,)"
      R"("run_id":"0190c0de-0000-7000-8000-0000000000a1","created_at":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace td::api::mgmt::published
