#pragma once
// The configuration check of a tap served to the agent itself: the
// artifact the agent runs (or is about to fetch) must carry the tap
// machinery its renderer adds once tap.enabled is set, and the patterns
// must name some of its tap points. Globs: `*` stands for any run of
// characters, every other character for itself, matched against the whole
// text.

#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "td-alloy/tap.hpp"
#include "td-api/error.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"
#include "td-core/uuid.hpp"
#include "td-store/agents.hpp"
#include "td-store/pg/db.hpp"

namespace td::api::mgmt::taps {

// What the session body gets: nothing for Vector (its branch is made from
// the session when the agent fetches its configuration), the resolved
// points for the other kinds, and for Alloy each point's component.
struct TapResolution {
  std::vector<std::string> points;  // sorted by bytes, each once
  boost::json::array point_components;
  bool has_points = false;
};

// Vector: the desired artifact (else the served one) must give the tap
// branch; Alloy, Telegraf, Logstash: the applied artifact must hold tap
// points the patterns name. Refusals: 409 tap.not_applied, 404 "artifact
// not found", 409 tap.not_rendered, 422 tap.invalid, 500 internal.
td::Result<TapResolution, ApiError> resolve_served_tap(store::Tx& tx, const core::Uuid& tenant,
                                                       const store::AgentInstance& agent,
                                                       const std::vector<std::string>& outputs,
                                                       const std::vector<std::string>& inputs);

// For each name, the first Alloy tap point of that name as an object of
// `component`, `type` and `signal`, all texts.
boost::json::array alloy_point_components(const std::vector<td::alloy::AlloyTapPoint>& points,
                                          const std::vector<std::string>& names);

bool has_telegraf_tap_processor(const core::PipelineTopology& topology);

// The aliases of the unmanaged inputs the `outputs` patterns name (by
// alias or whole id); `inputs` patterns are refused.
td::Result<std::vector<std::string>, std::string> resolve_telegraf_tap_points(
    const core::PipelineTopology& topology, const std::vector<std::string>& outputs,
    const std::vector<std::string>& inputs);

// The tap points of the unmanaged inputs and filters the `outputs` patterns
// name (their ids) and of the outputs the `inputs` patterns name
// ("into:<id>", what flows into them), sorted, each once.
td::Result<std::vector<std::string>, std::string> resolve_logstash_tap_points(
    const core::PipelineTopology& topology, const std::vector<std::string>& outputs,
    const std::vector<std::string>& inputs);

}  // namespace td::api::mgmt::taps
