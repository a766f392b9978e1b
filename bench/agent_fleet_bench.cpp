// The agent fleet's reads as their handlers run them, each against what the
// store alone costs for the same conditions in the same run:
//
//   - a page of 100 agents of a tenant with 100,000, for each of the eight
//     sorts, the first page and one continued near the end, against the
//     store's count plus page (101 rows) under the same conditions;
//   - the facet counts of that tenant against the store's count;
//   - the state history of 168 hours over 1,000 and over 10,000 agents,
//     each with 20 recorded transitions.
//
// The handlers are called on this thread as the blocking pool calls them,
// with the request's context of a tenant administrator; each opens and
// commits its own tenant transaction and writes its answer's JSON.
//
// Needs a database that td_app owns (it migrates it and fills it once):
//   testing/pg-cluster start /tmp/td-bench
//   psql -h /tmp/td-bench/sock -U td_admin -d postgres -c 'CREATE DATABASE bench OWNER td_app'
//   export TD_BENCH_DATABASE_URL="host=/tmp/td-bench/sock dbname=bench user=td_app"
//   build/bench/bench_agent_fleet

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench/bench_app_state.hpp"
#include "td-api/app/assembly.hpp"
#include "td-api/auth/tenant_tx.hpp"
#include "td-api/common/cursor.hpp"
#include "td-api/common/host_filter.hpp"
#include "td-api/mgmt/agents/fleet.hpp"
#include "td-api/state/app_state.hpp"
#include "td-store/agents_list.hpp"

namespace {

using namespace td;
using store::Uuid;

const Uuid fleet_tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000f1");
const Uuid small_tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000f2");
const Uuid large_tenant = *Uuid::parse("0190c0de-0000-7000-8000-0000000000f3");
const Uuid admin_user = *Uuid::parse("0190c0de-0000-7000-8000-0000000000fa");
constexpr std::int64_t fleet_agents = 100'000;

// The fleet: 25,000 hosts with four agents each, values spread so that
// every sort and facet has work. The two history tenants: one agent per
// host, 20 transitions each over the last week, health and sync by turns.
constexpr std::string_view seed_sql = R"sql(
SELECT set_config('taldrin.scope', 'platform', false);
INSERT INTO tenant (id, slug, display_name, shard, limits) VALUES
  ('0190c0de-0000-7000-8000-0000000000f1', 'fleet', 'fleet', 0, '{"api_rate":1000000}'),
  ('0190c0de-0000-7000-8000-0000000000f2', 'fleet-1k', 'fleet-1k', 0, '{"api_rate":1000000}'),
  ('0190c0de-0000-7000-8000-0000000000f3', 'fleet-10k', 'fleet-10k', 0, '{"api_rate":1000000}')
  ON CONFLICT DO NOTHING;
INSERT INTO tenant_counter (tenant_id, name, value)
  SELECT t, c, 0 FROM unnest(ARRAY['0190c0de-0000-7000-8000-0000000000f1',
                                   '0190c0de-0000-7000-8000-0000000000f2',
                                   '0190c0de-0000-7000-8000-0000000000f3']::uuid[]) t,
                      unnest(ARRAY['revision', 'change_set', 'rollout', 'audit']) c
  ON CONFLICT DO NOTHING;
INSERT INTO app_user (id, issuer, subject, display_name)
  VALUES ('0190c0de-0000-7000-8000-0000000000fa', 'local', 'fleet-admin', 'Admin') ON CONFLICT DO NOTHING;
INSERT INTO tenant_member (tenant_id, user_id, source)
  SELECT t, '0190c0de-0000-7000-8000-0000000000fa', 'local'
  FROM unnest(ARRAY['0190c0de-0000-7000-8000-0000000000f1', '0190c0de-0000-7000-8000-0000000000f2',
                    '0190c0de-0000-7000-8000-0000000000f3']::uuid[]) t ON CONFLICT DO NOTHING;
INSERT INTO role_binding (id, tenant_id, user_id, role, scope_kind)
  SELECT gen_random_uuid(), t, '0190c0de-0000-7000-8000-0000000000fa', 'admin', 'tenant'
  FROM unnest(ARRAY['0190c0de-0000-7000-8000-0000000000f1', '0190c0de-0000-7000-8000-0000000000f2',
                    '0190c0de-0000-7000-8000-0000000000f3']::uuid[]) t ON CONFLICT DO NOTHING;
INSERT INTO spec_revision (tenant_id, id, tree_hash, message)
  SELECT '0190c0de-0000-7000-8000-0000000000f1', g, '\x00', 'r' FROM generate_series(1, 50) g ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name, labels)
  SELECT ('0190c0de-0000-7000-8011-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000f1',
         'host-' || lpad(g::text, 6, '0') || '.example',
         jsonb_build_object('host.name', 'host-' || g, 'env', CASE WHEN g % 3 = 0 THEN 'prod' ELSE 'dev' END)
  FROM generate_series(1, 25000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, version, health, sync, sync_reason,
                            desired_revision_id, applied_revision_id, last_seen_at, approved_at)
  SELECT ('0190c0de-0000-7000-8012-' || lpad(to_hex(g), 12, '0'))::uuid, '0190c0de-0000-7000-8000-0000000000f1',
         ('0190c0de-0000-7000-8011-' || lpad(to_hex((g - 1) / 4 + 1), 12, '0'))::uuid,
         (ARRAY['telegraf', 'vector', 'alloy', 'logstash'])[g % 4 + 1]::agent_kind,
         'agent-' || md5(g::text),
         CASE WHEN g % 17 = 0 THEN NULL ELSE (g % 3) || '.' || (g % 29) || '.' || (g % 7) END,
         (ARRAY['pending', 'healthy', 'degraded', 'failed', 'not_reporting'])[g % 5 + 1]::agent_health,
         (ARRAY['in_sync', 'updating', 'out_of_sync', 'render_error'])[g % 4 + 1]::agent_sync,
         CASE WHEN g % 4 = 2 THEN 'reload_failed' END,
         g % 50 + 1,
         CASE WHEN g % 11 = 0 THEN NULL ELSE g % 49 + 1 END,
         CASE WHEN g % 13 = 0 THEN NULL ELSE now() - make_interval(secs => g) END,
         CASE WHEN g % 9 = 0 THEN NULL ELSE now() END
  FROM generate_series(1, 100000) g ON CONFLICT DO NOTHING;
INSERT INTO host (id, tenant_id, name)
  SELECT ('0190c0de-0000-7000-8021-' || lpad(to_hex(g), 12, '0'))::uuid,
         CASE WHEN g <= 1000 THEN '0190c0de-0000-7000-8000-0000000000f2'::uuid
              ELSE '0190c0de-0000-7000-8000-0000000000f3'::uuid END,
         'hist-' || g
  FROM generate_series(1, 11000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_instance (id, tenant_id, host_id, kind, external_id, health, sync, created_at)
  SELECT ('0190c0de-0000-7000-8022-' || lpad(to_hex(g), 12, '0'))::uuid,
         CASE WHEN g <= 1000 THEN '0190c0de-0000-7000-8000-0000000000f2'::uuid
              ELSE '0190c0de-0000-7000-8000-0000000000f3'::uuid END,
         ('0190c0de-0000-7000-8021-' || lpad(to_hex(g), 12, '0'))::uuid, 'vector', 'hist-' || g,
         (ARRAY['healthy', 'degraded', 'failed'])[g % 3 + 1]::agent_health,
         (ARRAY['in_sync', 'updating'])[g % 2 + 1]::agent_sync,
         now() - make_interval(days => 10)
  FROM generate_series(1, 11000) g ON CONFLICT DO NOTHING;
INSERT INTO agent_status_event (tenant_id, agent_instance_id, field, from_value, to_value, ts)
  SELECT a.tenant_id, a.id, CASE WHEN k % 2 = 0 THEN 'health' ELSE 'sync' END,
         CASE WHEN k % 2 = 0 THEN (ARRAY['healthy', 'degraded', 'failed'])[(k / 2) % 3 + 1]
              ELSE (ARRAY['in_sync', 'updating'])[(k / 2) % 2 + 1] END,
         CASE WHEN k % 2 = 0 THEN (ARRAY['healthy', 'degraded', 'failed'])[(k / 2 + 1) % 3 + 1]
              ELSE (ARRAY['in_sync', 'updating'])[(k / 2 + 1) % 2 + 1] END,
         now() - make_interval(secs => k * 30000 + (hashtext(a.external_id) & 8191))
  FROM agent_instance a, generate_series(1, 20) k
  WHERE a.tenant_id IN ('0190c0de-0000-7000-8000-0000000000f2', '0190c0de-0000-7000-8000-0000000000f3')
    AND NOT EXISTS (SELECT 1 FROM agent_status_event e WHERE e.agent_instance_id = a.id);
ANALYZE host;
ANALYZE agent_instance;
ANALYZE agent_status_event;
)sql";


bench::SeededAppState fleet(seed_sql, 8);

const char* sort_names[] = {"external_id", "host_name", "kind", "health", "sync", "version",
                            "applied_revision", "last_seen_at"};

// The sort text of arg 0 (its index + 1, negative: descending).
std::string sort_text(std::int64_t arg) {
  return (arg < 0 ? "-" : "") + std::string(sort_names[std::abs(arg) - 1]);
}

// The store's cursor after the agent at 98% of the sorted list, under the
// same conditions the handler builds.
std::optional<api::common::CursorKeys> deep_cursor(api::auth::TenantAuth& auth,
                                                   const store::PageSort& sort) {
  auto tx = api::auth::open_tenant_transaction(auth);
  if (!tx) return std::nullopt;
  auto query = api::common::start_host_query_filter<store::AgentRowsTag>(
      auth, api::auth::Action::host_read);
  auto before = store::query_agent_page(*tx, sort, query, fleet_agents * 98 / 100);
  if (!before || before->empty()) return std::nullopt;
  return api::common::CursorKeys{before->back().sort_key, before->back().agent.id};
}

void BM_ListPage(benchmark::State& state) {
  auto app = fleet.shared(state);
  if (!app) return;
  auto auth = fleet.caller(fleet_tenant, admin_user);
  const std::string text = sort_text(state.range(0));
  api::AgentSortQuery sort_query{text};
  core::api::PageQuery page{100, std::nullopt};
  if (state.range(1) == 1) {
    auto cursor = deep_cursor(auth, *store::resolve_agent_sort_column(text));
    if (!cursor) {
      state.SkipWithError("no row to continue after");
      return;
    }
    page.cursor = api::common::encode_page_cursor(text, cursor->key, cursor->id);
  }
  state.SetLabel(text + (state.range(1) ? " deep" : " first"));
  for (auto _ : state) {
    auto answer = api::mgmt::agents::list_agents(auth, sort_query, {}, page);
    if (!answer || answer->status != 200) {
      state.SkipWithError(answer ? "not 200" : answer.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
}

// What the store alone costs for the page: count and 101 rows.
void BM_StorePage(benchmark::State& state) {
  auto app = fleet.shared(state);
  if (!app) return;
  auto auth = fleet.caller(fleet_tenant, admin_user);
  const std::string text = sort_text(state.range(0));
  auto sort = store::resolve_agent_sort_column(text);
  if (!api::auth::open_tenant_transaction(auth)) return;  // loads the caller's access
  std::optional<api::common::CursorKeys> cursor;
  if (state.range(1) == 1) {
    cursor = deep_cursor(auth, *sort);
    if (!cursor) {
      state.SkipWithError("no row to continue after");
      return;
    }
  }
  state.SetLabel(text + (state.range(1) ? " deep" : " first"));
  for (auto _ : state) {
    auto tx = store::begin_tenant_tx(app->db, fleet_tenant);
    auto query = api::common::start_host_query_filter<store::AgentRowsTag>(
        auth, api::auth::Action::host_read);
    auto total = store::count_agent_page(*tx, query);
    if (cursor) api::common::push_keyset_condition(query, *sort, cursor->key, cursor->id);
    auto rows = store::query_agent_page(*tx, *sort, query, 101);
    if (!total || !rows || rows->size() != 101) {
      state.SkipWithError("short page");
      return;
    }
    benchmark::DoNotOptimize(rows->data());
  }
}

// Each handler case runs right after the store's for the same sort and
// depth, so that the two are compared under the same load of the machine.
const bool list_pages_registered = [] {
  for (std::int64_t depth : {0, 1}) {
    for (std::int64_t sort : {1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7, -7, 8, -8}) {
      benchmark::RegisterBenchmark("BM_StorePage", BM_StorePage)
          ->Args({sort, depth})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_ListPage", BM_ListPage)
          ->Args({sort, depth})
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  return true;
}();

void BM_StoreCount(benchmark::State& state) {
  auto app = fleet.shared(state);
  if (!app) return;
  auto auth = fleet.caller(fleet_tenant, admin_user);
  if (!api::auth::open_tenant_transaction(auth)) return;  // loads the caller's access
  for (auto _ : state) {
    auto tx = store::begin_tenant_tx(app->db, fleet_tenant);
    auto query = api::common::start_host_query_filter<store::AgentRowsTag>(
        auth, api::auth::Action::host_read);
    auto n = store::count_agent_page(*tx, query);
    if (!n || *n != fleet_agents) {
      state.SkipWithError("wrong count");
      return;
    }
  }
}
BENCHMARK(BM_StoreCount)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Facets(benchmark::State& state) {
  auto app = fleet.shared(state);
  if (!app) return;
  auto auth = fleet.caller(fleet_tenant, admin_user);
  for (auto _ : state) {
    auto answer = api::mgmt::agents::list_agent_facets(auth, {});
    if (!answer || answer->status != 200) {
      state.SkipWithError(answer ? "not 200" : answer.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
}
BENCHMARK(BM_Facets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Arg: the number of agents of the tenant (1,000 or 10,000).
void BM_History168h(benchmark::State& state) {
  auto app = fleet.shared(state);
  if (!app) return;
  auto auth = fleet.caller(state.range(0) == 1000 ? small_tenant : large_tenant, admin_user);
  api::AgentHistoryQuery query{"health", 168};
  for (auto _ : state) {
    auto answer = api::mgmt::agents::agent_history(auth, query);
    if (!answer || answer->status != 200) {
      state.SkipWithError(answer ? "not 200" : answer.error().code.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer->body.data());
  }
}
BENCHMARK(BM_History168h)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
