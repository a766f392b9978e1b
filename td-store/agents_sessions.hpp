#pragma once
// Agent sessions (components, tap, restart) run against an agent instance,
// by the connector that carries its pod or, for taps, by the agent itself;
// and the redacted tap samples stored under a session within its limits.
//
// Every function runs on the caller's transaction and never commits;
// database errors are returned unchanged. Notifications go out when the
// caller commits.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/session.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct AgentSessionRecord {
  Uuid id;
  Uuid tenant_id;
  std::optional<Uuid> connector_id;  // none: served to the agent itself
  Uuid agent_instance_id;
  core::SessionKind kind = core::SessionKind::tap;
  boost::json::value body;
  core::SessionState state = core::SessionState::queued;
  Uuid created_by;
  Timestamp created_at;
  Timestamp expires_at;
  std::optional<Timestamp> claimed_at;
  std::optional<Timestamp> ends_at;
  std::optional<Timestamp> finished_at;
  std::optional<boost::json::value> result;
  std::optional<std::string> error;
  std::int32_t sample_count = 0;
  std::int32_t sample_bytes = 0;
};

using AgentSessionKind = core::SessionKind;

struct NewAgentSession {
  Uuid agent_instance_id;
  std::optional<Uuid> connector_id;
  AgentSessionKind kind = AgentSessionKind::tap;
  boost::json::value body = boost::json::object();
  Uuid created_by;
  Timestamp expires_at;
};

// Who delivers a tap's samples.
struct SessionRunnerConnector {
  Uuid connector_id;
};
struct SessionRunnerAgent {
  Uuid agent_instance_id;
};
using SessionRunner = std::variant<SessionRunnerConnector, SessionRunnerAgent>;

// The total size of samples the agent API allows per tap.
inline constexpr std::int32_t tap_sample_bytes_limit = 4 * 1024 * 1024;

template <>
struct RowShape<AgentSessionRecord> {
  using T = AgentSessionRecord;
  static constexpr std::string_view table = "agent_session";
  static constexpr auto columns = row_columns<T>(
      col("id", &T::id), col("tenant_id", &T::tenant_id), col("connector_id", &T::connector_id),
      col("agent_instance_id", &T::agent_instance_id), col("kind", &T::kind), col("body", &T::body),
      col("state", &T::state), col("created_by", &T::created_by), col("created_at", &T::created_at),
      col("expires_at", &T::expires_at), col("claimed_at", &T::claimed_at),
      col("ends_at", &T::ends_at), col("finished_at", &T::finished_at), col("result", &T::result),
      col("error", &T::error), col("sample_count", &T::sample_count),
      col("sample_bytes", &T::sample_bytes));
};

// Queues a session and wakes its runner's long poll ("agent_actions" with
// the connector id, or the agent instance id for a tap served to the agent).
StoreResult<AgentSessionRecord> insert_agent_session(Tx& tx, const Uuid& tenant,
                                                     const NewAgentSession& session);
StoreResult<std::optional<AgentSessionRecord>> find_agent_session_by_id(Tx& tx, const Uuid& tenant,
                                                                        const Uuid& id);
// For an agent that takes its own taps: its running tap, else its oldest
// claimable queued one, now running for body.seconds (at least 1) seconds;
// a claim wakes waiters on the session id.
StoreResult<std::optional<AgentSessionRecord>> claim_agent_session(Tx& tx, const Uuid& tenant,
                                                                   const Uuid& agent);
// Stores events of a running tap of that runner in order until the sample
// count or total byte limit would be passed; nothing when there is no such
// tap, else the number stored by this call.
StoreResult<std::optional<std::int32_t>> append_tap_samples(
    Tx& tx, const Uuid& tenant, const Uuid& session, const SessionRunner& runner,
    std::int32_t max_samples, std::int32_t max_bytes,
    const std::vector<boost::json::value>& events);

}  // namespace td::store
