/*
 * Keeps an agent's action queue, its status history and its recent log entries, and approves
 * waiting agents. An action is inserted and announced, stays in the pending list until it is
 * acknowledged, superseded or expired, and can carry an error with or without an acknowledgement.
 * A new upgrade is inserted first, since superseding the older ones needs its id. The action state
 * lives in nullable columns, which each query combines in its own way, so a change to one column's
 * meaning touches several functions.
 */
#include "td-store/agents_actions.hpp"

#include "td-core/json_write.hpp"
#include "td-store/pg/notify.hpp"

namespace td::store {

StoreResult<AgentAction> insert_agent_action(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                             std::string_view type, const boost::json::value& data,
                                             const std::optional<Uuid>& created_by) {
  // Built once, on the first call. select_list and decode_row work from the same AgentAction
  // shape, so a column added there reaches both the RETURNING list and the decoder.
  static const std::string sql =
      "INSERT INTO agent_action (id, tenant_id, agent_instance_id, type, data, created_by) "
      "VALUES ($1, $2, $3, $4, $5::json, $6) RETURNING " +
      select_list<AgentAction>();
  auto row =
      tx.query_one(sql, Uuid::v7(), tenant, agent, type, core::to_json_text(data), created_by);
  if (!row) return store_fail(std::move(row.error()));
  auto action = decode_row<AgentAction>(*row);
  if (!action) return action;
  // Sent only after the row was inserted and decoded, so a failed insert wakes nobody.
  auto sent = publish_notification(tx, "agent_actions", agent.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return action;
}

StoreResult<std::vector<AgentAction>> list_agent_actions_before(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent,
                                                                const std::optional<Uuid>& before,
                                                                std::int64_t limit) {
  // Ids come from Uuid::v7, so they sort by creation time and the last id of a page serves as the
  // next `before`. With ids 5 to 1 and a limit of 2, the first page is 5, 4 and `before` 4 gives
  // 3, 2. Actions added meanwhile do not shift later pages, as they would with OFFSET.
  return query_rows<AgentAction>(
      tx,
      "FROM agent_action WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND ($3::uuid IS NULL OR id < $3) ORDER BY id DESC LIMIT $4",
      tenant, agent, before, limit);
}

StoreResult<bool> has_open_agent_upgrade(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                         std::string_view version) {
  // acked_at plays no part: an upgrade acknowledged without an error still counts, and so does an
  // expired one. Data without a "version" never matches.
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM agent_action WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND type = 'UPGRADE' AND data->>'version' = $3 AND superseded_by IS NULL "
      "AND ack_error IS NULL)",
      tenant, agent, version);
}

StoreResult<std::int64_t> supersede_undelivered_upgrades(Tx& tx, const Uuid& tenant,
                                                         const Uuid& agent, const Uuid& newer) {
  // `id <> $3` keeps the newer action from superseding itself. Delivered upgrades are left alone,
  // since the agent may already be acting on them.
  return tx.execute(
      "UPDATE agent_action SET superseded_by = $3 WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND type = 'UPGRADE' AND id <> $3 AND delivered_at IS NULL AND superseded_by IS NULL",
      tenant, agent, newer);
}

StoreResult<std::vector<AgentAction>> list_pending_agent_actions(Tx& tx, const Uuid& tenant,
                                                                 const Uuid& agent) {
  // Delivery does not remove an action from this list, so one that was delivered but never
  // acknowledged is returned again. now() is the start of the transaction, and an action expiring
  // at exactly that time is already left out.
  return query_rows<AgentAction>(
      tx,
      "FROM agent_action WHERE tenant_id = $1 AND agent_instance_id = $2 AND acked_at IS NULL "
      "AND superseded_by IS NULL AND (expires_at IS NULL OR expires_at > now()) "
      "ORDER BY created_at",
      tenant, agent);
}

StoreResult<std::optional<AgentAction>> ack_agent_action(Tx& tx, const Uuid& tenant,
                                                         const Uuid& agent, const Uuid& action,
                                                         const std::optional<std::string>& error) {
  // An acknowledgement with an error at 10:00, repeated at 10:05 without one, leaves acked_at at
  // 10:00 and ack_error NULL. The agent id in the condition keeps one agent from acknowledging
  // another's action.
  static const std::string sql =
      "UPDATE agent_action SET acked_at = COALESCE(acked_at, now()), ack_error = $4 "
      "WHERE tenant_id = $1 AND agent_instance_id = $2 AND id = $3 RETURNING " +
      select_list<AgentAction>();
  return decode_opt_row<AgentAction>(tx.query_opt(sql, tenant, agent, action, error));
}

StoreResult<std::int64_t> record_agent_reload_failure(Tx& tx, const Uuid& tenant,
                                                      const Uuid& action, std::string_view error) {
  // acked_at is untouched, so the action stays in list_pending_agent_actions. For an UPGRADE the
  // error alone makes has_open_agent_upgrade stop counting it.
  return tx.execute("UPDATE agent_action SET ack_error = $3 WHERE tenant_id = $1 AND id = $2",
                    tenant, action, error);
}

StoreResult<bool> approve_pending_agent(Tx& tx, const Uuid& tenant, const Uuid& agent) {
  // The NULL test lets only the first approval set the time; a later call matches no row and
  // returns false, as it does for an agent inserted as pre-approved.
  auto n = tx.execute(
      "UPDATE agent_instance SET approved_at = now() "
      "WHERE tenant_id = $1 AND id = $2 AND approved_at IS NULL",
      tenant, agent);
  if (!n) return store_fail(std::move(n.error()));
  return *n == 1;
}

StoreResult<std::int64_t> insert_agent_status_event(
    Tx& tx, const Uuid& tenant, const Uuid& agent, std::string_view field,
    const std::optional<std::string>& from_value, std::string_view to_value,
    const std::optional<boost::json::value>& detail) {
  // An absent detail is stored as SQL NULL, while a detail holding JSON null is stored as the JSON
  // value null.
  return tx.execute(
      "INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, to_value, detail) "
      "VALUES ($1, $2, $3, $4, $5, $6::json)",
      tenant, agent, field, from_value, to_value,
      detail ? std::optional<std::string>(core::to_json_text(*detail)) : std::nullopt);
}

// Trimming looks up the 200th newest entry (OFFSET 199) and deletes the agent's entries with lower
// ids. With ids 1 to 203 in order of time, that entry is id 4, so 1 to 3 go. With fewer than 200
// entries the subquery yields NULL, the comparison is never true and nothing is deleted.
StoreResult<void> append_agent_log_entries(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                           const std::vector<AgentLogEntry>& entries) {
  if (entries.empty()) return {};
  // One array per column keeps the statement at seven parameters for any number of entries. Each
  // entry must add to all five arrays, because unnest pads shorter ones with NULL.
  std::vector<Timestamp> ts;
  std::vector<std::string> level, source, message;
  std::vector<std::optional<std::string>> instance_key;
  for (const auto& e : entries) {
    ts.push_back(e.ts);
    level.push_back(e.level);
    source.push_back(e.source);
    instance_key.push_back(e.instance_key);
    message.push_back(e.message);
  }
  // Ordering by the ordinality inserts the entries in the order given, which the trim relies on
  // when it breaks ties in ts by id.
  auto inserted = tx.execute(
      "INSERT INTO agent_log_entry (tenant_id, agent_instance_id, ts, level, source, instance_key, message) "
      "SELECT $1, $2, e.ts, e.level, e.source, e.instance_key, e.message "
      "FROM unnest($3::timestamptz[], $4::text[], $5::text[], $6::text[], $7::text[]) "
      "WITH ORDINALITY AS e(ts, level, source, instance_key, message, n) ORDER BY e.n",
      tenant, agent, ts, level, source, instance_key, message);
  if (!inserted) return store_fail(std::move(inserted.error()));
  // Everything inserted before the entry in the last kept place goes.
  auto trimmed = tx.execute(
      "DELETE FROM agent_log_entry WHERE agent_instance_id = $1 AND id < ("
      "SELECT id FROM agent_log_entry WHERE agent_instance_id = $1 "
      "ORDER BY ts DESC, id DESC OFFSET $2 LIMIT 1)",
      agent, static_cast<std::int64_t>(agent_log_entries_kept - 1));
  if (!trimmed) return store_fail(std::move(trimmed.error()));
  return {};
}

StoreResult<std::optional<AgentAction>> find_agent_action(Tx& tx, const Uuid& tenant,
                                                          const Uuid& action) {
  return query_opt_row<AgentAction>(tx, "FROM agent_action WHERE tenant_id = $1 AND id = $2",
                                    tenant, action);
}

StoreResult<std::vector<AgentAction>> list_agent_actions_newest(Tx& tx, const Uuid& tenant,
                                                                const Uuid& agent,
                                                                std::int64_t limit) {
  // Sorts by created_at first, unlike list_agent_actions_before, which orders and cuts its pages
  // by id alone.
  return query_rows<AgentAction>(
      tx,
      "FROM agent_action WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "ORDER BY created_at DESC, id DESC LIMIT $3",
      tenant, agent, limit);
}

}  // namespace td::store
