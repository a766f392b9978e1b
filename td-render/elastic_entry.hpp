#pragma once
// The Elastic Agent kind in the render dispatch: the policy is rendered
// from the composed configuration with the agent's Fleet address and the
// elastic-agent Settings; served (previewed) with secrets drawn as labels,
// since real values only travel in the Fleet hand-over.

#include "td-render/lib.hpp"

namespace td::render {

class ElasticEntry : public AgentKindRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config,
                             const spec::AgentRenderContext& context,
                             const spec::SecretVersions& versions) const override;
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "json"; }
  std::string_view artifact_content_type() const override { return "application/json"; }
  std::string serve(std::string_view stored, const ServeValues& values) const override;
  Diagnostics lint_artifact(std::string_view) const override { return {}; }
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view text, std::string_view agent_version) const override;
  bool fetches_config_with_client_certificate() const override { return true; }
};

}  // namespace td::render
