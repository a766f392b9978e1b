// The agent list of a tenant with 100,000 agents: one page (51 rows, as the
// fleet API fetches for a page of 50) for each sort field both ways, the
// first page, a page in the middle and one near the end (among the agents
// without a value, where a field has them) continued by keyset, and the
// count; and the liveness flush of 10,000 of its agents in one statement,
// as the batched liveness writer sends it, which whatever keeps the list's
// orders must not make dearer.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_store_agents

#include <benchmark/benchmark.h>

#include "bench/bench_database.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "td-store/agents_list.hpp"
#include "td-store/liveness.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/migrate.hpp"

namespace {

using namespace td::store;

const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000b1");
constexpr std::int64_t agent_count = 100'000;
constexpr std::int64_t page_fetch = 51;

// 25,000 hosts with four agents each; health, sync, versions, revisions and
// last-seen times spread so that every sort has work to do.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('0190c0de-0000-7000-8000-0000000000b1', 'bench', 'bench', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  SELECT '0190c0de-0000-7000-8000-0000000000b1', g, '\x00', 'r' FROM generate_series(1, 50) g ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, labels)
  SELECT ('0190c0de-0000-7000-8001-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000b1',
         'host-' || lpad(g::text, 6, '0') || '.example',
         jsonb_build_object('host.name', 'host-' || g, 'env', CASE WHEN g % 3 = 0 THEN 'prod' ELSE 'dev' END)
  FROM generate_series(1, 25000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, health, sync, sync_reason,
                            applied_revision_id, last_seen_at)
  SELECT ('0190c0de-0000-7000-8002-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000b1',
         ('0190c0de-0000-7000-8001-' || lpad(to_hex((g - 1) / 4 + 1), 12, '0'))::uuid,
         (ARRAY['telegraf', 'vector', 'alloy', 'logstash'])[g % 4 + 1]::agent_kind,
         'agent-' || md5(g::text),
         CASE WHEN g % 17 = 0 THEN NULL ELSE (g % 3) || '.' || (g % 29) || '.' || (g % 7) END,
         (ARRAY['pending', 'healthy', 'degraded', 'failed', 'not_reporting'])[g % 5 + 1]::agent_health,
         (ARRAY['in_sync', 'updating', 'out_of_sync', 'render_error'])[g % 4 + 1]::agent_sync,
         CASE WHEN g % 4 = 2 THEN 'reload_failed' END,
         CASE WHEN g % 11 = 0 THEN NULL ELSE g % 50 + 1 END,
         CASE WHEN g % 13 = 0 THEN NULL ELSE now() - make_interval(secs => g) END
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
ANALYZE host;
ANALYZE agent_instance;
)sql";

td::bench::SeededDatabase database(seed_sql);

AgentQuery tenant_query() {
  AgentQuery q;
  q.where("h.tenant_id = {}", tenant);
  return q;
}

// Arg 0: the sort field's index + 1 (negative: descending); arg 1: the page
// continues after the row at 0, 50% or 98% of the list.
void BM_AgentPage(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  const auto& field = agent_sort_fields[static_cast<std::size_t>(std::abs(state.range(0)) - 1)];
  std::string text = (state.range(0) < 0 ? "-" : "") + std::string(field.name);
  auto sort = resolve_agent_sort_column(text);
  AgentQuery query = tenant_query();
  const std::int64_t skipped[] = {0, agent_count / 2, agent_count * 98 / 100};
  const std::int64_t skip = skipped[state.range(1)];
  if (skip > 0) {
    auto tx = begin_tenant_tx(*pool, tenant);
    auto before = query_agent_page(*tx, *sort, query, skip);
    if (!before || before->empty()) {
      state.SkipWithError("no row to continue after");
      return;
    }
    query.continue_after(*sort, before->back().sort_key, before->back().agent.id);
  }
  const char* where[] = {" first", " middle", " near the end"};
  state.SetLabel(text + where[state.range(1)]);
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    auto rows = query_agent_page(*tx, *sort, query, page_fetch);
    if (!rows || rows->size() != page_fetch) {
      state.SkipWithError(rows ? "short page" : rows.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}
BENCHMARK(BM_AgentPage)
    ->ArgsProduct({{1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AgentCount(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  AgentQuery query = tenant_query();
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    auto n = count_agent_page(*tx, query);
    if (!n || *n != agent_count) {
      state.SkipWithError("wrong count");
      return;
    }
  }
}
BENCHMARK(BM_AgentCount)->Unit(benchmark::kMillisecond)->UseRealTime();

// One flush of 10,000 sightings, each a new time for its agent, committed.
// The agents of one flush are spread over the fleet, as agents polling each
// at its own moment are (a stride through the seeded numbers); agents never
// seen stay so (the pages above continue into their place at the end of
// the last-seen order).
void BM_LivenessFlush(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  constexpr std::int64_t batch = 10'000;
  std::vector<AgentSeen> seen;
  seen.reserve(batch);
  std::int64_t next = 0;
  for (auto _ : state) {
    const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now());
    seen.clear();
    while (static_cast<std::int64_t>(seen.size()) < batch) {
      const std::int64_t g = next * 7919 % agent_count + 1;
      next = (next + 1) % agent_count;
      if (g % 13 == 0) continue;
      char id[37];
      std::snprintf(id, sizeof id, "0190c0de-0000-7000-8002-%012llx",
                    static_cast<unsigned long long>(g));
      seen.push_back({*Uuid::parse(id), now, std::nullopt});
    }
    auto tx = begin_platform_tx(*pool);
    auto written = tx ? write_agent_liveness(*tx, seen) : std::unexpected(tx.error());
    if (!written || *written != batch || !tx->commit()) {
      state.SkipWithError("flush failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_LivenessFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
