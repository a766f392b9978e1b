/*
 * Adapts the Vector functions of td-vector to the interface that the render dispatch calls.
 * Rendering copies the agent's context into Vector's own input struct, serving fills the
 * placeholders that a stored artifact still holds, and reading lists the instances in artifact
 * text. The methods share no state, so what one needs from another travels in the artifact text
 * itself.
 */
#include "td-render/vector_entry.hpp"

#include "td-core/unicode.hpp"
#include "td-vector/instances.hpp"
#include "td-vector/render.hpp"
#include "td-vector/serve.hpp"

namespace td::render {

spec::RenderOutcome VectorEntry::render(const spec::EffectiveConfig& config,
                                        const spec::AgentRenderContext& context,
                                        const spec::SecretVersions& versions) const {
  vector::VectorRenderContext input;
  input.tree = context.tree;
  input.labels = context.agent.labels;
  input.agent_api_base_url = context.agent_base_url;
  // Pods of a connector reach the agent API through the connector's relay.
  input.relay_base_url = context.connector_url;
  input.client_identity = context.high_assurance;
  return vector::render_vector_config(config, input, versions);
}

std::string VectorEntry::serve(std::string_view stored, const ServeValues& values) const {
  // A reference without a value is an error rather than empty text. The lambda captures by
  // reference, so it is valid only during this call.
  auto resolver = [&](std::string_view reference) -> td::Result<std::string, std::string> {
    auto value = values.secrets.find(reference);
    if (value == values.secrets.end()) return std::unexpected("no value for a secret");
    return value->second;
  };
  const std::string_view hash = values.artifact ? std::string_view(*values.artifact) : "";
  // The presence of a token picks the filler; the connector variant is given no token at all.
  auto filled = values.token ? vector::fill_vector_artifact_placeholders(stored, hash,
                                                                         *values.token, resolver)
                             : vector::fill_vector_artifact_for_connector(stored, hash, resolver);
  // When filling fails, the caller gets the stored text with its placeholders unfilled, made valid
  // UTF-8, and no error.
  if (!filled) return core::to_valid_utf8(stored);
  return std::move(*filled);
}

td::Result<std::vector<spec::RenderInstance>, std::string> VectorEntry::read_instances(
    std::string_view text, std::string_view agent_version) const {
  return vector::vector_render_instances(text, agent_version);
}

}  // namespace td::render
