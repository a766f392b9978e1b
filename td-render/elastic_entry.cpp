/*
 * Adapts the Elastic policy functions to the renderer interface: rendering gathers the agent's
 * base URL and the elastic-agent settings into one input, while serving and reading instances pass
 * straight through.
 */
#include "td-render/elastic_entry.hpp"

#include "td-elastic/policy.hpp"
#include "td-elastic/render.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::render {

spec::RenderOutcome ElasticEntry::render(const spec::EffectiveConfig& config,
                                         const spec::AgentRenderContext& context,
                                         const spec::SecretVersions& versions) const {
  elastic::ElasticRenderInput input;
  input.agent_base_url = context.agent_base_url;
  // context.tree is dereferenced unchecked, so callers must set it before rendering.
  input.settings = spec::find_elastic_agent_settings(*context.tree);
  return elastic::render_elastic_policy(config, input, versions);
}

// The serve values go unused; the preview depends on the stored text alone.
std::string ElasticEntry::serve(std::string_view stored, const ServeValues&) const {
  return elastic::elastic_serve_text(stored);
}

td::Result<std::vector<spec::RenderInstance>, std::string> ElasticEntry::read_instances(
    std::string_view text, std::string_view agent_version) const {
  return elastic::elastic_read_instances(text, agent_version);
}

}  // namespace td::render
