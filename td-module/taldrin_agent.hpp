#pragma once
// The host agent's monitors and its artifact: which monitors run on a host,
// how one monitor's run resolves, which secrets they need, and the JSON
// document that lists them with their linked tests and the host's usage
// observation.
//
// Pure functions of the spec tree and the host's labels.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "td-core/diagnostic.hpp"
#include "td-core/result.hpp"
#include "td-core/selector.hpp"
#include "td-spec/compose/render.hpp"
#include "td-spec/file/run_params.hpp"
#include "td-spec/objects/tree.hpp"

namespace td::module {

using Diagnostics = std::vector<core::Diagnostic>;

// A Monitor object with the Test it names, both borrowed from the tree.
struct HostMonitor {
  const spec::SpecObjectFile* file = nullptr;
  const spec::Monitor* monitor = nullptr;
  const spec::Test* test = nullptr;

  const std::string& name() const { return file->object.metadata.name; }
};

// One secret that a desktop monitor uses.
struct MonitorSecretUse {
  std::string monitor;
  std::string file;
  std::string secret;

  friend bool operator==(const MonitorSecretUse&, const MonitorSecretUse&) = default;
};

// A Test's resolved browser and desktop targets as the artifact writes them.
boost::json::object browser_json(const spec::Browser& browser);
boost::json::object desktop_json(const spec::Desktop& desktop);

// The monitors whose selector (and whose environment's selector, when that
// Environment exists and has one) matches the labels and whose Test
// exists, in spec path order.
std::vector<HostMonitor> host_monitors(const spec::SpecTree& tree, const core::Labels& labels);

// The Environment the monitor names, when it exists.
const spec::Environment* monitor_environment(const spec::SpecTree& tree,
                                             const spec::Monitor& monitor);

td::Result<spec::ResolvedTestRun, Diagnostics> resolve_monitor_run(const spec::SpecTree& tree,
                                                                   const spec::Monitor& monitor,
                                                                   const spec::Test& test);

// The codes of run-parameter findings renamed under `prefix`
// ("param.type" to "monitor.param_type", ...); other findings unchanged.
Diagnostics recode_param_diagnostics(std::string_view prefix, Diagnostics diagnostics);

// The Secret names the host's monitors use, sorted, each once.
std::set<std::string, std::less<>> host_agent_own_inputs(const spec::SpecTree& tree,
                                                         const core::Labels& labels);

std::vector<MonitorSecretUse> desktop_monitor_secret_uses(const spec::SpecTree& tree,
                                                          const core::Labels& labels);

// (browser load, desktop load) of a rendered artifact: per monitor the
// share of time its runs may hold an engine.
std::pair<double, double> estimate_monitor_load(const boost::json::value& artifact);

// Nothing, the section of the one Usage object that matches, or the
// finding that several do.
td::Result<std::optional<boost::json::object>, core::Diagnostic> build_usage_section(
    const spec::SpecTree& tree, const core::Labels& labels);

// The artifact text, or every monitor's findings (then the usage finding).
td::Result<std::string, Diagnostics> render_host_agent_artifact(
    const spec::SpecTree& tree, const core::Labels& labels, const spec::SecretVersions& versions);

// The host agent's renderer for the render driver: its inputs are the
// Secrets its monitors use, not a composed configuration.
class HostAgentRenderer : public spec::AgentRenderer {
 public:
  spec::RenderOutcome render(const spec::EffectiveConfig& config,
                             const spec::AgentRenderContext& context,
                             const spec::SecretVersions& versions) const override;
  bool composes_pipelines() const override { return false; }
  std::set<std::string, std::less<>> own_secrets(
      const spec::AgentRenderContext& context) const override;
};

}  // namespace td::module
