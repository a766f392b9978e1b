#include "td-store/operations.hpp"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "td-store/pg/notify.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/rows.hpp"

namespace td::store {

namespace {

}  // namespace

boost::json::value operation_abandoned_error(std::int32_t attempts) {
  boost::json::object problem;
  problem["type"] = "about:blank";
  problem["title"] = "Operation abandoned";
  problem["status"] = 500;
  problem["code"] = "operation.abandoned";
  problem["detail"] = fmt::format("no worker finished the operation in {} attempts", attempts);
  return problem;
}

StoreResult<OperationRecord> decode_operation_row(const Row& row) {
  RowReader r(row);
  OperationRecord op;
  op.id = r.get<Uuid>("id");
  op.tenant_id = r.get<std::optional<Uuid>>("tenant_id");
  op.kind = r.get<std::string>("kind");
  op.object_id = r.get<std::string>("object_id");
  op.state = r.get<std::string>("state");
  if (auto p = r.get<std::optional<double>>("progress")) op.progress = static_cast<float>(*p);
  op.result = r.get<std::optional<boost::json::value>>("result");
  op.error = r.get<std::optional<boost::json::value>>("error");
  op.created_by = r.get<std::optional<Uuid>>("created_by");
  op.created_at = r.get<Timestamp>("created_at");
  op.finished_at = r.get<std::optional<Timestamp>>("finished_at");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return op;
}

StoreResult<ClaimedOperation> decode_claimed_operation_row(const Row& row) {
  RowReader r(row);
  ClaimedOperation op;
  op.id = r.get<Uuid>("id");
  op.tenant_id = r.get<std::optional<Uuid>>("tenant_id");
  op.kind = r.get<std::string>("kind");
  op.object_id = r.get<std::string>("object_id");
  op.created_by = r.get<std::optional<Uuid>>("created_by");
  op.params = r.get<boost::json::value>("params");
  op.attempts = r.get<std::int32_t>("attempts");
  if (auto s = r.status(); !s) return store_fail(s.error());
  return op;
}

StoreResult<EnqueuedOperation> enqueue_operation(Tx& tx, const std::optional<Uuid>& tenant_id,
                                                 std::string_view kind, std::string_view object_id,
                                                 const std::optional<Uuid>& created_by,
                                                 const boost::json::value& params) {
  auto inserted = decode_opt_row<OperationRecord>(tx.query_opt(
      fmt::format("INSERT INTO operation (id, tenant_id, kind, object_id, created_by, params) "
                  "VALUES ($1, $2, $3, $4, $5, $6) "
                  "ON CONFLICT (kind, object_id) WHERE state IN ('queued', 'running') DO NOTHING "
                  "RETURNING {}",
                  OPERATION_COLUMNS),
      Uuid::v7(), tenant_id, kind, object_id, created_by, params), decode_operation_row);
  if (!inserted) return store_fail(std::move(inserted.error()));
  if (*inserted) {
    if (auto n = publish_notification(tx, OPERATIONS_CHANNEL, kind); !n) return store_fail(std::move(n.error()));
    return EnqueuedOperation{std::move(**inserted), true};
  }
  // The active one; gone when it finished between the two statements.
  auto row = tx.query_one(fmt::format("SELECT {} FROM operation WHERE kind = $1 AND object_id = $2 "
                                      "AND state IN ('queued', 'running')",
                                      OPERATION_COLUMNS),
                          kind, object_id);
  if (!row) return store_fail(std::move(row.error()));
  auto active = decode_operation_row(*row);
  if (!active) return store_fail(std::move(active.error()));
  return EnqueuedOperation{std::move(*active), false};
}

StoreResult<std::optional<OperationRecord>> find_operation_by_id(Tx& tx, const Uuid& id) {
  return decode_opt_row<OperationRecord>(
      tx.query_opt(fmt::format("SELECT {} FROM operation WHERE id = $1", OPERATION_COLUMNS), id),
      decode_operation_row);
}

StoreResult<std::optional<ClaimedOperation>> claim_next_operation(Tx& tx) {
  return decode_opt_row<ClaimedOperation>(
      tx.query_opt("SELECT id, tenant_id, kind, object_id, created_by, params, attempts "
                   "FROM operation WHERE (state = 'queued' AND run_after <= now()) "
                   "OR (state = 'running' AND lease_until < now()) "
                   "ORDER BY run_after, id LIMIT 1 FOR UPDATE SKIP LOCKED"),
      decode_claimed_operation_row);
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
  std::optional<boost::json::value> result, error;
  (outcome.succeeded ? result : error) = outcome.value;
  auto changed = tx.execute(
      "UPDATE operation SET state = $2::operation_state, result = $3, error = $4, "
      "progress = CASE WHEN $2 = 'succeeded' THEN 1 ELSE progress END, "
      "lease_until = NULL, finished_at = now() "
      "WHERE id = $1 AND state IN ('queued', 'running')",
      id, state, result, error);
  if (!changed) return store_fail(std::move(changed.error()));
  if (*changed == 0) return false;
  if (auto n = publish_notification(tx, OPERATION_DONE_CHANNEL, id.to_string()); !n)
    return store_fail(std::move(n.error()));
  return true;
}

StoreResult<std::int64_t> purge_finished_operations(Tx& tx) {
  return tx.execute("DELETE FROM operation WHERE finished_at < now() - interval '24 hours'");
}

}  // namespace td::store
