// What one claim attempt of a runner's cases poll costs with 10,000 queued
// cases it may take, against an attempt with none in the same run (goal:
// at most 3x; the candidate cap of 200 rows and SKIP LOCKED keep it
// bounded). Each attempt claims one case in its own tenant transaction;
// the case is put back in the queue outside the measurement.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_host_agent

#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "bench/bench_database.hpp"
#include "td-store/runner_cases.hpp"

namespace {

using namespace td;
using store::Uuid;

const Uuid bench_tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000c1");
const Uuid busy_runner = *Uuid::parse("0190c0de-0000-7000-8000-0000000000c2");
const Uuid idle_runner = *Uuid::parse("0190c0de-0000-7000-8000-0000000000c3");

// One tenant, two runners on hosts of their own, and a running suite run
// of 10,000 queued cases that only the first runner may claim.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES
  ('0190c0de-0000-7000-8000-0000000000c1', 'runners', 'runners', 0, '{}') ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8000-0000000000ca', 'local', 'runners-admin', 'Admin')
  ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  VALUES ('0190c0de-0000-7000-8000-0000000000c1', 1, '\x00', 'seed') ON CONFLICT DO NOTHING;
INSERT INTO spec_blob (tenant_id, hash, content)
  VALUES ('0190c0de-0000-7000-8000-0000000000c1', '\x01', 'x') ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name) VALUES
  ('0190c0de-0000-7000-8031-0000000000c2', '0190c0de-0000-7000-8000-0000000000c1', 'runner-1'),
  ('0190c0de-0000-7000-8031-0000000000c3', '0190c0de-0000-7000-8000-0000000000c1', 'runner-2')
  ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, approved_at) VALUES
  ('0190c0de-0000-7000-8000-0000000000c2', '0190c0de-0000-7000-8000-0000000000c1',
   '0190c0de-0000-7000-8031-0000000000c2', 'taldrin-agent', 'runner-1', now()),
  ('0190c0de-0000-7000-8000-0000000000c3', '0190c0de-0000-7000-8000-0000000000c1',
   '0190c0de-0000-7000-8031-0000000000c3', 'taldrin-agent', 'runner-2', now())
  ON CONFLICT DO NOTHING;
INSERT INTO suite_run (id, tenant_id, source, revision_id, requested_by, request_hash,
                       queue_timeout_s, state, started_at)
  VALUES ('0190c0de-0000-7000-8033-000000000001', '0190c0de-0000-7000-8000-0000000000c1',
          'revision', 1, '0190c0de-0000-7000-8000-0000000000ca', '\x07', 300, 'running', now())
  ON CONFLICT DO NOTHING;
INSERT INTO suite_run_case (id, tenant_id, run_id, test_name, test_path, test_blob, script_hash,
                            desktop, eligible, seq)
  SELECT ('0190c0de-0000-7000-8034-' || lpad(to_hex(g), 12, '0'))::uuid,
         '0190c0de-0000-7000-8000-0000000000c1', '0190c0de-0000-7000-8033-000000000001',
         't' || g, 'tests/t' || g || '.toml', '\x01', '\x02', false,
         ARRAY['0190c0de-0000-7000-8000-0000000000c2'::uuid], g
  FROM generate_series(1, 10000) g ON CONFLICT DO NOTHING;
ANALYZE suite_run;
ANALYZE suite_run_case;
)sql";

bench::SeededDatabase database(seed_sql);

void claim_attempt(benchmark::State& state, const Uuid& runner, std::size_t expected) {
  auto* pool = database.pool(state);
  if (pool == nullptr) return;
  for (auto _ : state) {
    auto tx = store::begin_tenant_tx(*pool, bench_tenant);
    if (!tx) {
      state.SkipWithError(tx.error().message.c_str());
      return;
    }
    auto claimed = store::claim_runner_cases(*tx, bench_tenant, runner, {.browser = 1});
    if (!claimed || claimed->size() != expected) {
      state.SkipWithError(claimed ? "unexpected claim" : claimed.error().message.c_str());
      return;
    }
    if (auto committed = tx->commit(); !committed) {
      state.SkipWithError(committed.error().message.c_str());
      return;
    }
    // The claimed case goes back to the queue, outside the measurement.
    state.PauseTiming();
    std::vector<Uuid> ids;
    for (const auto& c : *claimed) ids.push_back(c.id);
    if (!ids.empty()) {
      auto reset = store::transact(*pool, store::TxScope::tenant(bench_tenant), [&](store::Tx& t) {
        return t.execute(
            "UPDATE suite_run_case SET state = 'queued', agent_instance_id = NULL, attempt = 0, "
            "claimed_at = NULL, last_seen_at = NULL WHERE tenant_id = $1 AND id = ANY($2)",
            bench_tenant, ids);
      });
      if (!reset) {
        state.SkipWithError(reset.error().message.c_str());
        return;
      }
    }
    state.ResumeTiming();
  }
}

void BM_ClaimAttemptWithNoQueuedCase(benchmark::State& state) {
  claim_attempt(state, idle_runner, 0);
}
void BM_ClaimAttemptWithTenThousandQueuedCases(benchmark::State& state) {
  claim_attempt(state, busy_runner, 1);
}

BENCHMARK(BM_ClaimAttemptWithNoQueuedCase)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClaimAttemptWithTenThousandQueuedCases)->Unit(benchmark::kMicrosecond);

}  // namespace
