#pragma once
// The queue of long-running operations: a request enqueues one (at most one
// active per kind and object), a worker of any replica claims it with
// FOR UPDATE SKIP LOCKED, starts it under a lease, keeps the lease alive
// and finishes it; the client polls it by id. Finished operations are
// removed after a day.
//
// The worker runs these in platform transactions, the API in tenant ones.
// Notifications are sent inside the caller's transaction and delivered when
// it commits.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "td-core/types/operation.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/error.hpp"
#include "td-store/pg/pg_conn.hpp"
#include "td-store/pg/pg_json.hpp"
#include "td-store/pg/row_shape.hpp"

namespace td::store {

struct OperationRecord {
  Uuid id;
  std::optional<Uuid> tenant_id;  // absent for platform operations
  std::string kind;
  std::string object_id;
  core::OperationState state = core::OperationState::queued;
  std::optional<float> progress;
  std::optional<boost::json::value> result;
  std::optional<boost::json::value> error;  // present exactly when failed
  std::optional<Uuid> created_by;
  Timestamp created_at{};
  std::optional<Timestamp> finished_at;
};

template <>
struct RowShape<OperationRecord> {
  using T = OperationRecord;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("tenant_id", &T::tenant_id), col("kind", &T::kind),
                     col("object_id", &T::object_id), col("state", &T::state).text(),
                     col("progress", &T::progress), col("result", &T::result),
                     col("error", &T::error), col("created_by", &T::created_by),
                     col("created_at", &T::created_at), col("finished_at", &T::finished_at));
};

// What a worker gets from a claim.
struct ClaimedOperation {
  Uuid id;
  std::optional<Uuid> tenant_id;
  std::string kind;
  std::string object_id;
  std::optional<Uuid> created_by;
  boost::json::value params;
  std::int32_t attempts = 0;  // starts before this claim
};

template <>
struct RowShape<ClaimedOperation> {
  using T = ClaimedOperation;
  static constexpr auto columns =
      row_columns<T>(col("id", &T::id), col("tenant_id", &T::tenant_id), col("kind", &T::kind),
                     col("object_id", &T::object_id), col("created_by", &T::created_by),
                     col("params", &T::params), col("attempts", &T::attempts));
};

struct EnqueuedOperation {
  OperationRecord operation;
  bool created = false;  // false: joined the active one of that kind and object
};

// The end of a run: a success with its result or a failure with its error.
// A run whose object changed while it worked names the params of the run
// that must follow it: that one is queued, for the same kind, object,
// tenant and creator, in the transaction that finishes this one, so no
// crash or other replica can come between the two.
struct OperationOutcome {
  bool succeeded = true;
  boost::json::value value;
  std::optional<boost::json::value> follow_up;

  static OperationOutcome success(boost::json::value result) {
    return {true, std::move(result), std::nullopt};
  }
  static OperationOutcome failure(boost::json::value error) {
    return {false, std::move(error), std::nullopt};
  }
};

// Channels notified by the queue.
inline constexpr std::string_view OPERATIONS_CHANNEL = "operations";
inline constexpr std::string_view OPERATION_DONE_CHANNEL = "operation_done";

inline constexpr std::int32_t OPERATION_LEASE_SECONDS = 300;
inline constexpr std::int32_t OPERATION_LEASE_EXTENSION_PERIOD_SECONDS = 100;
inline constexpr std::int32_t OPERATION_DEFER_SECONDS = 3;
// A claimed row with more starts than this is abandoned instead of started.
inline constexpr std::int32_t OPERATION_MAX_ATTEMPTS = 4;

// The error written when an operation is given up after `attempts` starts:
// a problem object with code "operation.abandoned".
boost::json::value operation_abandoned_error(std::int32_t attempts);

// Inserts a queued operation and notifies "operations" with its kind, or,
// when one of that kind and object is already queued or running, returns
// that one with created false and notifies nothing.
StoreResult<EnqueuedOperation> enqueue_operation(Tx& tx, const std::optional<Uuid>& tenant_id,
                                                 std::string_view kind, std::string_view object_id,
                                                 const std::optional<Uuid>& created_by,
                                                 const boost::json::value& params);

StoreResult<std::optional<OperationRecord>> find_operation_by_id(Tx& tx, const Uuid& id);

// Locks the next runnable operation (queued and due, or running with a
// lapsed lease), skipping rows other transactions hold, among those of
// tenants with fewer than `tenant_limit` live running operations (and
// those of no tenant). Taken in turn: the tenant with the fewest running,
// then the one claimed from longest ago; within it the caller (creator)
// with the fewest running, then the one claimed from longest ago; then by
// run_after and id. So one caller's many operations never keep another
// caller's waiting behind all of them. Nothing when none is runnable.
// Platform transaction. The limit is a hint that spares full tenants the
// claim; the admission under operation_admission_key still decides.
StoreResult<std::optional<ClaimedOperation>> claim_next_operation(
    Tx& tx, std::int64_t tenant_limit = std::numeric_limits<std::int64_t>::max());

// What a queued operation of a tenant waits for: the tenant's operations
// running under a live lease, and how many of its queued operations the
// claims take before this one (in the turns above, if none ended
// meanwhile).
struct OperationQueue {
  std::int64_t running = 0;
  std::int64_t ahead = 0;
};

// Tenant or platform transaction.
StoreResult<OperationQueue> find_operation_queue(Tx& tx, const Uuid& tenant_id,
                                                 const OperationRecord& operation);

// Running operations of the tenant with a live lease, other than `except`.
// The caller holds lock_tx_key(operation_admission_key(tenant)).
StoreResult<std::int64_t> count_running_tenant_operations(Tx& tx, const Uuid& tenant_id,
                                                          const Uuid& except);

// The advisory-lock key that serialises admissions of one tenant's
// operations: "operations:" and the tenant id.
std::string operation_admission_key(const Uuid& tenant_id);

// Back to queued, lease and claimant cleared, not claimable before run_after.
StoreResult<void> defer_operation(Tx& tx, const Uuid& id, Timestamp run_after);

// Running under a lease of lease_seconds held by claimed_by; attempts + 1,
// and claimed_at now, which the claims' turns go by.
StoreResult<void> start_operation(Tx& tx, const Uuid& id, std::string_view claimed_by,
                                  std::int32_t lease_seconds);

// Back to queued, due now, lease and claimant cleared: the operations of
// `ids` still running under claimed_by's lease, which a stopping worker
// gives up so that the next claim takes them at once. Returns how many.
StoreResult<std::int64_t> give_back_operations(Tx& tx, const std::vector<Uuid>& ids,
                                               std::string_view claimed_by);

// Moves the lease to now + lease_seconds while the operation is running and
// still held by claimed_by: a worker whose lease lapsed and was taken over
// must not extend the new holder's lease. True when extended.
StoreResult<bool> extend_operation_lease(Tx& tx, const Uuid& id, std::string_view claimed_by,
                                         std::int32_t lease_seconds);

// Succeeds or fails a queued or running operation and notifies
// "operation_done" with its id; false (and no notification) when it was
// already finished or does not exist. With a follow-up, the next run of the
// same kind and object is queued (and announced) in the same transaction;
// an operation already finished queues nothing.
StoreResult<bool> finish_operation(Tx& tx, const Uuid& id, const OperationOutcome& outcome);

// Removes operations finished more than 24 hours ago.
StoreResult<std::int64_t> purge_finished_operations(Tx& tx);

}  // namespace td::store
