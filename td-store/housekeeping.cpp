/*
 * Moves agent sessions through the end of their life and removes what has expired, in set-based
 * statements on a transaction the caller opens and commits. Queued sessions expire; running ones
 * end as done or failed depending on whether a connector serves them; finished_at, set by each of
 * these steps, later decides the deletion. Since now() is fixed at the start of a Postgres
 * transaction, steps sharing a transaction compare with the same instant. The agent functions list
 * removed agents, count a host's agents and record health changes.
 */
#include "td-store/housekeeping.hpp"

#include "td-store/pg/notify.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

// Passes a failed query's error through decode_rows; a single row with an unreadable id fails the
// whole list instead of being dropped.
StoreResult<std::vector<AgentHostRef>> agent_refs(const StoreResult<Rows>& rows) {
  return decode_rows<AgentHostRef>(rows, [](const Row& row) -> StoreResult<AgentHostRef> {
    auto tenant = row.get<Uuid>("tenant_id");
    auto id = row.get<Uuid>("id");
    auto host = row.get<Uuid>("host_id");
    if (!tenant || !id || !host) return store_fail(StoreError::internal("bad agent row"));
    return AgentHostRef{*tenant, *id, *host};
  });
}

}  // namespace

StoreResult<std::vector<AgentHostRef>> select_removed_connector_agents(Tx& tx) {
  // A removed_at that is not a timestamp would fail the whole clean-up;
  // such a row is left alone instead.
  return agent_refs(
      tx.query("SELECT tenant_id, id, host_id FROM agent_instance WHERE connector_id IS NOT NULL "
               "AND 'removed' = ANY (flags) AND jsonb_typeof(facts -> 'removed_at') = 'string' "
               "AND (facts ->> 'removed_at') ~ '^\\d{4}-\\d{2}-\\d{2}[T ]' "
               "AND (facts ->> 'removed_at')::timestamptz < now() - interval '1 hour' "
               "ORDER BY tenant_id, id"));
}

// Counts all agent rows of the host, including those without a connector and those flagged
// removed.
StoreResult<std::int64_t> count_host_agents(Tx& tx, const Uuid& tenant_id, const Uuid& host_id) {
  return tx.query_value<std::int64_t>(
      "SELECT count(*) FROM agent_instance WHERE tenant_id = $1 AND host_id = $2", tenant_id,
      host_id);
}

StoreResult<std::int64_t> expire_queued_agent_sessions(Tx& tx) {
  return tx.execute(
      "UPDATE agent_session SET state = 'expired', finished_at = now() "
      "WHERE state = 'queued' AND expires_at <= now()");
}

// The connector_id test keeps this apart from fail_overdue_connector_sessions, so no session
// qualifies for both. UPDATE ... RETURNING promises no order, hence the outer SELECT that sorts by
// creation. A sample_count of 12 is stored as {"events":12}.
StoreResult<std::vector<Uuid>> finish_served_agent_sessions(Tx& tx) {
  auto done = decode_column<Uuid>(
      tx.query("WITH done AS (UPDATE agent_session SET state = 'done', finished_at = now(), "
               "result = ('{\"events\":' || sample_count || '}')::json "
               "WHERE state = 'running' AND connector_id IS NULL AND ends_at <= now() "
               "RETURNING id, created_at) SELECT id FROM done ORDER BY created_at, id"));
  if (!done) return done;
  for (const auto& id : *done) {
    // The first failed announcement ends the call while the updates still sit in the caller's
    // transaction; committing after that error would leave sessions done but unannounced.
    auto sent = publish_notification(tx, "agent_actions", id.to_string());
    if (!sent) return store_fail(std::move(sent.error()));
  }
  return done;
}

StoreResult<std::int64_t> fail_overdue_connector_sessions(Tx& tx) {
  return tx.execute(
      "UPDATE agent_session SET state = 'failed', finished_at = now(), "
      "error = 'the connector did not finish the session' "
      "WHERE state = 'running' AND connector_id IS NOT NULL "
      "AND expires_at < now() - interval '1 minute'");
}

// Unfinished sessions have no finished_at, and a comparison with NULL selects nothing, so they
// stay. A session finished in this same transaction has finished_at equal to now() and stays for
// at least an hour.
StoreResult<std::int64_t> delete_finished_agent_sessions(Tx& tx) {
  return tx.execute("DELETE FROM agent_session WHERE finished_at < now() - interval '1 hour'");
}

StoreResult<std::int64_t> delete_expired_web_sessions(Tx& tx) {
  return tx.execute("DELETE FROM web_session WHERE expiry_date < now()");
}

StoreResult<std::optional<core::Health>> set_agent_health_state(Tx& tx, const Uuid& tenant,
                                                                const Uuid& id, core::Health health,
                                                                std::string_view message) {
  // The locked copy gives the value the update replaced, even after waiting
  // for a concurrent writer.
  auto row = tx.query_opt(
      "WITH old AS (SELECT id, health FROM agent_instance WHERE tenant_id = $1 AND id = $2 "
      "FOR UPDATE) "
      "UPDATE agent_instance a SET health = $3::agent_health, health_message = $4 "
      "FROM old WHERE old.id = a.id AND a.tenant_id = $1 AND a.id = $2 "
      "AND (a.health::text <> $3 OR a.health_message IS DISTINCT FROM $4) "
      "RETURNING old.health::text AS previous",
      tenant, id, health, message);
  if (!row) return store_fail(std::move(row.error()));
  // No row means either that the agent does not exist or that health and message already match;
  // the caller cannot tell which.
  if (!*row) return std::optional<core::Health>();
  auto previous = (*row)->get<core::Health>("previous");
  if (!previous) return store_fail(std::move(previous.error()));
  // The previous health equals the new one when only the message changed.
  return std::optional<core::Health>(*previous);
}

}  // namespace td::store
