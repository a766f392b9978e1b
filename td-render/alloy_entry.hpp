#pragma once
// The Alloy agent kind in the render dispatch.

#include "td-render/lib.hpp"

namespace td::render {

class AlloyEntry : public AgentKindRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config,
                             const spec::AgentRenderContext& context,
                             const spec::SecretVersions& versions) const override;
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "alloy"; }
  std::string_view artifact_content_type() const override { return "text/plain; charset=utf-8"; }
  // The token and the deliverable secrets filled in. A placeholder that
  // cannot be filled leaves the stored text as it is: the agent API that
  // must answer such a fetch with an error calls the fill itself.
  std::string serve(std::string_view stored, const ServeValues& values) const override;
  Diagnostics lint_artifact(std::string_view) const override { return {}; }
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view text, std::string_view agent_version) const override;
  bool fetches_config_with_client_certificate() const override { return true; }
};

}  // namespace td::render
