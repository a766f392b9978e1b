#pragma once
// The Telegraf agent kind in the render dispatch: the renderer is given the
// composed configuration with the agent's settings, labels, class and the
// host's Usage object; served artifacts get their hash in the artifact
// header; the artifact check is the SNMP gather-time warning.

#include "td-render/lib.hpp"

namespace td::render {

class TelegrafEntry : public AgentKindRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config,
                             const spec::AgentRenderContext& context,
                             const spec::SecretVersions& versions) const override;
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "toml"; }
  std::string_view artifact_content_type() const override { return "application/toml"; }
  std::string serve(std::string_view stored, const ServeValues& values) const override;
  Diagnostics lint_artifact(std::string_view text) const override;
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view text, std::string_view agent_version) const override;
  bool fetches_config_with_client_certificate() const override { return true; }
};

}  // namespace td::render
