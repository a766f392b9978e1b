/*
 * Queues policy changes and upgrades for an agent as agent_action rows and points superseded_by of
 * the older ones at the new row. Both insert functions write the new row first, because the update
 * that follows needs its id and must leave it out. Inserting an upgrade does not look for an equal
 * one, so a caller that wants no duplicate asks upgrade_action_exists first.
 */
#include "td-store/elastic_actions.hpp"

#include "td-store/agents_actions.hpp"
#include "td-store/pg/notify.hpp"
#include "td-store/pg/pg_json.hpp"

namespace td::store {

namespace {

StoreResult<void> wake_agent(Tx& tx, const Uuid& agent) {
  auto sent = tx.execute("SELECT pg_notify('agent_actions', $1)", agent.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return {};
}

}  // namespace

StoreResult<Uuid> insert_policy_change_action(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                              const Bytes& artifact) {
  // Withdrawn and acknowledged rows count too, so a number is not reused while its row exists.
  // With no rows max is null and the result is 1; after 4 comes 5.
  auto seq = tx.query_value<std::int64_t>(
      "SELECT coalesce(max(policy_seq), 0) + 1 FROM agent_action "
      "WHERE tenant_id = $1 AND agent_instance_id = $2 AND type = 'POLICY_CHANGE'",
      tenant, agent);
  if (!seq) return store_fail(std::move(seq.error()));
  const Uuid id = Uuid::v7();
  auto inserted = tx.execute(
      "INSERT INTO agent_action (id, tenant_id, agent_instance_id, type, artifact, policy_seq) "
      "VALUES ($1, $2, $3, 'POLICY_CHANGE', $4, $5)",
      id, tenant, agent, artifact, *seq);
  if (!inserted) return store_fail(std::move(inserted.error()));
  // If 3 is acknowledged and 4 is not, inserting 5 marks just 4. Rows already superseded keep
  // their first pointer.
  auto superseded = tx.execute(
      "UPDATE agent_action SET superseded_by = $3 WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND type = 'POLICY_CHANGE' AND id <> $3 AND acked_at IS NULL AND superseded_by IS NULL",
      tenant, agent, id);
  if (!superseded) return store_fail(std::move(superseded.error()));
  if (auto woken = wake_agent(tx, agent); !woken) return std::unexpected(std::move(woken.error()));
  return id;
}

StoreResult<bool> upgrade_action_exists(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                        std::string_view version) {
  // The version is compared as text, so "8.1" does not match "8.1.0".
  return tx.query_value<bool>(
      "SELECT EXISTS (SELECT 1 FROM agent_action WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND type = 'UPGRADE' AND data->>'version' = $3 AND superseded_by IS NULL "
      "AND ack_error IS NULL)",
      tenant, agent, version);
}

StoreResult<Uuid> insert_upgrade_action(Tx& tx, const Uuid& tenant, const Uuid& agent,
                                        const boost::json::value& upgrade) {
  // Inserts and wakes the agent's waiters.
  auto action = insert_agent_action(tx, tenant, agent, "UPGRADE", upgrade, std::nullopt);
  if (!action) return std::unexpected(std::move(action.error()));
  // A delivered upgrade is left unmarked, so upgrade_action_exists keeps finding it unless it is
  // acknowledged with an error.
  auto superseded = tx.execute(
      "UPDATE agent_action SET superseded_by = $3 WHERE tenant_id = $1 AND agent_instance_id = $2 "
      "AND type = 'UPGRADE' AND id <> $3 AND delivered_at IS NULL AND superseded_by IS NULL",
      tenant, agent, action->id);
  if (!superseded) return store_fail(std::move(superseded.error()));
  return action->id;
}

}  // namespace td::store
