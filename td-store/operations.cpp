#include "td-store/operations.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "td-core/json_write.hpp"
#include "td-store/pg/notify.hpp"

namespace td::store {

boost::json::value operation_abandoned_error(std::int32_t attempts) {
  boost::json::object problem;
  problem["type"] = "about:blank";
  problem["title"] = "Operation abandoned";
  problem["status"] = 500;
  problem["code"] = "operation.abandoned";
  problem["detail"] = fmt::format("no worker finished the operation in {} attempts", attempts);
  return problem;
}

StoreResult<EnqueuedOperation> enqueue_operation(Tx& tx, const std::optional<Uuid>& tenant_id,
                                                 std::string_view kind, std::string_view object_id,
                                                 const std::optional<Uuid>& created_by,
                                                 const boost::json::value& params) {
  static const std::string insert_sql =
      "INSERT INTO operation (id, tenant_id, kind, object_id, created_by, params) "
      "VALUES ($1, $2, $3, $4, $5, $6) "
      "ON CONFLICT (kind, object_id) WHERE state IN ('queued', 'running') DO NOTHING "
      "RETURNING " +
      select_list<OperationRecord>();
  auto inserted = decode_opt_row<OperationRecord>(
      tx.query_opt(insert_sql, Uuid::v7(), tenant_id, kind, object_id, created_by, params));
  if (!inserted) return store_fail(std::move(inserted.error()));
  if (*inserted) {
    if (auto n = publish_notification(tx, OPERATIONS_CHANNEL, kind); !n)
      return store_fail(std::move(n.error()));
    return EnqueuedOperation{std::move(**inserted), true};
  }
  // The active one; gone when it finished between the two statements.
  auto row = tx.query_one(
      select_sql<OperationRecord>(
          "FROM operation WHERE kind = $1 AND object_id = $2 AND state IN ('queued', 'running')"),
      kind, object_id);
  if (!row) return store_fail(std::move(row.error()));
  auto active = decode_row<OperationRecord>(*row);
  if (!active) return store_fail(std::move(active.error()));
  return EnqueuedOperation{std::move(*active), false};
}

StoreResult<std::optional<OperationRecord>> find_operation_by_id(Tx& tx, const Uuid& id) {
  return query_opt_row<OperationRecord>(tx, "FROM operation WHERE id = $1", id);
}

StoreResult<std::optional<ClaimedOperation>> claim_next_operation(Tx& tx) {
  return query_opt_row<ClaimedOperation>(
      tx,
      "FROM operation WHERE (state = 'queued' AND run_after <= now()) "
      "OR (state = 'running' AND lease_until < now()) "
      "ORDER BY run_after, id LIMIT 1 FOR UPDATE SKIP LOCKED");
}

std::string operation_admission_key(const Uuid& tenant_id) {
  return "operations:" + tenant_id.to_string();
}

StoreResult<std::int64_t> count_running_tenant_operations(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& except) {
  return tx.query_value<std::int64_t>(
      "SELECT count(*) FROM operation WHERE tenant_id = $1 AND state = 'running' "
      "AND lease_until > now() AND id <> $2",
      tenant_id, except);
}

StoreResult<void> defer_operation(Tx& tx, const Uuid& id, Timestamp run_after) {
  auto r = tx.execute(
      "UPDATE operation SET state = 'queued', lease_until = NULL, claimed_by = NULL, "
      "run_after = $2 WHERE id = $1",
      id, run_after);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<void> start_operation(Tx& tx, const Uuid& id, std::string_view claimed_by,
                                  std::int32_t lease_seconds) {
  auto r = tx.execute(
      "UPDATE operation SET state = 'running', attempts = attempts + 1, claimed_by = $2, "
      "lease_until = now() + make_interval(secs => $3) WHERE id = $1",
      id, claimed_by, lease_seconds);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

StoreResult<bool> extend_operation_lease(Tx& tx, const Uuid& id, std::string_view claimed_by,
                                         std::int32_t lease_seconds) {
  auto r = tx.execute(
      "UPDATE operation SET lease_until = now() + make_interval(secs => $2) "
      "WHERE id = $1 AND state = 'running' AND claimed_by = $3",
      id, lease_seconds, claimed_by);
  if (!r) return store_fail(std::move(r.error()));
  return *r == 1;
}

StoreResult<bool> finish_operation(Tx& tx, const Uuid& id, const OperationOutcome& outcome) {
  const std::string_view state = outcome.succeeded ? "succeeded" : "failed";
  // Stored as text (json columns), so that they are served back as written.
  std::optional<std::string> result, error;
  (outcome.succeeded ? result : error) = core::to_json_text(outcome.value);
  static const std::string finish_sql =
      "UPDATE operation SET state = $2::operation_state, result = $3::json, error = $4::json, "
      "progress = CASE WHEN $2 = 'succeeded' THEN 1 ELSE progress END, "
      "lease_until = NULL, finished_at = now() "
      "WHERE id = $1 AND state IN ('queued', 'running') RETURNING " +
      select_list<OperationRecord>();
  auto finished =
      decode_opt_row<OperationRecord>(tx.query_opt(finish_sql, id, state, result, error));
  if (!finished) return store_fail(std::move(finished.error()));
  if (!*finished) return false;
  if (auto n = publish_notification(tx, OPERATION_DONE_CHANNEL, id.to_string()); !n)
    return store_fail(std::move(n.error()));
  if (outcome.follow_up) {
    const OperationRecord& done = **finished;
    auto next = enqueue_operation(tx, done.tenant_id, done.kind, done.object_id, done.created_by,
                                  *outcome.follow_up);
    if (!next) return store_fail(std::move(next.error()));
  }
  return true;
}

StoreResult<std::int64_t> purge_finished_operations(Tx& tx) {
  return tx.execute("DELETE FROM operation WHERE finished_at < now() - interval '24 hours'");
}

}  // namespace td::store
