/*
 * Adapts the renderer interface to the td-alloy library: render gathers the agent's facts and the
 * secret names, serve fills the placeholders of a stored text, and read_instances lists the
 * components found in one. No state is kept between calls.
 */
#include "td-render/alloy_entry.hpp"

#include "td-alloy/render.hpp"
#include "td-alloy/serve.hpp"
#include "td-core/unicode.hpp"

namespace td::render {

spec::RenderOutcome AlloyEntry::render(const spec::EffectiveConfig& config,
                                       const spec::AgentRenderContext& context,
                                       const spec::SecretVersions& versions) const {
  alloy::AlloyRenderInput input;
  input.host_labels = context.agent.labels;
  input.high_assurance = context.high_assurance;
  input.agent_base_url = context.agent_base_url;
  // The context's tree must be set, since it is dereferenced here.
  input.settings = spec::find_alloy_settings(*context.tree);
  // Only the names go to the renderer; the version numbers are dropped.
  std::set<std::string, std::less<>> names;
  for (const auto& [name, version] : versions) names.insert(name);
  return alloy::render_alloy_config(config, input, names);
}

std::string AlloyEntry::serve(std::string_view stored, const ServeValues& values) const {
  // A missing token goes in as an empty string.
  auto filled =
      alloy::fill_alloy_artifact_for_agent(stored, values.token.value_or(""), values.secrets);
  if (!filled) return core::to_valid_utf8(stored);
  return std::move(*filled);
}

td::Result<std::vector<spec::RenderInstance>, std::string> AlloyEntry::read_instances(
    std::string_view text, std::string_view agent_version) const {
  return alloy::list_alloy_artifact_instances(text, agent_version);
}

}  // namespace td::render
