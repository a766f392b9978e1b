#pragma once
// Per-agent rows beside each agent instance: the action queue of Elastic
// agents, the history of state transitions and the recent errors agents
// report (at most 200 per agent).
//
// Every function runs on the caller's transaction and never commits;
// database errors are returned unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-store/pg/db.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct AgentAction {
  Uuid id;
  Uuid agent_instance_id;
  std::string type;  // POLICY_CHANGE, UNENROLL, SETTINGS, UPGRADE, REQUEST_DIAGNOSTICS
  boost::json::value data;
  std::optional<Bytes> artifact;
  std::optional<std::int64_t> policy_seq;
  std::optional<Uuid> created_by;
  Timestamp created_at;
  std::optional<Timestamp> start_time;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> delivered_at;
  std::int32_t delivery_count = 0;
  std::optional<Timestamp> acked_at;
  std::optional<std::string> ack_error;
  std::optional<Uuid> superseded_by;
};

struct AgentLogEntry {
  Timestamp ts;
  std::string level;
  std::string source;
  std::optional<std::string> instance_key;
  std::string message;
};

// The entries each agent keeps.
inline constexpr int agent_log_entries_kept = 200;

template <>
struct RowShape<AgentAction> {
  using T = AgentAction;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("agent_instance_id", &T::agent_instance_id),
                     col("type", &T::type), col("data", &T::data), col("artifact", &T::artifact),
                     col("policy_seq", &T::policy_seq), col("created_by", &T::created_by),
                     col("created_at", &T::created_at), col("start_time", &T::start_time),
                     col("expires_at", &T::expires_at), col("delivered_at", &T::delivered_at),
                     col("delivery_count", &T::delivery_count), col("acked_at", &T::acked_at),
                     col("ack_error", &T::ack_error), col("superseded_by", &T::superseded_by));
};

// Queues an action and wakes the agent's waiters ("agent_actions" with the
// agent instance id).
StoreResult<AgentAction> insert_agent_action(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                             std::string_view type, const boost::json::value& data,
                                             const std::optional<Uuid>& created_by);
// One action of the tenant by id, whichever agent it is for.
StoreResult<std::optional<AgentAction>> find_agent_action(Tx& tx, const Uuid& tenant,
                                                          const Uuid& action);
// The agent's actions of every state, newest first (the later id first
// among those of one time), at most `limit`.
StoreResult<std::vector<AgentAction>> list_agent_actions_newest(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent,
                                                                std::int64_t limit);
// One page of the agent's actions of every state, newest first (by id,
// which ascends with creation): those before `before` when given, at most
// `limit`.
StoreResult<std::vector<AgentAction>> list_agent_actions_before(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent,
                                                                const std::optional<Uuid>& before,
                                                                std::int64_t limit);
// An UPGRADE of the agent to `version` that neither failed nor was
// superseded, delivered or not.
StoreResult<bool> has_open_agent_upgrade(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                         std::string_view version);
// Every earlier UPGRADE of the agent that was neither delivered nor
// superseded is superseded by `newer`; rows changed.
StoreResult<std::int64_t> supersede_undelivered_upgrades(Tx& tx, const Uuid& tenant,
                                                         const Uuid& agent, const Uuid& newer);
// Neither acknowledged, superseded nor expired; oldest first.
StoreResult<std::vector<AgentAction>> list_pending_agent_actions(Tx& tx, const Uuid& tenant,
                                                                 const Uuid& agent);
// Keeps the first acknowledgement time; the error becomes the given one
// (none for success). Nothing when the agent has no action of that id.
StoreResult<std::optional<AgentAction>> ack_agent_action(Tx& tx, const Uuid& tenant,
                                                         const Uuid& agent, const Uuid& action,
                                                         const std::optional<std::string>& error);
// Records an error without acknowledging; rows changed (0 or 1).
StoreResult<std::int64_t> record_agent_reload_failure(Tx& tx, const Uuid& tenant,
                                                      const Uuid& action, std::string_view error);
// Approves the agent while it awaits approval; true when it did (false:
// approved already, or no such agent).
StoreResult<bool> approve_pending_agent(Tx& tx, const Uuid& tenant, const Uuid& agent);
StoreResult<std::int64_t> insert_agent_status_event(
    Tx& tx, const Uuid& tenant, const Uuid& agent, std::string_view field,
    const std::optional<std::string>& from_value, std::string_view to_value,
    const std::optional<boost::json::value>& detail);
// Appends in one statement, then keeps the agent's newest entries (by time,
// then insertion).
StoreResult<void> append_agent_log_entries(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                           const std::vector<AgentLogEntry>& entries);

}  // namespace td::store
