/*
 * Applies one tenant's retention settings. trim works inside a single tenant transaction: it reads
 * the settings from the spec tree, removes old rows and queues the blob prefixes of deleted
 * diagnostics and test runs. It hands back a cutoff only when silent agents are to be forgotten,
 * and run_tenant_retention_now acts on that cutoff after the transaction has ended.
 * run_tenant_retention is the same work for coroutine callers.
 */
#include "td-controllers/jobs/retention.hpp"

#include <fmt/format.h>

#include "td-api/common/spec_tree.hpp"
#include "td-api/views/agent_instances.hpp"
#include "td-controllers/jobs/silent_agents.hpp"
#include "td-spec/objects/settings.hpp"
#include "td-spec/objects/tree.hpp"
#include "td-store/artifacts.hpp"
#include "td-store/catalog.hpp"
#include "td-store/diagnostics.hpp"
#include "td-store/retention.hpp"
#include "td-store/test_runs.hpp"

namespace td::controllers {

namespace {

using api::views::find_retention_settings;

// Only records the deletion, in the same transaction as the row deletes, so the rows and the
// queued blob work are committed together.
StoreResult<void> queue(store::Tx& tx, const std::string& key) {
  if (auto queued = store::insert_blob_delete(tx, key); !queued)
    return store_fail(std::move(queued.error()));
  return {};
}

// Ends in a slash and without an index, so one queued entry covers all evidence objects of the
// run.
std::string run_prefix(const Uuid& tenant, const Uuid& run) {
  return fmt::format("tenants/{}/evidence/{}/", tenant.to_string(), run.to_string());
}

// The trims; the silent-agent cutoff when the settings ask for forgetting.
StoreResult<std::optional<SilentCutoff>> trim(store::Tx& tx, const Uuid& tenant) {
  auto tree = api::common::load_head_spec_tree(tx, tenant);
  if (!tree) return store_fail(std::move(tree.error()));
  const spec::RetentionSettings retention = find_retention_settings(*tree);

// Returns from trim at the first failure, also from inside the loops below, so no later step runs
// on a failed transaction.
#define TRY_STORE(expr) \
  if (auto result_ = (expr); !result_) return store_fail(std::move(result_.error()))

  TRY_STORE(store::trim_agent_status_events(
      tx, tenant, retention_days(spec::retention_status_events_after(retention))));
  TRY_STORE(store::trim_agent_log_entries(
      tx, tenant, retention_days(spec::retention_agent_logs_after(retention))));
  TRY_STORE(store::trim_secret_deliveries(
      tx, tenant, retention_days(spec::retention_secret_deliveries_after(retention))));
  // These two trims take no period from the tenant's settings.
  TRY_STORE(store::trim_class_served(tx, tenant));
  TRY_STORE(store::trim_connection_runs(tx, tenant));
  TRY_STORE(store::delete_unreferenced_artifacts(
      tx, tenant, retention_days(spec::retention_artifacts_unreferenced_after(retention))));
  auto bundles = store::delete_old_agent_diagnostics(
      tx, tenant, retention_days(spec::retention_diagnostics_after(retention)));
  if (!bundles) return store_fail(std::move(bundles.error()));
  for (const auto& bundle : *bundles)
    TRY_STORE(queue(tx, store::diagnostics_blob_prefix(tenant, bundle)));

  const spec::TestSettings tests = spec::find_test_settings(*tree);
  // The default replaces only a missing setting; an explicit 0 is passed on as 0.
  const std::int64_t failed_kept = tests.failed_runs_kept.value_or(DEFAULT_FAILED_RUNS_KEPT);
  const std::int64_t passed_kept = tests.passed_runs_kept.value_or(DEFAULT_PASSED_RUNS_KEPT);
  const std::int64_t suites_kept = tests.suite_runs_kept.value_or(DEFAULT_SUITE_RUNS_KEPT);
  auto names = store::list_tested_names(tx, tenant);
  if (!names) return store_fail(std::move(names.error()));
  for (const auto& name : *names) {
    // The kept counts apply to each tested name separately, with failed and passed runs counted
    // apart.
    auto runs = store::trim_test_runs(tx, tenant, name, failed_kept, passed_kept);
    if (!runs) return store_fail(std::move(runs.error()));
    for (const auto& run : *runs) TRY_STORE(queue(tx, run_prefix(tenant, run)));
  }
  // Pruning suite runs yields further test runs, whose evidence has to be queued as well.
  auto suite_test_runs = store::prune_suite_runs(tx, tenant, suites_kept);
  if (!suite_test_runs) return store_fail(std::move(suite_test_runs.error()));
  for (const auto& run : *suite_test_runs) TRY_STORE(queue(tx, run_prefix(tenant, run)));

#undef TRY_STORE

  const auto silent_after = spec::retention_silent_agents_after(retention);
  // An empty optional is a success that tells the caller to leave silent agents alone.
  if (!silent_after) return std::optional<SilentCutoff>();
  auto floor = store::select_tenant_shard_resumed_at(tx, tenant);
  if (!floor) return store_fail(std::move(floor.error()));
  return std::optional<SilentCutoff>(SilentCutoff{*silent_after, *floor});
}

}  // namespace

// Rounds down to whole days but never below 1: 36 hours is 129600 seconds and gives 1, and one
// hour gives 0, which is raised to 1. The upper bound keeps the narrowing cast in range.
std::int32_t retention_days(const core::Duration& period) {
  const auto days = static_cast<std::int64_t>(period.seconds / 86400);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(days, 1, INT32_MAX));
}

Result<void> run_tenant_retention_now(ControllerContext& context, const Uuid& tenant) {
  auto cutoff = store::transact(context.db, store::TxScope::tenant(tenant),
                                [&](store::Tx& tx) { return trim(tx, tenant); });
  if (!cutoff) return fail(cutoff.error().message);
  if (!*cutoff) return {};
  // Runs after the trims' transaction, so a failure here is returned without undoing them.
  return forget_silent_agents(context.db, tenant, **cutoff);
}

// Moves the blocking database work off the coroutine's own thread. Both parameters are references
// used from the other thread, so the caller must keep them alive until the await finishes, and
// context.blocking must be set.
boost::asio::awaitable<Result<void>> run_tenant_retention(ControllerContext& context,
                                                          const Uuid& tenant) {
  co_return co_await api::state::run_blocking(
      *context.blocking, [&] { return run_tenant_retention_now(context, tenant); });
}

}  // namespace td::controllers
