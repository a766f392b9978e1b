/*
 * Decides whether a tap served to the agent itself can work, and which tap points it samples.
 * resolve_served_tap picks a resolver by agent kind; each one loads the text of a stored artifact,
 * reads the tap points or topology out of it, and matches the caller's patterns against them. The
 * order of the checks decides the answer: a missing artifact or missing tap machinery is reported
 * as a conflict before the patterns are judged, so a caller is not blamed for a configuration that
 * cannot be tapped yet. Artifacts that do not parse become internal errors, as the caller did not
 * write them in this request.
 */
#include "td-api/mgmt/taps/points.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "td-alloy/tap.hpp"
#include "td-api/error_map.hpp"
#include "td-api/telemetry/intake.hpp"
#include "td-core/encoding.hpp"
#include "td-logstash/tap.hpp"
#include "td-store/artifacts.hpp"
#include "td-telegraf/tap.hpp"
#include "td-vector/branch.hpp"

namespace td::api::mgmt::taps {

namespace {

// Shared by the Alloy, Telegraf and Logstash paths, as the detail of tap.not_rendered.
constexpr std::string_view NOT_RENDERED =
    "the configuration the agent runs has no tap points yet; it gets them with the next one after "
    "tap.enabled";
constexpr std::string_view NOT_APPLIED = "the agent runs no applied configuration yet";

// Wraps the plain-text refusals of the pattern resolvers, which know nothing of HTTP, into the
// validation error the API answers with.
ApiError tap_invalid(std::string detail) {
  return make_validation_error_with_detail("tap.invalid", std::move(detail), {});
}

// Logstash component ids are matched with Alloy's glob rules through this, so a change to
// match_tap_pattern changes Logstash taps as well. Telegraf has its own matcher.
bool matches(std::string_view pattern, std::string_view text) {
  return td::alloy::match_tap_pattern(pattern, text);
}

// std::unique drops only neighbouring duplicates, so the sort must come first: {"b", "a", "b"}
// becomes {"a", "b", "b"} and then {"a", "b"}.
std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The artifact's text, or its absence as 404.
td::Result<std::string, ApiError> artifact_text(store::Tx& tx, const core::Uuid& tenant,
                                                const core::Bytes& hash) {
  // Two layers to check: the outer result fails when the store does, the inner optional is empty
  // when the tenant has no artifact with this hash.
  auto artifact = store::fetch_artifact(tx, tenant, hash);
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  if (!*artifact) return std::unexpected(make_not_found_error("artifact"));
  return std::string((*artifact)->content.begin(), (*artifact)->content.end());
}

// The message carries the artifact's hash in hex, so that the stored text that failed to parse can
// be found.
td::Result<core::PipelineTopology, ApiError> topology_of(core::AgentKind kind,
                                                         const std::string& text,
                                                         const core::Bytes& hash) {
  auto topology = telemetry::topology_for_agent_kind(kind, text);
  if (!topology)
    return std::unexpected(make_internal_error("the topology of artifact " +
                                               core::hex_encode(hash) +
                                               " does not read: " + topology.error()));
  return std::move(*topology);
}

td::Result<TapResolution, ApiError> resolve_vector(store::Tx& tx, const core::Uuid& tenant,
                                                   const store::AgentInstance& agent,
                                                   const std::vector<std::string>& outputs,
                                                   const std::vector<std::string>& inputs) {
  // Vector is checked against the configuration it is meant to get, not the one it has applied,
  // because its tap branch is added when it next fetches. The served artifact counts only when no
  // desired one is set.
  const auto& hash = agent.desired_artifact ? agent.desired_artifact : agent.served_artifact;
  if (!hash)
    return std::unexpected(
        make_api_error(409, "tap.not_applied", "the agent has no configuration yet"));
  auto text = artifact_text(tx, tenant, *hash);
  if (!text) return std::unexpected(std::move(text.error()));
  // Called for its refusal alone: the resolved points are dropped and the empty resolution keeps
  // has_points false, which tells the caller to store no points for Vector.
  auto points = td::vector::resolve_vector_tap_points(*text, outputs, inputs);
  if (!points) return std::unexpected(tap_invalid(std::move(points.error())));
  return TapResolution{};
}

}  // namespace

// The result follows the order of `names`, not of `points`. With names {"b", "a"} the object for
// "b" comes first.
boost::json::array alloy_point_components(const std::vector<td::alloy::AlloyTapPoint>& points,
                                          const std::vector<std::string>& names) {
  boost::json::array out;
  for (const auto& name : names) {
    auto point =
        std::find_if(points.begin(), points.end(), [&](const auto& p) { return p.id == name; });
    // A name without a tap point is skipped, so the array can be shorter than `names` and must not
    // be paired with it by index in that case.
    if (point == points.end()) continue;
    boost::json::object component;
    component["component"] = point->component_id;
    // A component the configuration does not declare has no type: "".
    component["type"] = point->component_type.value_or("");
    component["signal"] = point->signal;
    out.emplace_back(std::move(component));
  }
  return out;
}

namespace {

td::Result<TapResolution, ApiError> resolve_alloy(store::Tx& tx, const core::Uuid& tenant,
                                                  const store::AgentInstance& agent,
                                                  const std::vector<std::string>& outputs,
                                                  const std::vector<std::string>& inputs) {
  // Refused before anything is read from the store, since no artifact could make `inputs` valid
  // for Alloy.
  if (!inputs.empty())
    return std::unexpected(tap_invalid("alloy taps sample what components send: name outputs"));
  if (!agent.applied_artifact)
    return std::unexpected(make_api_error(409, "tap.not_applied", NOT_APPLIED));
  auto text = artifact_text(tx, tenant, *agent.applied_artifact);
  if (!text) return std::unexpected(std::move(text.error()));
  auto points = td::alloy::list_alloy_tap_points(*text);
  if (!points)
    return std::unexpected(make_internal_error("the tap points of artifact " +
                                               core::hex_encode(*agent.applied_artifact) +
                                               " do not read: " + points.error()));
  // A configuration with no tap points at all is a 409, which a later configuration can cure;
  // patterns that fail against existing points are a 422 just below.
  if (points->empty()) return std::unexpected(make_api_error(409, "tap.not_rendered", NOT_RENDERED));
  auto selected = td::alloy::select_alloy_tap_points(*points, outputs);
  if (!selected) return std::unexpected(tap_invalid(std::move(selected.error())));
  TapResolution out;
  out.has_points = true;
  out.points = sorted_unique(std::move(*selected));
  // Built from the sorted, deduplicated names, so that the components come in the same order as
  // out.points.
  out.point_components = alloy_point_components(*points, out.points);
  return out;
}

// Serves Telegraf and Logstash, which share the loading of the applied artifact and the parsing of
// its topology, and differ in how the tap machinery is recognised and how patterns are resolved.
td::Result<TapResolution, ApiError> resolve_by_topology(store::Tx& tx, const core::Uuid& tenant,
                                                        const store::AgentInstance& agent,
                                                        const std::vector<std::string>& outputs,
                                                        const std::vector<std::string>& inputs) {
  if (!agent.applied_artifact)
    return std::unexpected(make_api_error(409, "tap.not_applied", NOT_APPLIED));
  auto text = artifact_text(tx, tenant, *agent.applied_artifact);
  if (!text) return std::unexpected(std::move(text.error()));
  auto topology = topology_of(agent.kind, *text, *agent.applied_artifact);
  if (!topology) return std::unexpected(std::move(topology.error()));
  td::Result<std::vector<std::string>, std::string> points;
  if (agent.kind == core::AgentKind::telegraf) {
    if (!has_telegraf_tap_processor(*topology))
      return std::unexpected(make_api_error(409, "tap.not_rendered", NOT_RENDERED));
    points = resolve_telegraf_tap_points(*topology, outputs, inputs);
  } else {
    // One component with this id prefix is enough to show that the renderer added the tap
    // machinery. The prefix has to agree with the ids the renderer writes, otherwise each Logstash
    // tap ends in tap.not_rendered.
    const bool has_tap = std::any_of(
        topology->components.begin(), topology->components.end(),
        [](const core::PipelineComponent& c) { return c.id.starts_with("taldrin_tap_"); });
    if (!has_tap) return std::unexpected(make_api_error(409, "tap.not_rendered", NOT_RENDERED));
    points = resolve_logstash_tap_points(*topology, outputs, inputs);
  }
  if (!points) return std::unexpected(tap_invalid(std::move(points.error())));
  TapResolution out;
  out.has_points = true;
  // Both resolvers return their points sorted and without duplicates, so TapResolution's rule
  // holds without another pass.
  out.points = std::move(*points);
  return out;
}

}  // namespace

td::Result<TapResolution, ApiError> resolve_served_tap(store::Tx& tx, const core::Uuid& tenant,
                                                       const store::AgentInstance& agent,
                                                       const std::vector<std::string>& outputs,
                                                       const std::vector<std::string>& inputs) {
  switch (agent.kind) {
    case core::AgentKind::vector: return resolve_vector(tx, tenant, agent, outputs, inputs);
    case core::AgentKind::alloy: return resolve_alloy(tx, tenant, agent, outputs, inputs);
    case core::AgentKind::telegraf:
    case core::AgentKind::logstash: return resolve_by_topology(tx, tenant, agent, outputs, inputs);
    // Because of this default, a newly added agent kind compiles without a case here and is
    // answered with the internal error below.
    default: break;
  }
  return std::unexpected(make_internal_error("no served taps for this agent kind"));
}

bool has_telegraf_tap_processor(const core::PipelineTopology& topology) {
  return std::any_of(topology.components.begin(), topology.components.end(),
                     [](const core::PipelineComponent& c) {
                       // Compared as a whole id, unlike the prefix test for Logstash: an id with
                       // anything after this name does not count.
                       return c.id == "processors.taldrin-tap";
                     });
}

// Each pattern is tried against the alias and the full id, so for the component "inputs.web" both
// "web" and "inputs.web" select it, and both yield the alias "web". An empty `outputs` yields an
// empty list, not an error.
td::Result<std::vector<std::string>, std::string> resolve_telegraf_tap_points(
    const core::PipelineTopology& topology, const std::vector<std::string>& outputs,
    const std::vector<std::string>& inputs) {
  if (!inputs.empty())
    return std::unexpected(
        "a Telegraf tap samples what inputs gather, not what flows into a plugin");
  constexpr std::string_view prefix = "inputs.";
  std::vector<std::string> taken;
  for (const auto& pattern : outputs) {
    // Tracked per pattern: one that matches nothing refuses the whole request, even if the others
    // found inputs, so a misspelt name is not silently ignored.
    bool any = false;
    for (const auto& c : topology.components) {
      // Managed components are passed over, so a pattern like "*" does not pick them up, and a
      // pattern that fits only managed ones counts as matching nothing.
      if (c.managed || c.section != "inputs" || c.id.size() < prefix.size() ||
          !c.id.starts_with(prefix))
        continue;
      const std::string alias = c.id.substr(prefix.size());
      if (td::telegraf::tap_point_matches(pattern, alias) ||
          td::telegraf::tap_point_matches(pattern, c.id)) {
        taken.push_back(alias);
        any = true;
      }
    }
    if (!any) return std::unexpected(fmt::format("{} names no input of the applied configuration", pattern));
  }
  // Overlapping patterns such as "web" and "w*" can take the same alias twice.
  return sorted_unique(std::move(taken));
}

td::Result<std::vector<std::string>, std::string> resolve_logstash_tap_points(
    const core::PipelineTopology& topology, const std::vector<std::string>& outputs,
    const std::vector<std::string>& inputs) {
  // Appends the ids that one pattern selects among the unmanaged components of the fitting
  // sections. It fails when there are none, and `what` then names the expected sections in the
  // message.
  const auto take = [&](const std::string& pattern, auto section_fits, std::string_view what,
                        std::vector<std::string>& ids) -> td::Result<void, std::string> {
    bool any = false;
    for (const auto& c : topology.components) {
      if (c.managed || !section_fits(c.section) || !matches(pattern, c.id)) continue;
      ids.push_back(c.id);
      any = true;
    }
    if (!any)
      return std::unexpected(fmt::format("{} names no {} of the applied pipeline", pattern, what));
    return {};
  };
  std::vector<std::string> sources;  // inputs and filters, whose output is sampled
  for (const auto& pattern : outputs)
    if (auto r = take(
            pattern, [](std::string_view s) { return s == "input" || s == "filter"; },
            "an input or filter", sources);
        !r)
      return std::unexpected(std::move(r.error()));
  std::vector<std::string> sinks;  // outputs, what flows into them is sampled
  for (const auto& pattern : inputs)
    if (auto r = take(
            pattern, [](std::string_view s) { return s == "output"; },
            "an output (a Logstash tap samples what flows into outputs, and the output of inputs "
            "and filters)",
            sinks);
        !r)
      return std::unexpected(std::move(r.error()));
  // The flag tells the two kinds of point apart: an output sampled for what flows into it gets the
  // "into:" form. With an input "beats" and an output "es", outputs {"*"} and inputs {"es"} select
  // "beats" and "into:es"; the "*" does not reach "es", as it looks at inputs and filters only.
  std::vector<std::string> points;
  td::logstash::logstash_tap_point_names(sources, false, points);
  td::logstash::logstash_tap_point_names(sinks, true, points);
  return sorted_unique(std::move(points));
}

}  // namespace td::api::mgmt::taps
