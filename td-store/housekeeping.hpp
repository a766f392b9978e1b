#pragma once
// Installation-wide clean-ups of expired rows: agent sessions past their
// times, agents their connector reported removed, and expired web sessions. Every function runs on
// the caller's platform transaction and compares times with the database's own now().

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "td-core/types/agent_status.hpp"
#include "td-core/uuid.hpp"
#include "td-store/pg/db.hpp"

namespace td::store {

using td::core::Uuid;

struct AgentHostRef {
  Uuid tenant_id;
  Uuid id;
  Uuid host_id;
};

// Agents of a connector flagged "removed" more than an hour before now.
StoreResult<std::vector<AgentHostRef>> select_removed_connector_agents(Tx& tx);
StoreResult<std::int64_t> count_host_agents(Tx& tx, const Uuid& tenant_id, const Uuid& host_id);

// Queued sessions past expires_at become "expired".
StoreResult<std::int64_t> expire_queued_agent_sessions(Tx& tx);
// Running sessions served to the agent past ends_at become "done" with
// {"events": sample_count}, each announced on "agent_actions" with its id;
// their ids.
StoreResult<std::vector<Uuid>> finish_served_agent_sessions(Tx& tx);
// Running sessions of a connector a minute past expires_at become "failed".
StoreResult<std::int64_t> fail_overdue_connector_sessions(Tx& tx);
StoreResult<std::int64_t> delete_finished_agent_sessions(Tx& tx);

StoreResult<std::int64_t> delete_expired_web_sessions(Tx& tx);

// Sets the agent's health and message when either differs; the previous
// health when the row changed, none otherwise.
StoreResult<std::optional<core::Health>> set_agent_health_state(Tx& tx, const Uuid& tenant,
                                                                const Uuid& id, core::Health health,
                                                                std::string_view message);

}  // namespace td::store
