/*
 * Keeps the database side of a connector's life: it enrolls the row, binds its certificate, stores
 * what it reports and hands it sessions to run. Each function sends one statement on the caller's
 * transaction, so steps that must hold together share a Tx and show to others once the caller
 * commits. Enrollment returns the connector id that the binding, report, workload and session
 * calls take. A session goes from 'queued' to 'running' in claim_connector_sessions and leaves
 * 'running' in finish_connector_session. Preconditions sit in the WHERE clauses, so a count of 0
 * means that no row met them, not that the database failed.
 */
#include "td-store/connector_agent.hpp"

#include "td-core/json_write.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

StoreResult<std::optional<ConnectorRecord>> find_connector_by_name(Tx& tx, const Uuid& tenant,
                                                                   std::string_view cluster,
                                                                   std::string_view namespace_) {
  return query_opt_row<ConnectorRecord>(
      tx, "FROM connector WHERE tenant_id = $1 AND cluster = $2 AND namespace = $3", tenant,
      cluster, namespace_);
}

// One statement decides between insert and re-bind, so two enrollments of the same cluster and
// namespace cannot both insert. On a conflict `new_id` is dropped and RETURNING gives the stored
// id, so callers must go on with the returned one. DO NOTHING would return no row in that case.
StoreResult<Uuid> upsert_enrolled_connector(Tx& tx, const Uuid& tenant, const Uuid& new_id,
                                            std::string_view cluster, std::string_view namespace_,
                                            const Uuid& enrollment_token_id) {
  return tx.query_value<Uuid>(
      "INSERT INTO connector (id, tenant_id, cluster, namespace, enrollment_token_id) "
      "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (tenant_id, cluster, namespace) DO UPDATE SET "
      "enrollment_token_id = EXCLUDED.enrollment_token_id, enrolled_at = now() RETURNING id",
      new_id, tenant, cluster, namespace_, enrollment_token_id);
}

// A missing `not_after` is written as NULL, so the expiry of an earlier certificate does not
// outlive it. 0 rows when the tenant has no such connector.
StoreResult<std::int64_t> bind_connector_identity(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                  std::string_view subject,
                                                  const Bytes& fingerprint, const Uuid& anchor_id,
                                                  const std::optional<Timestamp>& not_after) {
  return tx.execute(
      "UPDATE connector SET identity_subject = $3, identity_fingerprint = $4, "
      "identity_anchor_id = $5, identity_not_after = $6 WHERE tenant_id = $1 AND id = $2",
      tenant, id, subject, fingerprint, anchor_id, not_after);
}

StoreResult<std::vector<WorkloadRecord>> list_connector_workloads(Tx& tx, const Uuid& tenant,
                                                                  const Uuid& connector) {
  return query_rows<WorkloadRecord>(
      tx, "FROM workload WHERE tenant_id = $1 AND connector_id = $2 ORDER BY name", tenant,
      connector);
}

// COALESCE reads the stored column inside the UPDATE, so a report written by someone else in the
// meantime is kept where a value read earlier would overwrite it. The casts give the parameters a
// type even when they are NULL. The version has no such fallback and is replaced each time.
StoreResult<std::int64_t> record_connector_report(Tx& tx, const Uuid& tenant, const Uuid& id,
                                                  std::string_view version,
                                                  const std::optional<std::string>& local_url,
                                                  const std::optional<boost::json::value>& report) {
  return tx.execute(
      "UPDATE connector SET version = $3, local_url = COALESCE($4::text, local_url), "
      "report = COALESCE($5::jsonb, report), last_seen_at = now() "
      "WHERE tenant_id = $1 AND id = $2",
      tenant, id, version, local_url, report);
}

// 0 means either that the flags were equal already or that the tenant has no such instance; the
// count alone does not tell which.
StoreResult<std::int64_t> set_agent_flags(Tx& tx, const Uuid& tenant, const Uuid& id,
                                          const std::vector<std::string>& flags) {
  return tx.execute(
      "UPDATE agent_instance SET flags = $3 WHERE tenant_id = $1 AND id = $2 "
      "AND flags IS DISTINCT FROM $3",
      tenant, id, flags);
}

// The right-hand sides see the row as it was before the update, so applied_at still compares with
// the old hash although applied_hash is assigned first. With hash A stored, a report of A or of
// none leaves applied_at alone and a report of B sets it to now(). Reason and message have no
// fallback: a report without them clears them. A new message alone is stored without moving
// updated_at.
StoreResult<std::int64_t> record_workload_status(Tx& tx, const Uuid& tenant, const Uuid& connector,
                                                 std::string_view name,
                                                 const WorkloadReport& report) {
  return tx.execute(
      "UPDATE workload AS w SET applied_hash = COALESCE($4, w.applied_hash), "
      "applied_at = CASE WHEN $4::bytea IS NOT NULL AND w.applied_hash IS DISTINCT FROM $4 "
      "THEN now() ELSE w.applied_at END, "
      "state = $5, reason = $6, message = $7, status = $8::json, "
      "updated_at = CASE WHEN w.state IS DISTINCT FROM $5 OR w.reason IS DISTINCT FROM $6 "
      "THEN now() ELSE w.updated_at END "
      "WHERE w.tenant_id = $1 AND w.connector_id = $2 AND w.name = $3 AND w.removed_at IS NULL",
      tenant, connector, name, report.applied_hash, report.state, report.reason, report.message,
      core::to_json_text(report.status));
}

// The removed_at test protects a workload that upsert_workload has put back into the spec: its
// removed_at is NULL again, so a late delete changes 0 rows.
StoreResult<std::int64_t> delete_removed_workload(Tx& tx, const Uuid& tenant, const Uuid& connector,
                                                  std::string_view name) {
  return tx.execute(
      "DELETE FROM workload WHERE tenant_id = $1 AND connector_id = $2 AND name = $3 "
      "AND removed_at IS NOT NULL",
      tenant, connector, name);
}

// Select, lock and update are one statement, so two claims running at once get different sessions.
// UPDATE ... RETURNING promises no order, hence the second sort outside, where the id settles
// equal creation times.
StoreResult<std::vector<AgentSessionRecord>> claim_connector_sessions(Tx& tx, const Uuid& tenant,
                                                                      const Uuid& connector,
                                                                      std::int64_t limit) {
  return decode_rows<AgentSessionRecord>(tx.query(
      // The pick is materialized once: left to the planner, a locking
      // subquery can run again per row and claim past the limit.
      "WITH picked AS MATERIALIZED (SELECT id FROM agent_session WHERE tenant_id = $1 "
      "AND connector_id = $2 AND state = 'queued' AND expires_at > now() ORDER BY created_at "
      "LIMIT $3 FOR UPDATE SKIP LOCKED), "
      "claimed AS (UPDATE agent_session s SET state = 'running', claimed_at = now() FROM picked "
      "WHERE s.tenant_id = $1 AND s.id = picked.id RETURNING s.*) SELECT " +
          select_list<AgentSessionRecord>() + " FROM claimed ORDER BY created_at, id",
      tenant, connector, limit));
}

// The test for 'running' makes the end final: a second call for the same session changes 0 rows
// and leaves the first result in place. Result and error are both written, as NULL when absent. An
// absent result becomes SQL NULL, while a JSON null is stored as the text null.
StoreResult<std::int64_t> finish_connector_session(Tx& tx, const Uuid& tenant,
                                                   const Uuid& connector, const Uuid& id,
                                                   core::SessionState state,
                                                   const std::optional<boost::json::value>& result,
                                                   const std::optional<std::string>& error) {
  return tx.execute(
      "UPDATE agent_session SET state = $4, finished_at = now(), result = $5::json, error = $6 "
      "WHERE tenant_id = $1 AND connector_id = $2 AND id = $3 AND state = 'running'",
      tenant, connector, id, core::enum_text(state),
      result ? std::optional<std::string>(core::to_json_text(*result)) : std::nullopt, error);
}

// PostgreSQL holds the notification back until commit and drops it on rollback, so a listener that
// wakes can already read what this transaction wrote. The payload is the session id as text.
StoreResult<void> notify_session_waiters(Tx& tx, const Uuid& session) {
  auto sent = tx.execute("SELECT pg_notify('agent_actions', $1)", session.to_string());
  if (!sent) return store_fail(std::move(sent.error()));
  return {};
}

}  // namespace td::store
