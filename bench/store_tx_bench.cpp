// Throughput of one-statement tenant transactions through the pool.
//
// Needs a database the benchmark may create a schema in, as an ordinary
// role (row-level security must apply):
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_store_tx
// The pool holds 32 sessions, like the callers.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "td-store/pg/db.hpp"

namespace {

using namespace td::store;

// Measures begin, one select and commit as a unit, run by 32 threads and then by one. The first
// benchmark thread to arrive creates the schema and rows over its own connection, then fills the
// shared pool; the others wait for it. Setup failures are kept as text, and each run that finds no
// pool is skipped with that text. The tenant below is the tenth one seeded, since to_hex(10)
// padded to two digits gives 0a.
const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-00000000000a");

constexpr std::string_view setup_sql = R"sql(
CREATE SCHEMA IF NOT EXISTS taldrin;
SET search_path = taldrin;
CREATE TABLE IF NOT EXISTS bench_item (tenant_id uuid NOT NULL, name text NOT NULL,
  PRIMARY KEY (tenant_id, name));
ALTER TABLE bench_item ENABLE ROW LEVEL SECURITY;
ALTER TABLE bench_item FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON bench_item;
CREATE POLICY tenant_isolation ON bench_item USING (
  tenant_id = nullif(current_setting('taldrin.tenant', true), '')::uuid
  OR current_setting('taldrin.scope', true) = 'platform');
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO bench_item
  SELECT ('0190c0de-0000-7000-8000-0000000000' || lpad(to_hex(t), 2, '0'))::uuid, 'item-' || i
  FROM generate_series(1, 16) t, generate_series(1, 100) i
  ON CONFLICT DO NOTHING;
)sql";

std::optional<StorePool> pool;
std::string setup_error;

void open_pool() {
  const char* url = std::getenv("TD_BENCH_DATABASE_URL");
  if (!url || !*url) {
    setup_error = "set TD_BENCH_DATABASE_URL to a database to run in";
    return;
  }
  auto options = parse_connect_options(url);
  auto conn = options ? Connection::open(*options)
                      : StoreResult<Connection>(std::unexpected(options.error()));
  if (!conn) {
    setup_error = conn.error().message;
    return;
  }
  // Must succeed before the pool is opened. The script sets platform scope for the whole session,
  // so it runs on a separate connection and the pooled sessions do not inherit that scope.
  if (auto r = conn->run_script(setup_sql); !r) {
    setup_error = r.error().message;
    return;
  }
  auto p = connect_pool(url, std::nullopt, 32);
  if (!p) {
    setup_error = p.error().message;
    return;
  }
  pool = std::move(*p);
}

void BM_TenantTransaction(benchmark::State& state) {
  static std::once_flag once;
  // A normal return counts as done even when setup failed, so setup is not retried and later runs
  // report the same error.
  std::call_once(once, open_pool);
  if (!pool) {
    state.SkipWithError(setup_error.c_str());
    return;
  }
  std::int64_t failures = 0;
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    if (!tx) {
      ++failures;
      continue;
    }
    // The query names no tenant: item-42 exists for 16 tenants, and the row policy narrows that to
    // one row.
    auto row = tx->query_opt("SELECT name FROM bench_item WHERE name = $1", "item-42");
    // Evaluation stops at the first problem, so a failed query or missing row skips the commit and
    // still counts as one failure.
    if (!row || !*row || !tx->commit()) ++failures;
    benchmark::DoNotOptimize(row);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_TenantTransaction)->Threads(32)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_TenantTransaction)->Threads(1)->UseRealTime()->MinTime(2.0);

}  // namespace
