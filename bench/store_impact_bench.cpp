// Writing a change set's impact rows for 50,000 agents (one delete, then
// one unnested insert per 5,000 agents), committed, as the change-set
// controller does after rendering the affected agents.
//
// Needs an empty database owned by an ordinary role (row-level security
// must apply); the benchmark migrates it and adds its own tenant:
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_store_impact
// Reports rows per second as items_per_second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "td-store/artifacts.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/migrate.hpp"
#include "td-store/spec.hpp"
#include "td-store/spec_change_sets.hpp"
#include "td-store/spec_overlay.hpp"

namespace {

using namespace td::store;

// Fixed ids let a later run find the same tenant, author and change set instead of adding new
// ones.
const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000be7c4");
const Uuid author = *Uuid::parse("0190c0de-0000-7000-8000-0000000be7c5");
const Uuid change_set = *Uuid::parse("0190c0de-0000-7000-8000-0000000be7c6");

std::optional<StorePool> pool;
// Filled once, after prepare has committed, and written again unchanged by each iteration.
std::vector<ImpactEntry> entries;
std::string setup_error;

// Migrates, opens the pool and adds the rows that the impact entries hang on, in one transaction:
// tenant, author, two artifacts and a change set. The entries themselves are built in memory only.
StoreResult<void> prepare(const char* url) {
  auto options = parse_connect_options(url);
  if (!options) return store_fail(options.error());
  auto conn = Connection::open(*options);
  if (!conn) return store_fail(conn.error());
  if (auto applied = run_migrations(*conn); !applied) return store_fail(applied.error());

  auto p = connect_pool(url, std::nullopt, 4);
  if (!p) return store_fail(p.error());
  pool = std::move(*p);

  auto tx = begin_platform_tx(*pool);
  if (!tx) return store_fail(tx.error());
  for (auto sql : {
           "INSERT INTO tenant (id, slug, display_name, shard) "
           "VALUES ($1, 'impact-bench', 'impact bench', 0) ON CONFLICT DO NOTHING",
           "INSERT INTO tenant_counter (tenant_id, name, value) VALUES ($1, 'revision', 1), "
           "($1, 'change_set', 0), ($1, 'rollout', 0), ($1, 'audit', 0) ON CONFLICT DO NOTHING",
           "INSERT INTO spec_revision (tenant_id, id, tree_hash, message) "
           "VALUES ($1, 1, sha256(''::bytea), 'Empty spec') ON CONFLICT DO NOTHING",
       }) {
    if (auto r = tx->execute(sql, tenant); !r) return store_fail(r.error());
  }
  // Kept out of the loop above because its $1 is the author, not the tenant.
  if (auto r = tx->execute("INSERT INTO app_user (id, issuer, subject, display_name) "
                           "VALUES ($1, 'bench', 'impact', 'impact') ON CONFLICT DO NOTHING",
                           author);
      !r)
    return store_fail(r.error());
  // The tenant and the user are inserted under platform scope; from here on the transaction works
  // within the tenant.
  if (auto r = scope_tx_to_tenant(*tx, tenant); !r) return r;

  // The two texts differ, so the digests do too and each entry records a real change from one
  // artifact to another.
  auto before = insert_artifact(*tx, tenant, td::core::AgentKind::vector, "# before\n", {});
  auto after = insert_artifact(*tx, tenant, td::core::AgentKind::vector, "# after\n", {});
  if (!before) return store_fail(before.error());
  if (!after) return store_fail(after.error());
  // A change set from an earlier run is reused, so no further number is drawn from the tenant's
  // counter.
  if (!select_change_set(*tx, tenant, change_set).value_or(std::nullopt)) {
    ChangeSetCreate cs;
    cs.id = change_set;
    auto number = next_tenant_counter(*tx, tenant, counter_change_set);
    if (!number) return store_fail(number.error());
    cs.number = *number;
    cs.title = "impact bench";
    cs.author_id = author;
    cs.base_revision_id = 1;
    // The digest covers base revision 1 with no changes; its first argument has to agree with
    // base_revision_id.
    cs.digest = digest_bytes(compute_change_set_digest(1, {}));
    if (auto r = insert_change_set(*tx, tenant, cs); !r) return r;
  }
  if (auto r = tx->commit(); !r) return r;

  entries.reserve(50000);
  for (int i = 0; i < 50000; ++i)
    entries.push_back({Uuid::v7(), digest_bytes(*before), digest_bytes(*after)});
  return {};
}

void open_once() {
  const char* url = std::getenv("TD_BENCH_DATABASE_URL");
  if (!url || !*url) {
    setup_error = "set TD_BENCH_DATABASE_URL to a database to run in";
    return;
  }
  if (auto r = prepare(url); !r) {
    setup_error = r.error().message;
    // prepare sets the pool before it seeds, so a later failure would leave it filled. Emptying it
    // here lets the benchmark take a present pool as proof that the whole setup succeeded.
    pool.reset();
  }
}

void BM_ReplaceImpact50k(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, open_once);
  if (!pool) {
    state.SkipWithError(setup_error.c_str());
    return;
  }
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    if (!tx) {
      state.SkipWithError(tx.error().message.c_str());
      return;
    }
    auto r = replace_change_set_impact(*tx, tenant, change_set, entries);
    // The commit is tried only if the rows were written, and its time counts. When r holds a
    // value, the failure must have come from the commit, which is how the message below is chosen.
    if (!r || !tx->commit()) {
      state.SkipWithError(r ? "commit failed" : r.error().message.c_str());
      return;
    }
  }
  // Iterations times 50,000 entries, from which the library derives the rows per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
  state.counters["agents"] = static_cast<double>(entries.size());
}
// Real time is used because most of the work happens in the database server, whose processor time
// this process does not see.
BENCHMARK(BM_ReplaceImpact50k)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
