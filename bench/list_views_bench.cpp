// The shared list views on a tenant with 100,000 agents and 10,000 spec
// revisions: one page of a spec history (a file changed at every revision,
// asked by path and by kind and name, first page and one deep in the list)
// and the pin list (30 pins: selector pins over all agents' host labels and
// agent pins), each in its own tenant transaction as a handler runs it.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_list_views

#include <benchmark/benchmark.h>

#include "bench/bench_database.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "td-api/common/cursor.hpp"
#include "td-api/views/rollouts.hpp"
#include "td-api/views/spec_history.hpp"
#include "td-store/pg/db.hpp"
#include "td-store/pg/migrate.hpp"

namespace {

using namespace td::store;

const Uuid tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000c1");

// 25,000 hosts with four agents each; revision g (2 … 10,000) rewrites
// layers/base.toml; 20 selector pins and 10 agent pins.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard) VALUES ('0190c0de-0000-7000-8000-0000000000c1', 'views', 'views', 0)
  ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8003-000000000001', 'local', 'bench-author', 'Author') ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message, created_by)
  SELECT '0190c0de-0000-7000-8000-0000000000c1', g, '\x00', 'r' || g, '0190c0de-0000-7000-8003-000000000001'
  FROM generate_series(1, 10000) g ON CONFLICT DO NOTHING;
INSERT INTO spec_blob (tenant_id, hash, content)
  SELECT '0190c0de-0000-7000-8000-0000000000c1', sha256(convert_to('v' || g, 'UTF8')), convert_to('v' || g, 'UTF8')
  FROM generate_series(2, 10000) g ON CONFLICT DO NOTHING;
INSERT INTO spec_object (tenant_id, kind, name, path, blob_hash, owner_team, agent_kind, valid_from, valid_to)
  SELECT '0190c0de-0000-7000-8000-0000000000c1', 'Layer', 'base', 'layers/base.toml',
         sha256(convert_to('v' || g, 'UTF8')), 'ops', 'vector', g, CASE WHEN g < 10000 THEN g + 1 END
  FROM generate_series(2, 10000) g ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, labels)
  SELECT ('0190c0de-0000-7000-8001-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c1',
         'host-' || lpad(g::text, 6, '0') || '.example',
         jsonb_build_object('host.name', 'host-' || lpad(g::text, 6, '0') || '.example',
                            'env', CASE WHEN g % 3 = 0 THEN 'prod' ELSE 'dev' END,
                            'zone', 'z' || (g % 20))
  FROM generate_series(1, 25000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id)
  SELECT ('0190c0de-0000-7000-8002-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c1',
         ('0190c0de-0000-7000-8001-' || lpad(to_hex((g - 1) / 4 + 1), 12, '0'))::uuid,
         (ARRAY['telegraf', 'vector', 'alloy', 'logstash'])[g % 4 + 1]::agent_kind,
         'agent-' || md5(g::text)
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
INSERT INTO pin (id, tenant_id, selector, agent_kinds, revision_id, reason, created_by)
  SELECT ('0190c0de-0000-7000-8004-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c1',
         CASE WHEN g % 2 = 0 THEN jsonb_build_object('matchLabels', jsonb_build_object('zone', 'z' || g))
              ELSE jsonb_build_object('matchLabels', jsonb_build_object('env', 'prod'),
                                      'matchExpressions', jsonb_build_array(jsonb_build_object(
                                          'key', 'host.name', 'operator', 'Glob', 'values',
                                          jsonb_build_array('host-0' || g || '*')))) END,
         ARRAY['vector', 'alloy']::agent_kind[], 9000, 'hold', '0190c0de-0000-7000-8003-000000000001'
  FROM generate_series(1, 20) g ON CONFLICT DO NOTHING;
INSERT INTO pin (id, tenant_id, agent_instance_id, revision_id, reason, created_by)
  SELECT ('0190c0de-0000-7000-8004-' || lpad(to_hex(100 + g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000c1',
         ('0190c0de-0000-7000-8002-' || lpad(to_hex(g * 997), 12, '0'))::uuid, 9000, 'hold',
         '0190c0de-0000-7000-8003-000000000001'
  FROM generate_series(1, 10) g ON CONFLICT DO NOTHING;
ANALYZE host;
ANALYZE agent_instance;
ANALYZE spec_object;
ANALYZE spec_revision;
ANALYZE pin;
)sql";

td::bench::SeededDatabase database(seed_sql);

// Arg 0: 0 by path, 1 by kind and name; arg 1: 0 first page, 1 a page
// from the middle of the history.
void BM_SpecHistoryPage(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  td::api::SpecHistoryQuery query;
  if (state.range(0) == 0) {
    query.path = "layers/base.toml";
  } else {
    query.kind = td::core::SpecKind::Layer;
    query.name = "base";
  }
  td::core::api::PageQuery page;
  if (state.range(1)) page.cursor = td::api::common::encode_number_cursor(5000);
  state.SetLabel(std::string(state.range(0) ? "by kind and name" : "by path") +
                 (state.range(1) ? ", deep" : ", first"));
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    auto result = td::api::views::list_spec_history(*tx, tenant, query, page);
    if (!result || result->items.size() != 100) {
      state.SkipWithError(result ? "short page" : result.error().code.c_str());
      return;
    }
    if (!tx->commit()) {
      state.SkipWithError("commit");
      return;
    }
    benchmark::DoNotOptimize(result->items.data());
  }
}
BENCHMARK(BM_SpecHistoryPage)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PinList(benchmark::State& state) {
  auto* pool = database.pool(state);
  if (!pool) return;
  for (auto _ : state) {
    auto tx = begin_tenant_tx(*pool, tenant);
    auto result = td::api::views::list_pin_views(*tx, tenant, td::core::now());
    if (!result || result->items.size() != 30) {
      state.SkipWithError(result ? "wrong pin count" : result.error().code.c_str());
      return;
    }
    if (!tx->commit()) {
      state.SkipWithError("commit");
      return;
    }
    benchmark::DoNotOptimize(result->items.data());
  }
}
BENCHMARK(BM_PinList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
