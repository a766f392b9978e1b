/*
 * Keeps each long-running operation as a table row and moves it through its states with SQL on the
 * caller's transaction. A claim only picks and locks a runnable row, so that same transaction has
 * to start, defer or finish it before the lock is released. Starting sets the lease and holder
 * that extending and giving back rely on, and finishing clears the lease and may enqueue a
 * follow-up. Claims, admission counts and queue forecasts share one test for a live run: running,
 * with lease_until after now(). The forecast repeats the claim's ordering in memory, so the two
 * have to change together.
 */
#include "td-store/operations.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "td-core/json_write.hpp"
#include "td-store/pg/notify.hpp"

namespace td::store {

// Builds the value in the shape of an HTTP problem document, with the count only in the detail
// text: 4 gives "no worker finished the operation in 4 attempts".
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
  // The conflict target names a partial unique index, so only queued and running rows block an
  // insert; finished ones of the same kind and object do not. On a conflict DO NOTHING returns no
  // row, and that empty result is what leads to the lookup of the active operation below.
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
    // Sent only for a new row: joining an active operation gives the workers nothing new to claim.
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

// The key a caller is known by in the claims' turns (as the index
// operation_turn_caller has it): its creator, or the nil id for operations
// nobody asked for (scheduled runs, the workflows).
#define TD_OPERATION_CALLER(row) \
  "coalesce(" row ".created_by, '00000000-0000-0000-0000-000000000000'::uuid)"

// Locks a row without changing it. Operations of no tenant are absent from `live`, so they count
// as zero running and pass any positive limit; their last claim is NULL too, which sorts them
// level with tenants never claimed from. A lapsed lease makes a running row claimable again, so
// the work of a lost worker is picked up by another. FOR UPDATE OF o locks just the chosen
// operation, not the joined counts.
StoreResult<std::optional<ClaimedOperation>> claim_next_operation(Tx& tx,
                                                                  std::int64_t tenant_limit) {
  // The live running operations by tenant and caller, few (bounded by the
  // workers); the last claims of a tenant and of a caller come from the
  // operation_turn_* indexes.
  static const std::string claim_sql =
      "WITH live AS ("
      "SELECT r.tenant_id, " TD_OPERATION_CALLER("r") " AS caller, count(*) AS n "
      "FROM operation r WHERE r.state = 'running' AND r.lease_until > now() "
      "AND r.tenant_id IS NOT NULL GROUP BY 1, 2), "
      "tenants AS (SELECT tenant_id, sum(n)::bigint AS n FROM live GROUP BY 1) "
      "SELECT o.id, o.tenant_id, o.kind, o.object_id, o.created_by, o.params, o.attempts "
      "FROM operation o "
      "LEFT JOIN tenants t ON t.tenant_id = o.tenant_id "
      "LEFT JOIN live c ON c.tenant_id = o.tenant_id AND c.caller = " TD_OPERATION_CALLER("o") " "
      "WHERE ((o.state = 'queued' AND o.run_after <= now()) "
      "OR (o.state = 'running' AND o.lease_until < now())) "
      "AND coalesce(t.n, 0) < $1 "
      "ORDER BY coalesce(t.n, 0), "
      "(SELECT max(p.claimed_at) FROM operation p WHERE p.tenant_id = o.tenant_id "
      "AND p.claimed_at IS NOT NULL) NULLS FIRST, "
      "coalesce(c.n, 0), "
      "(SELECT max(p.claimed_at) FROM operation p WHERE p.tenant_id = o.tenant_id "
      "AND " TD_OPERATION_CALLER("p") " = " TD_OPERATION_CALLER("o") " "
      "AND p.claimed_at IS NOT NULL) NULLS FIRST, "
      "o.run_after, o.id "
      "LIMIT 1 FOR UPDATE OF o SKIP LOCKED";
  return decode_opt_row<ClaimedOperation>(tx.query_opt(claim_sql, tenant_limit));
}

// Reads one row of counts for each caller with active operations, then plays the coming claims
// forward until this operation's turn. It assumes no running operation ends and no new one arrives
// meanwhile, so the result is a forecast. It takes no locks and changes nothing.
StoreResult<OperationQueue> find_operation_queue(Tx& tx, const Uuid& tenant_id,
                                                 const OperationRecord& operation) {
  // Per caller of the tenant: its queued operations, those of them before
  // this one, its live running ones and its last claim.
  static const std::string callers_sql =
      "SELECT s.caller, s.queued, s.before, s.running, "
      "(SELECT max(p.claimed_at) FROM operation p WHERE p.tenant_id = $1 "
      "AND " TD_OPERATION_CALLER("p") " = s.caller AND p.claimed_at IS NOT NULL) AS last_claim "
      "FROM (SELECT " TD_OPERATION_CALLER("o") " AS caller, "
      "count(*) FILTER (WHERE o.state = 'queued') AS queued, "
      "count(*) FILTER (WHERE o.state = 'queued' AND (o.run_after, o.id) < "
      "(SELECT m.run_after, m.id FROM operation m WHERE m.id = $2)) AS before, "
      "count(*) FILTER (WHERE o.state = 'running' AND o.lease_until > now()) AS running "
      "FROM operation o WHERE o.tenant_id = $1 AND o.state IN ('queued', 'running') "
      "GROUP BY 1) s";
  auto rows = tx.query(callers_sql, tenant_id, operation.id);
  if (!rows) return store_fail(std::move(rows.error()));
  // Has to equal the key that TD_OPERATION_CALLER gives a row without a creator, otherwise such an
  // operation would not find its own caller among the rows.
  const Uuid own = operation.created_by.value_or(Uuid());
  struct Caller {
    std::int64_t running = 0;
    std::int64_t left = 0;  // queued, not yet taken
    // Turn: never claimed first, then by the last claim; the claims made
    // below come after every real one, in their order.
    std::int64_t taken_order = -1;
    std::optional<Timestamp> last_claim;
    bool own = false;
  };
  std::vector<Caller> callers;
  std::int64_t before = 0;
  OperationQueue queue;
  for (const Row& row : *rows) {
    RowReader reader(row);
    Caller caller;
    const auto key = reader.get<Uuid>("caller");
    caller.left = reader.get<std::int64_t>("queued");
    const auto ahead_of_own = reader.get<std::int64_t>("before");
    caller.running = reader.get<std::int64_t>("running");
    caller.last_claim = reader.get<std::optional<Timestamp>>("last_claim");
    // Checked once after all the reads and before their values are used, so a column that fails to
    // decode ends the call with its error.
    if (auto s = reader.status(); !s) return store_fail(std::move(s.error()));
    caller.own = key == own;
    if (caller.own) before = ahead_of_own;
    queue.running += caller.running;
    callers.push_back(caller);
  }
  // The claims to come, one at a time, as claim_next_operation takes them,
  // until this one is taken; ties go to the other callers.
  const auto earlier = [](const Caller& a, const Caller& b) {
    if (a.running != b.running) return a.running < b.running;
    if (a.taken_order != b.taken_order) return a.taken_order < b.taken_order;
    // Real claim times matter only between two callers not yet taken; equal simulated orders of 0
    // or more cannot occur, as each is given out once.
    if (a.taken_order < 0 && a.last_claim != b.last_claim)
      return !a.last_claim || (b.last_claim && *a.last_claim < *b.last_claim);
    return !a.own && b.own;
  };
  // When the operation's own caller has nothing queued there is no turn to wait for, and `ahead`
  // stays 0.
  const bool waiting = std::any_of(callers.begin(), callers.end(),
                                  [](const Caller& c) { return c.own && c.left > 0; });
  std::int64_t order = 0;
  // Example: the own caller has 0 running and 2 queued, one of them before this operation; another
  // has 1 running and 3 queued. The own caller goes first (ahead 1) and now has 1 running. The
  // other wins the tie as not yet taken (ahead 2) and rises to 2 running. The own caller is next
  // with `before` at 0, so the loop stops and the answer is 2.
  while (waiting) {
    Caller* next = nullptr;
    for (auto& caller : callers)
      if (caller.left > 0 && (next == nullptr || earlier(caller, *next))) next = &caller;
    if (next == nullptr) break;  // no longer queued
    // The caller's next claim is this operation itself, which is not counted as being ahead.
    if (next->own && before == 0) break;
    if (next->own) --before;
    --next->left;
    ++next->running;
    next->taken_order = order++;
    ++queue.ahead;
  }
  return queue;
}

std::string operation_admission_key(const Uuid& tenant_id) {
  return "operations:" + tenant_id.to_string();
}

// Leaves out `except` so that an operation being admitted does not count against its own tenant's
// limit. Runs with a lapsed lease are not counted either, so a lost worker does not hold a place
// for good.
StoreResult<std::int64_t> count_running_tenant_operations(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& except) {
  return tx.query_value<std::int64_t>(
      "SELECT count(*) FROM operation WHERE tenant_id = $1 AND state = 'running' "
      "AND lease_until > now() AND id <> $2",
      tenant_id, except);
}

// Leaves attempts and claimed_at alone, so a claim that is deferred instead of started uses up no
// attempt and does not cost the caller its turn. The row is chosen by id alone, without a check of
// state or holder, so the caller must still hold it from its claim.
StoreResult<void> defer_operation(Tx& tx, const Uuid& id, Timestamp run_after) {
  auto r = tx.execute(
      "UPDATE operation SET state = 'queued', lease_until = NULL, claimed_by = NULL, "
      "run_after = $2 WHERE id = $1",
      id, run_after);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// Counts the attempt at the start, not at the end, so a run whose worker dies is counted as well.
// The lease runs from now(), which in PostgreSQL is the start of the transaction.
StoreResult<void> start_operation(Tx& tx, const Uuid& id, std::string_view claimed_by,
                                  std::int32_t lease_seconds) {
  auto r = tx.execute(
      "UPDATE operation SET state = 'running', attempts = attempts + 1, claimed_by = $2, "
      "lease_until = now() + make_interval(secs => $3), claimed_at = now() WHERE id = $1",
      id, claimed_by, lease_seconds);
  if (!r) return store_fail(std::move(r.error()));
  return {};
}

// Does not look at lease_until: a holder whose lease has lapsed can still renew it as long as
// nobody else has claimed and started the operation.
StoreResult<bool> extend_operation_lease(Tx& tx, const Uuid& id, std::string_view claimed_by,
                                         std::int32_t lease_seconds) {
  auto r = tx.execute(
      "UPDATE operation SET lease_until = now() + make_interval(secs => $2) "
      "WHERE id = $1 AND state = 'running' AND claimed_by = $3",
      id, lease_seconds, claimed_by);
  if (!r) return store_fail(std::move(r.error()));
  return *r == 1;
}

// The start being given up stays counted in attempts. Ids that have finished or passed to another
// holder are skipped, so the result can be smaller than the list.
StoreResult<std::int64_t> give_back_operations(Tx& tx, const std::vector<Uuid>& ids,
                                               std::string_view claimed_by) {
  // Nothing to give back, so the database is not asked.
  if (ids.empty()) return std::int64_t{0};
  auto r = tx.execute(
      "UPDATE operation SET state = 'queued', lease_until = NULL, claimed_by = NULL, "
      "run_after = now() WHERE id = ANY($1) AND state = 'running' AND claimed_by = $2",
      ids, claimed_by);
  if (!r) return store_fail(std::move(r.error()));
  return *r;
}

// The state condition in the UPDATE lets one finisher win: a second call matches no row and
// returns false before it notifies or queues anything.
StoreResult<bool> finish_operation(Tx& tx, const Uuid& id, const OperationOutcome& outcome) {
  const std::string_view state = outcome.succeeded ? "succeeded" : "failed";
  // Stored as text (json columns), so that they are served back as written.
  std::optional<std::string> result, error;
  (outcome.succeeded ? result : error) = core::to_json_text(outcome.value);
  // Success sets progress to 1, while a failure keeps the last value reported.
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
    // Must come after the UPDATE: while this row was still queued or running, the enqueue would
    // conflict with it and join it instead of inserting the next run.
    auto next = enqueue_operation(tx, done.tenant_id, done.kind, done.object_id, done.created_by,
                                  *outcome.follow_up);
    if (!next) return store_fail(std::move(next.error()));
  }
  return true;
}

#undef TD_OPERATION_CALLER

// Unfinished operations have a NULL finished_at, for which the comparison is not true, so they are
// kept however old they are.
StoreResult<std::int64_t> purge_finished_operations(Tx& tx) {
  return tx.execute("DELETE FROM operation WHERE finished_at < now() - interval '24 hours'");
}

}  // namespace td::store
