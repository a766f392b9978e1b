/*
 * Takes one report from an agent about its own pipeline through a chain of gates, turns it into
 * samples and queues them. Checks on the agent, the headers and the body size come first, then the
 * spacing map, then the topology of the named artifact, which comes from a per-process cache or,
 * on a miss, from the database. The converter gets the body, that topology and a context with
 * tenant, agent and times. Both maps sit in the shared IntakeState, each under its own mutex, and
 * the two are not held together. The first gate that refuses ends the call with its error.
 */
#include "td-api/telemetry/intake.hpp"

#include "td-alloy/topology.hpp"
#include "td-api/error_map.hpp"
#include "td-api/metrics.hpp"
#include "td-api/state/app_state.hpp"
#include "td-api/telemetry/store.hpp"
#include "td-api/telemetry/telegraf_telemetry.hpp"
#include "td-api/telemetry/vector_telemetry.hpp"
#include "td-core/encoding.hpp"
#include "td-elastic/policy.hpp"
#include "td-lscl/topology.hpp"
#include "td-store/artifacts.hpp"
#include "td-telegraf/topology.hpp"
#include "td-vector/topology.hpp"

namespace td::api::telemetry {

namespace {

inline constexpr MetricDesc BATCHES_ACCEPTED{"taldrin_telemetry_batches_accepted_total", "", {}};
constexpr auto REPORT_SPACING = std::chrono::seconds(5);

// Shared by the permit and the spacing gates, so an agent gets the same error from both.
ApiError overloaded() { return make_overloaded_error(); }

// True for bytes 0x20 to 0x7e, so a space passes, and so does empty text. The cast makes bytes
// from 0x80 up compare as 128 to 255 whatever the signedness of char.
bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7e) return false;
  }
  return true;
}

// The 32 bytes the artifact header names, when it is well formed.
std::optional<core::Bytes> artifact_header(const http::Headers& headers) {
  auto value = headers.get(TELEMETRY_ARTIFACT_HEADER);
  // Two hex digits per byte, so 64 characters for 32 bytes. A header of another length gives
  // nullopt, which the caller answers like a missing one.
  if (!value || !visible_ascii(*value) || value->size() != 64) return std::nullopt;
  auto bytes = core::hex_decode(*value);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Lets the agent's report through unless its last one was less than
// 5 seconds ago; entries that old are forgotten first.
bool admit_spacing(IntakeState& intake, const core::Uuid& agent) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(intake.spacing_mutex);
  // An entry stored by another thread after `now` was read gives a negative difference and stays.
  std::erase_if(intake.last_report,
                [&](const auto& entry) { return now - entry.second >= REPORT_SPACING; });
  // Whatever survived the erase is younger than 5 seconds, so a failed emplace means too soon. It
  // leaves the old time in place: after a report at 0 s, one at 3 s is refused and one at 5 s
  // passes, as the refusal did not restart the wait.
  return intake.last_report.emplace(agent, now).second;
}

}  // namespace

td::Result<core::PipelineTopology, std::string> topology_for_agent_kind(core::AgentKind kind,
                                                                        std::string_view content) {
  switch (kind) {
    case core::AgentKind::telegraf: return telegraf::telegraf_artifact_topology(content);
    case core::AgentKind::elastic_agent: return elastic::elastic_policy_topology(content);
    case core::AgentKind::vector: return vector::vector_artifact_topology(content);
    case core::AgentKind::logstash: return lscl::logstash_artifact_topology(content);
    case core::AgentKind::alloy: return alloy::alloy_artifact_topology(content);
    case core::AgentKind::taldrin_agent: return core::PipelineTopology{};
  }
  // Reached only by a value without a case above; leaving out a default label lets compilers warn
  // about a new kind.
  return core::PipelineTopology{};
}

// The cache lock is released while the artifact is loaded and read, so a slow miss does not hold
// up hits. Two threads missing on the same hash may both build it; the later insert replaces the
// earlier, whose holders keep theirs through the shared pointer.
td::Result<std::shared_ptr<const core::PipelineTopology>, ApiError> resolve_telemetry_artifact(
    state::AppState& state, const core::Uuid& tenant, const core::Bytes& hash,
    core::AgentKind kind) {
  auto& intake = *state.telemetry_intake;
  const std::string key(hash.begin(), hash.end());
  {
    std::lock_guard lock(intake.cache_mutex);
    if (auto hit = intake.topologies.find(key); hit != intake.topologies.end()) return hit->second;
  }
  auto tx = store::begin_tenant_tx(state.db, tenant);
  if (!tx) return std::unexpected(convert_db_error_to_api_error(tx.error()));
  auto artifact = store::fetch_artifact(*tx, tenant, hash);
  if (!artifact) return std::unexpected(convert_store_error_to_api_error(artifact.error()));
  // Ends the transaction before the content is parsed. A missing artifact is not a store error: it
  // shows up as an empty optional, tested after the commit.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(convert_db_error_to_api_error(committed.error()));
  if (!*artifact) return std::unexpected(make_not_found_error("artifact"));
  const auto& content = (*artifact)->content;
  // The caller's kind decides the reading, not the kind stored with it.
  auto built = topology_for_agent_kind(
      kind, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  // Returned before the insert, so a failed build is not cached and the next call reads the
  // artifact again.
  if (!built) return std::unexpected(make_internal_error(built.error()));
  auto shared = std::make_shared<const core::PipelineTopology>(std::move(*built));
  std::lock_guard lock(intake.cache_mutex);
  // Tested before the insert, which keeps the map at 4096 entries or fewer: a miss that finds it
  // full leaves just its own entry. Topologies still in use outlive the clear.
  if (intake.topologies.size() >= TOPOLOGY_CACHE_ROOM) intake.topologies.clear();
  intake.topologies.insert_or_assign(key, shared);
  return shared;
}

td::Result<void, ApiError> accept_agent_telemetry(state::AppState& state,
                                                  const store::AgentInstance& agent,
                                                  core::AgentKind kind,
                                                  const http::Headers& headers,
                                                  std::string_view body) {
  // Without a store the report is counted as dropped and answered as a success, before any other
  // check, so the agent sees no error.
  if (!state.telemetry_store) {
    count_dropped("disabled");
    return {};
  }
  // Held in a local until the function returns, so it covers the database read and the conversion
  // too.
  auto permit = state.telemetry_permits.try_acquire(
      {agent.tenant_id.to_string(), agent.id.to_string()});
  if (!permit) return std::unexpected(overloaded());
  if (!agent.approved_at)
    return std::unexpected(make_api_error(403, "authz.denied", "agent is pending approval"));
  if (auto version = headers.get(TELEMETRY_VERSION_HEADER); !version || *version != "1")
    return std::unexpected(
        make_api_error(400, "telemetry.version", "unsupported telemetry version"));
  auto artifact = artifact_header(headers);
  // An agent with no applied artifact gets the same 409 as one naming another hash. Past this
  // point the hash equals the one recorded for the agent.
  if (!artifact || !agent.applied_artifact || agent.applied_artifact->size() != 32 ||
      *artifact != *agent.applied_artifact)
    return std::unexpected(make_api_error(409, "telemetry.artifact",
                                          "telemetry must identify this agent's applied artifact"));
  if (body.size() > TELEMETRY_BODY_LIMIT)
    return std::unexpected(make_api_error(413, "telemetry.size", "diagnostics exceed 512 KiB"));
  if (auto encoding = headers.get("content-encoding"); encoding && *encoding != "identity")
    return std::unexpected(
        make_api_error(400, "telemetry.encoding", "diagnostics require uncompressed JSON"));
  // Recorded before the conversion: a report refused later still counts.
  if (!admit_spacing(*state.telemetry_intake, agent.id)) return std::unexpected(overloaded());

  auto topology = resolve_telemetry_artifact(state, agent.tenant_id, *artifact, kind);
  if (!topology) return std::unexpected(std::move(topology.error()));
  // Known only once the topology is loaded, so a report refused here has already used its 5 second
  // slot.
  if (!(*topology)->telemetry_interval_seconds)
    return std::unexpected(
        make_api_error(403, "authz.denied", "component diagnostics are disabled in this artifact"));
  ConversionContext context{.tenant = agent.tenant_id, .agent = agent.id};
  // Without a recorded apply time, `since` falls back to the present, just before `now` is read.
  context.since = agent.applied_at.value_or(core::now());
  context.now = core::now();
  auto converted = kind == core::AgentKind::telegraf
                       ? convert_telegraf_telemetry(body, **topology, context)
                       : convert_vector_telemetry(body, **topology, context);
  if (!converted) return std::unexpected(std::move(converted.error()));
  // An empty conversion queues nothing yet still counts as an accepted batch; a failed enqueue
  // returns before the counter.
  if (!converted->empty()) {
    if (auto queued = state.telemetry_store->enqueue(std::move(*converted)); !queued)
      return std::unexpected(std::move(queued.error()));
  }
  metrics_handle().counter(BATCHES_ACCEPTED).with({}).inc();
  return {};
}

}  // namespace td::api::telemetry
