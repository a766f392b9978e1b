/*
 * Runs the periodic jobs as a chain of phases that stops at the first error. Expired rows go
 * first, in a single transaction, then the queue of blob deletions in a second one, then key
 * rotation, and last the blob sweep if the gate lets it through. The blocking function does the
 * work, the coroutine moves it off the event loop, and the step object binds it to one gate that
 * lives as long as the step.
 */
#include "td-controllers/jobs/installation.hpp"

#include <memory>

#include "td-controllers/jobs/blob_sweeper.hpp"
#include "td-controllers/jobs/key_rotation.hpp"
#include "td-controllers/pass.hpp"
#include "td-store/agents.hpp"
#include "td-store/catalog.hpp"
#include "td-store/credentials.hpp"
#include "td-store/explore.hpp"
#include "td-store/housekeeping.hpp"
#include "td-store/idempotency.hpp"
#include "td-store/inventory.hpp"
#include "td-store/live.hpp"
#include "td-store/operations.hpp"
#include "td-store/test_runs.hpp"

namespace td::controllers {

namespace {

// Returns from the enclosing function on an error, so it fits only functions that return a
// StoreResult. The result lives inside the if, which lets the macro be used many times in one
// scope.
#define TRY_STORE(expr)                            \
  if (auto result_ = (expr); !result_) {           \
    return store_fail(std::move(result_.error())); \
  }

StoreResult<void> close_stale_explore_sessions(store::Tx& tx) {
  auto stale = store::list_stale_explore_sessions(tx);
  if (!stale) return store_fail(std::move(stale.error()));
  // Closing answers the open requests and wakes their waiters, only for a
  // session that is still open.
  for (const auto& session : *stale)
    TRY_STORE(store::close_explore_session(tx, session.tenant_id, session.id, session.reason));
  // Sessions closed by the loop above are not removed here: the deletion concerns those closed
  // some time ago, so a fresh close reason can still be read.
  TRY_STORE(store::delete_closed_explore_sessions(tx));
  return {};
}

// A silent paired agent goes, and its host with it unless another agent
// still lives there.
StoreResult<void> forget_silent_paired_agents(store::Tx& tx) {
  auto silent = store::list_stale_paired_agents(tx);
  if (!silent) return store_fail(std::move(silent.error()));
  for (const auto& agent : *silent) {
    // The hash is a column of the agent's row, so it has to be cleared while that row still
    // exists.
    TRY_STORE(store::clear_credential_hash(tx, store::CredentialOwner::agent_instance,
                                           agent.tenant_id, agent.id));
    TRY_STORE(store::delete_agent_instance(tx, agent.tenant_id, agent.id));
    // Counted after the deletion, so zero means this agent was the last one. With two silent
    // agents on a host, the first pass sees one left and keeps the host, and the second sees none
    // and deletes it.
    auto left = store::count_host_agents(tx, agent.tenant_id, agent.host_id);
    if (!left) return store_fail(std::move(left.error()));
    if (*left == 0) TRY_STORE(store::delete_host(tx, agent.tenant_id, agent.host_id));
  }
  return {};
}

// Sessions first reach a final state, and only then are the finished ones deleted. One that ends
// in this run stays for now, since deletion waits until it has been finished for a while.
StoreResult<void> settle_agent_sessions(store::Tx& tx) {
  TRY_STORE(store::expire_queued_agent_sessions(tx));
  TRY_STORE(store::finish_served_agent_sessions(tx));
  TRY_STORE(store::fail_overdue_connector_sessions(tx));
  TRY_STORE(store::delete_finished_agent_sessions(tx));
  return {};
}

StoreResult<void> delete_removed_connector_agents(store::Tx& tx) {
  auto removed = store::select_removed_connector_agents(tx);
  if (!removed) return store_fail(std::move(removed.error()));
  for (const auto& agent : *removed) {
    TRY_STORE(store::delete_agent_instance(tx, agent.tenant_id, agent.id));
    // The same rule as for silent agents: the host goes with its last agent, whatever kind the
    // remaining ones are.
    auto left = store::count_host_agents(tx, agent.tenant_id, agent.host_id);
    if (!left) return store_fail(std::move(left.error()));
    if (*left == 0) TRY_STORE(store::delete_host(tx, agent.tenant_id, agent.host_id));
  }
  return {};
}

// Every step shares the caller's transaction, so an error returned from the last one also undoes
// the first.
StoreResult<void> clean_up_expired_rows(store::Tx& tx) {
  TRY_STORE(store::purge_finished_operations(tx));
  TRY_STORE(store::purge_idempotency_records(tx));
  TRY_STORE(store::delete_old_test_run_receipts(tx));
  if (auto r = close_stale_explore_sessions(tx); !r) return r;
  if (auto r = forget_silent_paired_agents(tx); !r) return r;
  TRY_STORE(store::purge_live_views(tx));
  if (auto r = settle_agent_sessions(tx); !r) return r;
  if (auto r = delete_removed_connector_agents(tx); !r) return r;
  TRY_STORE(store::delete_expired_web_sessions(tx));
  return {};
}

#undef TRY_STORE

// Works the oldest queued keys; a key the store refuses stays queued.
StoreResult<void> drain_blob_delete_queue(store::Tx& tx, api::blob::BlobStore& blobs) {
  auto keys = store::claim_blob_deletes(tx, BLOB_DELETE_BATCH);
  if (!keys) return store_fail(std::move(keys.error()));
  for (const auto& key : *keys) {
    // A trailing slash marks a whole subtree: "tenants/x/" removes all that lies below it, while
    // "catalog/one" removes a single object.
    auto gone =
        !key.empty() && key.ends_with('/') ? blobs.delete_prefix(key) : blobs.delete_object(key);
    if (!gone) {
      controller_log().warn(BLOB_DELETE_FAILED_MESSAGE,
                            {{"key", key}, {"error", gone.error().message}});
      // Skipping the dequeue keeps the row for a later run, and going on lets the remaining keys
      // of the batch proceed.
      continue;
    }
    // The object goes before its row. If the transaction fails later, the rows come back and their
    // keys are tried again, whereas the other order could lose a key whose object still exists.
    if (auto dequeued = store::delete_blob_delete(tx, key); !dequeued)
      return store_fail(std::move(dequeued.error()));
  }
  return {};
}

}  // namespace

// The lock makes the check and the stamp one step, so two callers cannot both pass. The difference
// is cut to whole seconds: 3599.9 counts as 3599 and is refused, 3600 passes. A refused call
// leaves the stamp alone, so asking often does not push the next sweep back.
bool BlobSweepGate::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (last_ && std::chrono::duration_cast<std::chrono::seconds>(now - *last_) < BLOB_SWEEP_INTERVAL)
    return false;
  last_ = now;
  return true;
}

Result<void> run_installation_jobs_now(ControllerContext& context, BlobSweepGate& gate,
                                       BlobSweepGate::Clock::time_point now) {
  auto cleaned = store::transact(context.db, store::TxScope::platform(), clean_up_expired_rows);
  if (!cleaned) return fail(cleaned.error().message);

  // The clean-up has already been committed here, so an error in the queue or in a later phase
  // does not undo it.
  if (context.blob_store) {
    auto drained = store::transact(context.db, store::TxScope::platform(), [&](store::Tx& tx) {
      return drain_blob_delete_queue(tx, *context.blob_store);
    });
    if (!drained) return fail(drained.error().message);
  }

  if (auto rotated = rotate_data_keys(context, ROTATION_LIMIT); !rotated)
    return std::unexpected(rotated.error());

  // The hour is stamped before the sweep, so a failing sweep waits too.
  if (!gate.take(now)) return {};
  return sweep_blobs(context, BLOB_SWEEP_MIN_AGE);
}

boost::asio::awaitable<Result<void>> run_installation_jobs(ControllerContext& context,
                                                           BlobSweepGate& gate) {
  co_return co_await api::state::run_blocking(*context.blocking, [&] {
    // The clock is read when the blocking work starts, so time spent waiting for a thread does not
    // count. The lambda holds references, which stay valid because the coroutine waits for it to
    // finish.
    return run_installation_jobs_now(context, gate, BlobSweepGate::Clock::now());
  });
}

InstallationStep installation_jobs_step() {
  // The gate contains a mutex and cannot be copied. The shared pointer lets the step be copied
  // while all copies still use one stamp.
  auto gate = std::make_shared<BlobSweepGate>();
  return
      [gate](ControllerContext& context, const log::Span&) -> boost::asio::awaitable<Result<void>> {
        // The coroutine reaches the gate through the lambda object, so the step must stay alive
        // until the awaitable has finished.
        co_return co_await run_installation_jobs(context, *gate);
      };
}

}  // namespace td::controllers
