/*
 * Adapts the Telegraf functions to the interface the render dispatch calls. Rendering gathers what
 * the agent's context and object tree offer into one Telegraf context and passes it on with the
 * composed configuration and secret versions. Serving, linting and instance reading hand the
 * finished text straight on; no method keeps anything between calls.
 */
#include "td-render/telegraf_entry.hpp"

#include "td-module/taldrin_agent.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-telegraf/render.hpp"
#include "td-telegraf/snmp_check.hpp"

namespace td::render {

spec::RenderOutcome TelegrafEntry::render(const spec::EffectiveConfig& config,
                                          const spec::AgentRenderContext& context,
                                          const spec::SecretVersions& versions) const {
  telegraf::RenderContext rc;
  rc.settings = spec::find_telegraf_settings(*context.tree);
  rc.labels = context.agent.labels;
  rc.class_id = context.class_id;
  rc.agent_base_url = context.agent_base_url;
  rc.client_identity = context.high_assurance;
  // A usage section that cannot be built does not end the render here: its error travels as
  // Diagnostics inside rc.usage, and the Telegraf renderer receives it with everything else.
  auto usage = module::build_usage_section(*context.tree, context.agent.labels);
  if (usage)
    rc.usage = std::move(*usage);
  else
    rc.usage = std::unexpected(Diagnostics{std::move(usage.error())});
  return telegraf::render_telegraf_config(config, rc, versions);
}

std::string TelegrafEntry::serve(std::string_view stored, const ServeValues& values) const {
  // Without an artifact hash the stored text still goes through, with an empty string in the
  // hash's place.
  return telegraf::telegraf_served_text(stored, values.artifact.value_or(""));
}

Diagnostics TelegrafEntry::lint_artifact(std::string_view text) const {
  return telegraf::check_snmp_gather_time(text);
}

td::Result<std::vector<spec::RenderInstance>, std::string> TelegrafEntry::read_instances(
    std::string_view text, std::string_view agent_version) const {
  return telegraf::telegraf_render_instances(text, agent_version);
}

}  // namespace td::render
