#pragma once
// The intake of agents' reports about their own pipelines: admitted only
// with a telemetry store, within 16 reports at once per process and one
// per agent every 5 seconds, for the artifact the agent applied; converted
// by the converter of the agent's kind and queued for the store without
// waiting. A report changes nothing else about the agent.

#include <memory>
#include <string>
#include <string_view>

#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/encoding.hpp"
#include "td-core/pipeline_topology.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_kind.hpp"
#include "td-store/agents.hpp"

namespace td::api::state {
struct AppState;
}

namespace td::api::telemetry {

inline constexpr std::size_t TELEMETRY_BODY_LIMIT = 512 * 1024;
inline constexpr std::string_view TELEMETRY_VERSION_HEADER = "X-Taldrin-Telemetry-Version";
inline constexpr std::string_view TELEMETRY_ARTIFACT_HEADER = "X-Taldrin-Artifact";

// The topology of an artifact's content, read as the given kind's
// configuration; the host agent's artifacts have none.
td::Result<core::PipelineTopology, std::string> topology_for_agent_kind(core::AgentKind kind,
                                                                        std::string_view content);

// The artifact's topology, cached per process by hash. Blocks on the
// database on a miss: run it on the blocking pool.
td::Result<std::shared_ptr<const core::PipelineTopology>, ApiError> resolve_telemetry_artifact(
    state::AppState& state, const core::Uuid& tenant, const core::Bytes& hash,
    core::AgentKind kind);

// Admits, converts and queues one report of the authenticated agent;
// success is answered 202 with an empty body. Blocks on the database:
// run it on the blocking pool.
td::Result<void, ApiError> accept_agent_telemetry(state::AppState& state,
                                                  const store::AgentInstance& agent,
                                                  core::AgentKind kind,
                                                  const http::Headers& headers,
                                                  std::string_view body);

}  // namespace td::api::telemetry
