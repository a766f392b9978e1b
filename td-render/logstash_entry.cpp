/*
 * Adapts the Logstash renderer to the table's interface: it picks what that renderer needs from
 * the shared context and passes text and findings through unchanged.
 */
#include "td-render/logstash_entry.hpp"

#include "td-logstash/render.hpp"
#include "td-logstash/serve.hpp"

namespace td::render {

spec::RenderOutcome LogstashEntry::render(const spec::EffectiveConfig& config,
                                          const spec::AgentRenderContext& context,
                                          const spec::SecretVersions& versions) const {
  logstash::LogstashRenderInput input;
  input.agent_base_url = context.agent_base_url;
  input.settings = spec::find_logstash_settings(*context.tree);
  // The driver's high_assurance was set from the agent's certificate_bound, so this hands the same
  // fact back under its first name.
  input.certificate_bound = context.high_assurance;
  return logstash::render_logstash(config, input, versions);
}

std::string LogstashEntry::serve(std::string_view stored, const ServeValues& values) const {
  std::vector<std::string> refs;
  refs.reserve(values.secrets.size());
  // Only the references go on, so no Secret value can reach the preview from here.
  for (const auto& [reference, value] : values.secrets) refs.push_back(reference);
  // The token in the values is not read.
  return logstash::preview_logstash_artifact(stored, values.artifact.value_or(""), refs);
}

td::Result<std::vector<spec::RenderInstance>, std::string> LogstashEntry::read_instances(
    std::string_view text, std::string_view agent_version) const {
  return logstash::read_logstash_instances(text, agent_version);
}

}  // namespace td::render
