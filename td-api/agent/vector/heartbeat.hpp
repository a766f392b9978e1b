#pragma once
// A Vector heartbeat batch: the events the module-owned heartbeat pipeline
// posts (metrics of `internal_metrics`, lines of `internal_logs`) reduced to
// a small summary before any database work, and the recording of what it
// tells about the agent, in one tenant transaction.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "td-api/config/ip.hpp"
#include "td-api/error.hpp"
#include "td-api/http/message.hpp"
#include "td-core/encoding.hpp"
#include "td-core/result.hpp"
#include "td-core/types/agent_status.hpp"
#include "td-store/agents.hpp"
#include "td-store/agents_facts.hpp"

namespace td::api {
class Counter;
}

namespace td::api::state {
struct AppState;
}

namespace td::api::agent::vector {

struct VectorLogLine {
  std::string level;
  std::string component_id;
  std::string message;
  std::optional<std::string> timestamp;

  friend bool operator==(const VectorLogLine&, const VectorLogLine&) = default;
};

struct VectorHeartbeatSummary {
  std::optional<double> uptime_seconds;
  std::vector<VectorLogLine> log_lines;
  std::optional<std::string> version;
  std::optional<std::string> hostname;
  std::optional<std::string> fatal_error;
  std::map<std::string, double> component_errors;
  bool reload_rejected = false;

  friend bool operator==(const VectorHeartbeatSummary&, const VectorHeartbeatSummary&) = default;
};

// Fails with "not a JSON array of Vector events: {reader's message}". A
// batch of plain metric events is read straight into its summary; any
// other by the typed events below.
td::Result<VectorHeartbeatSummary, std::string> summarize_vector_events(std::string_view body);
// The same from the document and its typed events, whatever the batch.
td::Result<VectorHeartbeatSummary, std::string> summarize_vector_events_typed(
    std::string_view body);

// The first word beginning "Vector/", without the slash and leading "v"s.
std::optional<std::string> vector_version_from_user_agent(std::string_view user_agent);

struct HealthReport {
  core::Health health = core::Health::healthy;
  std::optional<std::string> message;

  friend bool operator==(const HealthReport&, const HealthReport&) = default;
};

HealthReport vector_health_from_summary(const VectorHeartbeatSummary& summary);

// The instance keys of the "# instance " comment lines, in artifact order.
std::vector<std::string> artifact_instance_keys(std::string_view content);

// The Vector component id an instance key names ("sources.in",
// "transforms.pipe.parse"), or none.
std::optional<std::string> instance_key_component_id(std::string_view key);

// The bytes the first value of the header spells in hexadecimal (either
// case); none when absent, not printable ASCII (tab allowed) or not hex.
std::optional<core::Bytes> get_header_hex_bytes(const http::Headers& headers,
                                                std::string_view name);

// What a batch needs written, decided from the row alone.
struct VectorBeatPlan {
  std::optional<store::ReportedFacts> grouped;
  bool needs_transaction = false;
  // The reports counter, when the caller holds it: not looked up again.
  Counter* reports = nullptr;
};

// Records the batch for the instance, direct from the agent (with its
// source address) or relayed by its connector (none), in `within` when
// given (left open for its owner to commit), else in a transaction of its
// own. A batch without log lines lets that commit skip the wait for the
// log flush (everything it writes, the agent states again): `within` must
// hold nothing else that needs a durable commit. Blocks, except with a
// plan (and no `within`), which never touches the database: a batch that
// changes only facts is left in the plan for the group writer, one that
// changes nothing is marked seen, and any other is left undone with
// `needs_transaction` set.
td::Result<void, ApiError> record_vector_heartbeat_now(state::AppState& state,
                                                       const store::AgentInstance& agent,
                                                       const VectorHeartbeatSummary& summary,
                                                       const http::Headers& headers,
                                                       const std::optional<IpAddress>& source,
                                                       store::Tx* within = nullptr,
                                                       VectorBeatPlan* plan = nullptr);

boost::asio::awaitable<td::Result<void, ApiError>> record_vector_heartbeat(
    std::shared_ptr<state::AppState> state, const store::AgentInstance& agent,
    const VectorHeartbeatSummary& summary, const http::Headers& headers,
    std::optional<IpAddress> source);

}  // namespace td::api::agent::vector
