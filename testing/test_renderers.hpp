#pragma once
// Stand-in renderers for the tests (and benchmarks) of rendering,
// reconciling and checking changes: they compose like a real agent kind's
// renderer, serve what was stored as it is and read nothing back, so that
// a test says only what its render writes.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "td-render/lib.hpp"

namespace td::testing {

// A composing renderer; a test defines render().
class ComposingRenderer : public render::AgentKindRenderer {
 public:
  bool composes_pipelines() const override { return true; }
  std::set<std::string, std::less<>> own_secrets(const spec::AgentRenderContext&) const override {
    return {};
  }
  std::string_view artifact_format() const override { return "test"; }
  std::string_view artifact_content_type() const override { return "text/plain"; }
  std::string serve(std::string_view stored, const render::ServeValues&) const override {
    return std::string(stored);
  }
  render::Diagnostics lint_artifact(std::string_view) const override { return {}; }
  td::Result<std::vector<spec::RenderInstance>, std::string> read_instances(
      std::string_view, std::string_view) const override {
    return std::vector<spec::RenderInstance>{};
  }
  bool fetches_config_with_client_certificate() const override { return true; }
};

// The composed instance keys, one a line.
inline std::string instance_key_lines(const spec::EffectiveConfig& config) {
  std::string out;
  for (const auto& [key, _] : config.instances) out += key + "\n";
  return out;
}

// Writes the composed instance keys, one a line.
class KeyListingRenderer : public ComposingRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config, const spec::AgentRenderContext&,
                             const spec::SecretVersions&) const override {
    return instance_key_lines(config);
  }
};

}  // namespace td::testing
